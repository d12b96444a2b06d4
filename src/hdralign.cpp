// The front end: takes the command line, chooses the streams, opens the two
// files, runs the pass and turns its result into a line and a status.
#include "hdralign.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

char OutFileName[NameSize];

bool CreateFileName(const char *Input) {
  const char *slash = std::strrchr(Input, '/');
  const char *base = slash ? slash + 1 : Input;
  const char *dot = std::strrchr(base, '.');
  size_t stem = dot ? static_cast<size_t>(dot - base) : std::strlen(base);
  OutFileName[0] = '\0';
  if (stem + sizeof ".mod" > sizeof OutFileName) return false;
  std::memcpy(OutFileName, base, stem);
  std::memcpy(OutFileName + stem, ".mod", sizeof ".mod");
  return true;
}

namespace {

enum class Failure { None, OpenInput, OpenOutput, OutputIsInput, ReadInput, WriteOutput };

struct Outcome {
  Failure failure;
  int error;  // errno, for the read and write failures
};

constexpr Outcome Done{Failure::None, 0};

// One file of the run as stat saw it before anything was opened.
struct File {
  const char *name;  // as in messages: as typed or derived, "-" for a standard stream
  const char *path;  // what is opened; nullptr for a standard stream or a name too long
  bool standard;     // descriptor 0 or 1, used as it is
  bool known;        // st holds the stat result
  struct stat st;
};

struct Run {
  const char *self;
  File input, output;
  std::FILE *messages, *in, *out;
  int64_t offset;  // where the output stands when the pass begins
};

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

// Only a file that is still the one this run wrote is removed: another
// process may have put a file of its own under the name meanwhile.
void RemovePartialOutput() {
  struct stat st;
  if (Written.armed && lstat(Written.path, &st) == 0 && st.st_dev == Written.dev &&
      st.st_ino == Written.ino)
    unlink(Written.path);
  Written.armed = 0;
}

extern "C" void OnSignal(int sig) {
  RemovePartialOutput();
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  raise(sig);  // delivered once the handler returns, so the caller sees the signal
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

// A closed standard descriptor would be taken by the next open: the output
// could become descriptor 1, and a message would then land in the data.
void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd) _exit(2);
  }
}

bool IsStandard(const char *name) { return std::strcmp(name, "-") == 0; }

// A single "-" makes a filter from standard input to standard output; a
// derived name is always a file of its own.
File NameOutput(int argc, char **argv) {
  const char *given = argc > 2 ? argv[2] : nullptr;
  if (given ? IsStandard(given) : IsStandard(argv[1])) return {"-", nullptr, true, false, {}};
  if (!given)
    return {OutFileName, CreateFileName(argv[1]) ? OutFileName : nullptr, false, false, {}};
  bool fits = std::strlen(given) < sizeof OutFileName;
  if (fits) std::strcpy(OutFileName, given);
  return {given, fits ? OutFileName : nullptr, false, false, {}};
}

bool SameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The kinds that reading and writing at once would destroy or deadlock; a
// character device (/dev/null, a terminal) is no such file.
bool Refused(const struct stat &in, const struct stat &out) {
  bool kind = S_ISREG(in.st_mode) || S_ISFIFO(in.st_mode) || S_ISBLK(in.st_mode);
  return kind && SameFile(in, out);
}

bool StdoutWritable() {
  int flags = fcntl(1, F_GETFL);
  return flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
}

// Looks at both files before either is opened, for a FIFO's open would block
// and an open for writing could fail on a file that is in fact the input. A
// given output path that names the file open on descriptor 1 means
// descriptor 1 itself, so that ">>" and "{ ...; } > f" work as with cat.
// Messages keep out of standard output when it carries the data.
Run ChooseStreams(const char *self, int argc, char **argv) {
  Run run = {};
  run.self = self;
  run.input = {argv[1], IsStandard(argv[1]) ? nullptr : argv[1], IsStandard(argv[1]), false, {}};
  run.output = NameOutput(argc, argv);
  File &in = run.input, &out = run.output;
  in.known = in.standard ? fstat(0, &in.st) == 0 : stat(in.path, &in.st) == 0;
  struct stat st1;
  bool known1 = fstat(1, &st1) == 0;
  if (out.standard) {
    out.known = known1;
    out.st = st1;
  } else if (out.path) {
    out.known = stat(out.path, &out.st) == 0;
    out.standard = argc > 2 && out.known && known1 && StdoutWritable() && SameFile(out.st, st1);
  }
  bool stdoutInData = out.standard || (known1 && in.known && SameFile(in.st, st1));
  run.messages = stdoutInData ? stderr : stdout;
  return run;
}

Outcome CheckNotSame(const Run &run) {
  if (run.input.known && run.output.known && Refused(run.input.st, run.output.st))
    return {Failure::OutputIsInput, 0};
  return Done;
}

