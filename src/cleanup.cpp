// Removing a half-written output: the signals caught and blocked around its
// record, and the removal, from a failing step or from the signal handler.
#include "cleanup.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lines.h"
#include "printer.h"

namespace frontend {

namespace {

// Room for the reason the handler adds to its line.
constexpr size_t ReasonRoom = 128;

// A half-written output, to be removed when the run fails or is ended by a
// signal. The signal handler reads it, so it is set while the signals are
// blocked and holds only what the handler may use, in memory of its own:
// the run's directory by number, the name, and the line it says where the
// removal fails, built here up to its reason.
//
// Once the file is done, or about to take its final name, the record may
// hold its -v line too (HoldLine): a signal that finds the file under its
// final name writes that line, for the run dies before it prints it. A new
// output is done where it stands (Finished): it is removed no more.
struct Partial {
  volatile sig_atomic_t armed;
  volatile sig_atomic_t finished;    // the file stands under its final name
  volatile sig_atomic_t lineHeld;    // done, doneLength, finalDir, finalName are set
  volatile sig_atomic_t identified;  // dev and ino are the file's
  int dir;
  char name[NAME_MAX + 1];  // a last name: no longer names a file
  dev_t dev;
  ino_t ino;
  char *line;     // "NAME: cannot remove "X": ", with room for the reason
  size_t length;  // of the line up to the reason
  size_t room;    // line's bytes
  char *done;     // the file's line of -v
  size_t doneLength;
  int finalDir;
  char finalName[NAME_MAX + 1];
  volatile sig_atomic_t swapping;  // the file trades names with the original, below
  int originalDir;
  char originalName[NAME_MAX + 1];
  struct stat original;
} Written;

// SIGPIPE too: a line written to a pipe whose reader has gone, the progress
// line among them, ends the run as the others do, and removes the output.
const int CleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Whether name in dir is the recorded file, not followed.
bool Stands(int dir, const char *name) {
  struct stat st;
  return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == Written.dev &&
         st.st_ino == Written.ino;
}

// Once the names are exchanged the file's name holds what came out of the
// original's: the original, which is unlinked, for the file stands in its
// place; or a file put there or written meanwhile, which goes back. 0, or
// the errno of the unlink.
int EndSwap() {
  struct stat st;
  if (!Written.armed || !Written.swapping ||
      fstatat(Written.dir, Written.name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      (st.st_dev == Written.dev && st.st_ino == Written.ino))
    return 0;  // not exchanged, or already ended
  if (Unchanged(st, Written.original))
    return unlinkat(Written.dir, Written.name, 0) == 0 ? 0 : errno;
  renameat2(Written.dir, Written.name, Written.originalDir, Written.originalName, RENAME_EXCHANGE);
  return 0;
}

// 0, or the errno of the removal; removed set where the file was there. A
// file not yet identified stands under a name the run chose: whatever is
// there is the run's.
int Remove(bool &removed) {
  const bool armed = Written.armed && !Written.finished;
  int error = 0;
  if (armed && !Written.identified) {
    removed = unlinkat(Written.dir, Written.name, 0) == 0;
    error = removed || errno == ENOENT ? 0 : errno;
  } else {
    removed = armed && Stands(Written.dir, Written.name);
    error = removed && unlinkat(Written.dir, Written.name, 0) != 0 ? errno : 0;
  }
  Written.armed = 0;
  return error;
}

// The line goes out in one write, as the handler must: the reason from
// strerrordesc_np, which is safe in a signal handler where strerror is not.
// Should that write find a pipe with no reader, its SIGPIPE is dropped: the
// run dies by the signal it got.
extern "C" void OnSignal(int sig) {
  int saved = errno;
  SendHeldFromHandler();
  const bool armed = Written.armed, held = Written.lineHeld;
  bool removed = false;
  int error = EndSwap();
  const int removal = armed ? Remove(removed) : 0;
  if (!error) error = removal;
  const bool late = armed && held && !removed && Stands(Written.finalDir, Written.finalName);
  const char *reason = error ? strerrordesc_np(error) : nullptr;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  if ((late || reason) && sig != SIGPIPE) sigaction(SIGPIPE, &ignore, nullptr);
  if (late) WriteFromHandler(Written.done, Written.doneLength);
  if (reason && Written.line) {
    size_t n = std::min(std::strlen(reason), ReasonRoom - 1);
    std::memcpy(Written.line + Written.length, reason, n);
    Written.line[Written.length + n] = '\n';
    WriteFromHandler(Written.line, Written.length + n + 1);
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
Outcome RemovePartialOutput(const Place &p) {
  if (!Written.armed) return Done;
  bool removed;
  int error = Remove(removed);
  if (!error) return Done;
  Outcome o = {Line::CannotRemove, error};
  o.subject = p.shown;
  return o;
}

bool Unchanged(const struct stat &st, const struct stat &read) {
  return st.st_dev == read.st_dev && st.st_ino == read.st_ino && st.st_size == read.st_size &&
         st.st_mtim.tv_sec == read.st_mtim.tv_sec && st.st_mtim.tv_nsec == read.st_mtim.tv_nsec;
}

// SIGXFSZ is ignored, so that a write past the file size limit (ulimit -f)
// fails with EFBIG like any failed write, and the partial output is removed
// rather than left by the signal.
void CatchSignals() {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, nullptr);
  PassSignalsWith(OnSignal);
}

namespace {

// A handler that the four signals and a worker's parent-death signal wait
// for, so that no removal runs inside another.
struct sigaction CaughtBy(void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  for (int sig : CleanupSignals) sigaddset(&sa.sa_mask, sig);
  sigaddset(&sa.sa_mask, SIGUSR1);
  return sa;
}

}  // namespace

// A signal ignored at the start stays ignored: under nohup, a hangup must not
// end the run.
void PassSignalsWith(void (*handler)(int)) {
  const struct sigaction sa = CaughtBy(handler);
  for (int sig : CleanupSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
      sigaction(sig, &sa, nullptr);
  }
}

// The kernel sends SIGUSR1 once the parent is gone (SIGKILL, the OOM
// killer), caught whatever it was at the start: a SIGHUP ignored under
// nohup could not be the signal. Its handler removes what the worker has
// armed, and it dies. A parent gone before the ask is seen by its pid.
void EndWithParent(pid_t parent) {
  const struct sigaction sa = CaughtBy(OnSignal);
  sigaction(SIGUSR1, &sa, nullptr);
  if (prctl(PR_SET_PDEATHSIG, SIGUSR1) != 0 || getppid() != parent) raise(SIGUSR1);
}

void DieBy(int sig) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void BlockSignals(int how) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : CleanupSignals) sigaddset(&set, sig);
  sigprocmask(how, &set, nullptr);
}

// A line that can't be made leaves the removal armed, without its line.
void Arm(const Place &p, const struct stat &st, const char *self) {
  ArmName(p, self);
  Identify(st);
}

// The line's room is kept from one file to the next, and grown only for a
// longer line: a batch arms once a file.
void ArmName(const Place &p, const char *self) {
  Written.armed = Written.finished = Written.lineHeld = Written.identified = Written.swapping = 0;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  Words w = {self};
  w.subject = p.shown;
  w.reason = "";
  Written.length = Format(Written.line, Written.room, Line::CannotRemove, w);
  if (Written.length + ReasonRoom + 1 > Written.room) {
    std::free(Written.line);
    Written.line = static_cast<char *>(std::malloc(Written.length + ReasonRoom + 1));
    Written.room = Written.line ? Written.length + ReasonRoom + 1 : 0;
    if (Written.line) Format(Written.line, Written.room, Line::CannotRemove, w);
  }
  const size_t n = std::strlen(p.name);
  if (n >= sizeof Written.name) return;  // no file has that name
  std::memcpy(Written.name, p.name, n + 1);
  Written.dir = p.dir;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  Written.armed = 1;
}

// The identity is set before the flag that says so, which the handler reads.
void Identify(const struct stat &st) {
  Written.dev = st.st_dev;
  Written.ino = st.st_ino;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  Written.identified = 1;
}

void Disarm() { Written.armed = Written.lineHeld = Written.swapping = 0; }

void Swapping(const Place &original, const struct stat &st) {
  Written.swapping = 0;
  const size_t n = std::strlen(original.name);
  if (n >= sizeof Written.originalName) return;
  std::memcpy(Written.originalName, original.name, n + 1);
  Written.originalDir = original.dir;
  Written.original = st;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  Written.swapping = 1;
}

void Swapped() { Written.swapping = 0; }

void Finished() { Written.finished = 1; }

void Unfinished() { Written.finished = 0; }

// The fields are set before the flag that says so, which the handler reads.
void HoldLine(Line line, const Words &w, const Place &final) {
  Written.lineHeld = 0;
  const size_t m = std::strlen(final.name), n = Format(nullptr, 0, line, w);
  char *done = static_cast<char *>(std::realloc(Written.done, n + 2));
  if (!done) return;
  Written.done = done;
  if (m >= sizeof Written.finalName) return;
  Format(done, n + 1, line, w);
  done[n] = '\n';
  Written.doneLength = n + 1;
  Written.finalDir = final.dir;
  std::memcpy(Written.finalName, final.name, m + 1);
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  Written.lineHeld = 1;
}

}  // namespace frontend
