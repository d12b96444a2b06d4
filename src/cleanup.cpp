// Removing a half-written output: the signals caught and blocked around its
// record, and the removal, from a failing step or from the signal handler.
#include "cleanup.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lines.h"

namespace frontend {

namespace {

// Room for the reason the handler adds to its line.
constexpr size_t ReasonRoom = 128;

// A half-written output, to be removed when the run fails or is ended by a
// signal. The signal handler reads it, so it is set while the signals are
// blocked and holds only what the handler may use: the line it says where
// the removal fails is built here, up to its reason.
struct Partial {
  volatile sig_atomic_t armed;
  Place place;
  dev_t dev;
  ino_t ino;
  char *line;     // "NAME: cannot remove "X": ", with room for the reason
  size_t length;  // of the line up to the reason
  int messages;   // the descriptor the line goes to
} Written;

// SIGPIPE too: a line written to a pipe whose reader has gone, the progress
// line among them, ends the run as the others do, and removes the output.
const int CleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// 0, or the errno of the removal.
int Remove() {
  struct stat st;
  int error = 0;
  if (Written.armed &&
      fstatat(Written.place.dir, Written.place.name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == Written.dev && st.st_ino == Written.ino &&
      unlinkat(Written.place.dir, Written.place.name, 0) != 0)
    error = errno;
  Written.armed = 0;
  return error;
}

// The line goes out in one write, as the handler must: the reason from
// strerrordesc_np, which is safe in a signal handler where strerror is not.
// Should that write find a pipe with no reader, its SIGPIPE is dropped: the
// run dies by the signal it got.
extern "C" void OnSignal(int sig) {
  int saved = errno;
  int error = Written.armed ? Remove() : 0;
  const char *reason = error ? strerrordesc_np(error) : nullptr;
  if (reason && Written.line) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    if (sig != SIGPIPE) sigaction(SIGPIPE, &ignore, nullptr);
    size_t n = std::min(std::strlen(reason), ReasonRoom - 1);
    std::memcpy(Written.line + Written.length, reason, n);
    Written.line[Written.length + n] = '\n';
    if (write(Written.messages, Written.line, Written.length + n + 1) < 0) {
      // the signal's status says the rest
    }
  }
  errno = saved;
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  raise(sig);  // delivered once the handler returns, so the caller sees the signal
}

}  // namespace

// Only a file that is still the one this run wrote is removed: another
// process may have put a file of its own under the name meanwhile.
Outcome RemovePartialOutput() {
  if (!Written.armed) return Done;
  int error = Remove();
  if (!error) return Done;
  Outcome o = {Line::CannotRemove, error};
  o.other = Written.place.shown;
  return o;
}

// A signal ignored at the start stays ignored: under nohup, a hangup must not
// end the run.
void CatchSignals() {
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : CleanupSignals) sigaddset(&sa.sa_mask, sig);
  for (int sig : CleanupSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
      sigaction(sig, &sa, nullptr);
  }
}

void BlockSignals(int how) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : CleanupSignals) sigaddset(&set, sig);
  sigprocmask(how, &set, nullptr);
}

void Arm(Place &p, const struct stat &st, const Run &run) {
  Written.armed = 0;
  FreePlace(Written.place);
  std::free(Written.line);
  Written.place = p;
  p = Place{};
  Written.dev = st.st_dev;
  Written.ino = st.st_ino;
  Words w = {run.self};
  w.a = Written.place.shown;
  w.reason = "";
  Written.length = Format(nullptr, 0, Line::CannotRemove, w);
  Written.line = static_cast<char *>(std::malloc(Written.length + ReasonRoom + 1));
  if (Written.line) Format(Written.line, Written.length + 1, Line::CannotRemove, w);
  Written.messages = run.messages ? fileno(run.messages) : 2;
  Written.armed = 1;
}

void Disarm() { Written.armed = 0; }

const Place *WrittenPlace() { return Written.armed ? &Written.place : nullptr; }

}  // namespace frontend