// fopen succeeds on a directory; the read would fail only later.
Outcome OpenInput(Run &run) {
  run.in = run.input.standard ? stdin : std::fopen(run.input.path, "rb");
  struct stat st;
  if (run.in && (fstat(fileno(run.in), &st) != 0 || S_ISDIR(st.st_mode))) {
    if (!run.input.standard) std::fclose(run.in);
    run.in = nullptr;
  }
  return run.in ? Done : Outcome{Failure::OpenInput, 0};
}

// Where the pass begins counting: a regular file or device on descriptor 1
// may already hold data, and the blocks are those of the whole file.
int64_t StartOffset(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) return 0;
  if (S_ISREG(st.st_mode) && (fcntl(fd, F_GETFL) & O_APPEND)) return st.st_size;
  off_t at = lseek(fd, 0, SEEK_CUR);
  return at < 0 ? 0 : at;
}

// Records the output for removal. realpath names the file itself, where the
// output path is a symbolic link; without it the file is not removed.
void Arm(const char *path, const struct stat &st) {
  Written.path = realpath(path, nullptr);
  Written.dev = st.st_dev;
  Written.ino = st.st_ino;
  Written.armed = Written.path != nullptr;
}

// Opens the output as "wb" would, but truncates only after making sure that
// it is not the input: "wb" itself would empty the input before its first
// read. A signal between the open and Arm would leave the file behind, so the
// signals wait; not for a FIFO, whose open waits for a reader.
Outcome OpenFile(Run &run) {
  const File &out = run.output;
  bool fifo = out.known && S_ISFIFO(out.st.st_mode);
  if (!fifo) BlockSignals(SIG_BLOCK);
  int fd = open(out.path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  struct stat o, i;
  Outcome result = Done;
  if (fd < 0 || fstat(fd, &o) != 0 || fstat(fileno(run.in), &i) != 0)
    result = {Failure::OpenOutput, 0};
  else if (Refused(i, o))
    result = {Failure::OutputIsInput, 0};
  else if (S_ISREG(o.st_mode) && ftruncate(fd, 0) != 0)
    result = {Failure::OpenOutput, 0};
  else if (!(run.out = fdopen(fd, "wb")))
    result = {Failure::OpenOutput, 0};
  else if (S_ISREG(o.st_mode) && !fifo)
    Arm(out.path, o);
  if (result.failure != Failure::None && fd >= 0) close(fd);
  if (!fifo) BlockSignals(SIG_UNBLOCK);
  return result;
}

Outcome OpenOutput(Run &run) {
  if (run.output.standard) {
    run.out = stdout;
    run.offset = StartOffset(1);
    return Done;
  }
  if (!run.output.path) return {Failure::OpenOutput, 0};
  return OpenFile(run);
}

// A full disk or a failing device often shows only when the last buffer is
// written at close, so the close is checked like every write.
int CloseOutput(std::FILE *out) {
  bool bad = std::ferror(out);
  if (std::fclose(out) != 0) return errno;
  return bad ? EIO : 0;
}

Outcome Finish(Run &run, AlignResult r) {
  std::fclose(run.in);
  int closeError = CloseOutput(run.out);
  if (r.fault == Fault::Read) return {Failure::ReadInput, r.error};
  if (r.fault == Fault::Write) return {Failure::WriteOutput, r.error};
  if (closeError) return {Failure::WriteOutput, closeError};
  return Done;
}

int Report(const Run &run, Outcome o) {
  const char *self = run.self, *in = run.input.name, *out = run.output.name;
  const char *why = std::strerror(o.error);
  switch (o.failure) {
    case Failure::None:
      return 0;
    case Failure::OpenInput:
      std::fprintf(run.messages, "%s: cannot open input file \"%s\"\n", self, in);
      return 2;
    case Failure::OpenOutput:
      std::fprintf(run.messages, "%s: cannot open output file \"%s\"\n", self, out);
      return 2;
    case Failure::OutputIsInput:
      std::fprintf(run.messages, "%s: output file \"%s\" is the input file\n", self, out);
      return 2;
    case Failure::ReadInput:
      std::fprintf(run.messages, "%s: cannot read input file \"%s\": %s\n", self, in, why);
      return 3;
    case Failure::WriteOutput:
      std::fprintf(run.messages, "%s: cannot write output file \"%s\": %s\n", self, out, why);
      return 3;
  }
  return 3;
}

bool Failed(Outcome o) { return o.failure != Failure::None; }

}  // namespace

int main(int argc, char **argv) {
  const char *self = argc > 0 && argv[0] && argv[0][0] ? argv[0] : "hdralign";
  if (argc < 2) {
    std::printf("Usage: %s input-file [output-file]\n", self);
    return 1;
  }
  OpenStandardDescriptors();
  CatchSignals();
  Run run = ChooseStreams(self, argc, argv);
  Outcome o = CheckNotSame(run);
  if (!Failed(o)) o = OpenInput(run);
  if (!Failed(o)) o = OpenOutput(run);
  if (!Failed(o)) o = Finish(run, AlignHeaders(run.in, run.out, {run.offset}));
  if (o.failure == Failure::ReadInput || o.failure == Failure::WriteOutput) RemovePartialOutput();
  return Report(run, o);
}
