// Removing a half-written output: the signals caught and blocked around its
// record, and the removal, from a failing step or from the signal handler.
#include "cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace frontend {

namespace {

// A half-written output, to be removed when the run fails or is ended by a
// signal. The signal handler reads it, so it is set while the signals are
// blocked and holds only what the handler may use.
struct Partial {
  volatile sig_atomic_t armed;
  char *path;  // the file itself, symbolic links resolved
  dev_t dev;
  ino_t ino;
} Written;

const int CleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

// Only a file that is still the one this run wrote is removed: another
// process may have put a file of its own under the name meanwhile.
void RemovePartialOutput() {
  struct stat st;
  if (Written.armed && lstat(Written.path, &st) == 0 && st.st_dev == Written.dev &&
      st.st_ino == Written.ino)
    unlink(Written.path);
  Written.armed = 0;
}

namespace {

extern "C" void OnSignal(int sig) {
  RemovePartialOutput();
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  raise(sig);  // delivered once the handler returns, so the caller sees the signal
}

}  // namespace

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

// Records the output for removal. realpath names the file itself, where the
// output path is a symbolic link; without it the file is not removed.
void Arm(const char *path, const struct stat &st) {
  std::free(Written.path);
  Written.path = realpath(path, nullptr);
  Written.dev = st.st_dev;
  Written.ino = st.st_ino;
  Written.armed = Written.path != nullptr;
}

// A finished output is no longer removed: a batch goes on to the next.
void Disarm() { Written.armed = 0; }

const char *WrittenPath() { return Written.armed ? Written.path : nullptr; }

}  // namespace frontend
