// The front end: reads the options, chooses the streams, opens the two
// files, runs the pass and turns its result into a line and a status.
#include "hdralign.h"

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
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

constexpr uint64_t MaxBlockSize = 1 << 20;

// What the command line asks for. Reading it prints nothing: where a line
// goes is decided only once the files it names are known.
enum class Command { Align, Check, Help, Version, Usage, UnknownOption, InvalidBlockSize };

struct Options {
  const char *self;
  Command command = Command::Align;
  const char *bad = "";  // the unknown option or the invalid block size, as typed
  int blockSize = AlignSize;
  bool noClobber = false, progress = false, sync = false;
  char **operands;  // the input and output paths, or the files to check
  int count;
};

// The standard descriptors that were closed when the run started: /dev/null
// stands in for them, and must not be taken for the stream.
struct Closed {
  bool in, out;
};

enum class Failure { None, OpenInput, OpenOutput, OutputIsInput, Exists, ReadInput, WriteOutput };

struct Outcome {
  Failure failure;
  int error;  // errno, for the read and write failures
};

constexpr Outcome Done{Failure::None, 0};

bool Failed(Outcome o) { return o.failure != Failure::None; }

// Status 3: the output is incomplete.
bool Incomplete(Outcome o) {
  return o.failure == Failure::ReadInput || o.failure == Failure::WriteOutput;
}

// One file of the run as stat saw it before anything was opened.
struct File {
  const char *name;       // as in messages: as typed or derived, "-" for a standard stream
  const char *path;       // what is opened; nullptr for a standard stream or a name too long
  bool standard = false;  // descriptor 0 or 1, used as it is
  bool closed = false;    // a standard stream that was closed at the start
  bool known = false;     // st holds the stat result
  struct stat st = {};
};

// The progress line: drawn in place on a terminal, a line now and then
// elsewhere. There is no timer: the pass calls Show after each chunk read.
struct Progress {
  const char *self;
  bool on, terminal;
  int64_t total;  // the input's size, or -1
  double start, shown;
};

struct Run {
  const char *self;
  File input, output;
  std::FILE *messages, *in, *out;
  int64_t offset;  // where the output stands when the pass begins
  Progress progress;
  char *outBuffer;  // the output stream's, until it is closed
};

// ---- the options

enum LongOnly { Check = 256, ProgressOption, Sync, Help, Version };

const char *const HelpText =
    "  -b, --block-size=N  align each brace to the end of an N-byte block: a power of\n"
    "                      two from 512 to 1M, with an optional K or M (default 512)\n"
    "  -n, --no-clobber    refuse an output file that already exists\n"
    "      --check         read each input-file, write nothing, and tell whether\n"
    "                      aligning it would change it\n"
    "      --progress      show the progress on standard error\n"
    "      --sync          have the output on the disk before exiting\n"
    "      --help          print this help and exit\n"
    "      --version       print the version and exit\n"
    "See the manual page hdralign(1) for the details.\n";

// Decimal digits with at most one suffix, K or M: nothing else, so that a
// typo never turns into some other block.
bool ParseBlockSize(const char *text, int &size) {
  uint64_t n = 0;
  const char *p = text;
  for (; *p >= '0' && *p <= '9'; p++) {
    n = n * 10 + static_cast<uint64_t>(*p - '0');
    if (n > MaxBlockSize) return false;
  }
  if (p == text) return false;
  if (*p == 'k' || *p == 'K')
    n <<= 10, p++;
  else if (*p == 'm' || *p == 'M')
    n <<= 20, p++;
  if (*p != '\0' || n < AlignSize || n > MaxBlockSize || (n & (n - 1)) != 0) return false;
  size = static_cast<int>(n);
  return true;
}

Options Refuse(Options opt, Command c, const char *bad) {
  opt.command = c;
  opt.bad = bad;
  return opt;
}

// Options come before the input path only: "+" stops getopt_long at the
// first operand, so that "in.dat -n" writes a file named -n as it always did.
Options ReadOptions(int argc, char **argv) {
  Options opt;
  opt.self = argc > 0 && argv[0] && argv[0][0] ? argv[0] : "hdralign";
  opt.operands = argv + (argc > 0 ? argc : 0);
  opt.count = 0;
  if (argc < 1) return Refuse(opt, Command::Usage, "");
  static const option longs[] = {
      {"block-size", required_argument, nullptr, 'b'},
      {"no-clobber", no_argument, nullptr, 'n'},
      {"check", no_argument, nullptr, Check},
      {"progress", no_argument, nullptr, ProgressOption},
      {"sync", no_argument, nullptr, Sync},
      {"help", no_argument, nullptr, Help},
      {"version", no_argument, nullptr, Version},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  for (;;) {
    int at = optind;
    int c = getopt_long(argc, argv, "+:b:n", longs, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'b':
        if (!ParseBlockSize(optarg, opt.blockSize))
          return Refuse(opt, Command::InvalidBlockSize, optarg);
        break;
      case 'n':
        opt.noClobber = true;
        break;
      case Check:
        opt.command = Command::Check;
        break;
      case ProgressOption:
        opt.progress = true;
        break;
      case Sync:
        opt.sync = true;
        break;
      case Help:
        return Refuse(opt, Command::Help, "");
      case Version:
        return Refuse(opt, Command::Version, "");
      case ':':
        if (optopt == 'b') return Refuse(opt, Command::InvalidBlockSize, "");
        [[fallthrough]];
      default:
        return Refuse(opt, Command::UnknownOption, argv[at]);
    }
  }
  opt.operands = argv + optind;
  opt.count = argc - optind;
  return opt.count < 1 ? Refuse(opt, Command::Usage, "") : opt;
}

// ---- removing a half-written output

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

// Records the output for removal. realpath names the file itself, where the
// output path is a symbolic link; without it the file is not removed.
void Arm(const char *path, const struct stat &st) {
  Written.path = realpath(path, nullptr);
  Written.dev = st.st_dev;
  Written.ino = st.st_ino;
  Written.armed = Written.path != nullptr;
}

// ---- choosing the streams

// A closed standard descriptor would be taken by the next open: the output
// could become descriptor 1, and a message would then land in the data. So
// /dev/null takes its place, and the run remembers that the stream is gone.
Closed OpenStandardDescriptors() {
  bool closed[3];
  for (int fd = 0; fd <= 2; fd++) {
    closed[fd] = fcntl(fd, F_GETFD) == -1;
    if (closed[fd] && open("/dev/null", O_RDWR) != fd) _exit(2);
  }
  return {closed[0], closed[1]};
}

bool IsStandard(const char *name) { return std::strcmp(name, "-") == 0; }

// The one test of "the same file": two nodes of one block device are one
// device, whatever their names and inodes.
bool SameFile(const struct stat &a, const struct stat &b) {
  if (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode)) return a.st_rdev == b.st_rdev;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool SameFile(const File &f, const struct stat &st) { return f.known && SameFile(f.st, st); }

// Whether the file on descriptor fd, open at the start, is the file f.
bool OnDescriptor(const File &f, int fd, bool closed) {
  struct stat st;
  return !closed && fstat(fd, &st) == 0 && SameFile(f, st);
}

// The kinds that reading and writing at once would destroy or deadlock; a
// character device (/dev/null, a terminal) is no such file.
bool Refused(const struct stat &in, const struct stat &out) {
  bool kind = S_ISREG(in.st_mode) || S_ISFIFO(in.st_mode) || S_ISBLK(in.st_mode);
  return kind && SameFile(in, out);
}

File LookAtInput(const char *name, Closed closed) {
  File f = {name, IsStandard(name) ? nullptr : name, IsStandard(name)};
  f.closed = f.standard && closed.in;
  if (!f.closed) f.known = f.standard ? fstat(0, &f.st) == 0 : stat(name, &f.st) == 0;
  return f;
}

// A single "-" makes a filter from standard input to standard output; a
// derived name is always a file of its own.
File NameOutput(const Options &opt) {
  const char *given = opt.count > 1 ? opt.operands[1] : nullptr;
  if (given ? IsStandard(given) : IsStandard(opt.operands[0])) return {"-", nullptr, true};
  if (!given) return {OutFileName, CreateFileName(opt.operands[0]) ? OutFileName : nullptr};
  bool fits = std::strlen(given) < sizeof OutFileName;
  if (fits) std::strcpy(OutFileName, given);
  return {given, fits ? OutFileName : nullptr};
}

bool StdoutWritable() {
  int flags = fcntl(1, F_GETFL);
  return flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
}

// Looks at both files before either is opened, for a FIFO's open would block
// and an open for writing could fail on a file that is in fact the input. A
// given output path that names the file open on descriptor 1 means
// descriptor 1 itself, so that ">>" and "{ ...; } > f" work as with cat.
// Messages keep out of standard output when it carries the data or is
// either file.
Run ChooseStreams(const Options &opt, Closed closed) {
  Run run = {};
  run.self = opt.self;
  run.input = LookAtInput(opt.operands[0], closed);
  run.output = NameOutput(opt);
  File &out = run.output;
  struct stat st1;
  bool known1 = !closed.out && fstat(1, &st1) == 0;
  if (out.standard) {
    out.closed = closed.out;
    out.known = known1;
    out.st = st1;
  } else if (out.path) {
    out.known = stat(out.path, &out.st) == 0;
    out.standard =
        opt.count > 1 && out.known && known1 && StdoutWritable() && SameFile(out.st, st1);
  }
  bool inData = closed.out || out.standard || OnDescriptor(run.input, 1, closed.out) ||
                OnDescriptor(out, 1, closed.out);
  run.messages = inData ? stderr : stdout;
  return run;
}

Outcome CheckNotSame(const Run &run) {
  if (run.input.known && run.output.known && Refused(run.input.st, run.output.st))
    return {Failure::OutputIsInput, 0};
  return Done;
}

// Whether a path may name the file on standard output, also by the name the
// output would be derived as.
bool MayBeStdout(const char *path, const struct stat &st1) {
  struct stat st;
  if (stat(path, &st) == 0 && SameFile(st, st1)) return true;
  return CreateFileName(path) && stat(OutFileName, &st) == 0 && SameFile(st, st1);
}

// When the options can't be read, nothing tells an input from an output or
// from an option's value: any argument that may be a file on standard output
// sends the line to standard error. Diverting too often harms nothing.
std::FILE *MessagesForBadOptions(int argc, char **argv, Closed closed) {
  struct stat st1;
  if (closed.out || fstat(1, &st1) != 0) return stderr;
  for (int n = 1; n < argc; n++) {
    const char *a = argv[n];
    const char *value = nullptr;
    if (std::strncmp(a, "--", 2) == 0)
      value = std::strchr(a, '=') ? std::strchr(a, '=') + 1 : nullptr;
    else if (a[0] == '-' && a[1] != '\0')
      value = a + 2;  // a short option's attached value
    if (IsStandard(a) || MayBeStdout(a, st1) || (value && *value && MayBeStdout(value, st1)))
      return stderr;
  }
  return stdout;
}

// ---- opening

// fopen succeeds on a directory; the read would fail only later.
// A standard input that was closed is no empty input: it can't be opened.
std::FILE *OpenInput(const File &f) {
  if (f.closed) return nullptr;
  std::FILE *in = f.standard ? stdin : std::fopen(f.path, "rb");
  struct stat st;
  if (in && (fstat(fileno(in), &st) != 0 || S_ISDIR(st.st_mode))) {
    if (!f.standard) std::fclose(in);
    return nullptr;
  }
  return in;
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

// Opens the output as "wb" would, but truncates only after making sure that
// it is not the input: "wb" itself would empty the input before its first
// read. With noClobber, O_EXCL makes the test for an existing file and the
// creation one step. A signal between the open and Arm would leave the file
// behind, so the signals wait; not for a FIFO, whose open waits for a reader.
Outcome OpenFile(Run &run, bool noClobber) {
  const File &out = run.output;
  bool fifo = out.known && S_ISFIFO(out.st.st_mode);
  bool excl = noClobber && !(fifo || (out.known && S_ISCHR(out.st.st_mode)));
  if (!fifo) BlockSignals(SIG_BLOCK);
  int fd = open(out.path, O_WRONLY | O_CREAT | O_CLOEXEC | (excl ? O_EXCL : 0), 0666);
  struct stat o, i;
  Outcome result = Done;
  if (fd < 0 && excl && errno == EEXIST)
    result = {Failure::Exists, 0};
  else if (fd < 0 || fstat(fd, &o) != 0 || fstat(fileno(run.in), &i) != 0)
    result = {Failure::OpenOutput, 0};
  else if (Refused(i, o))
    result = {Failure::OutputIsInput, 0};
  else if (S_ISREG(o.st_mode) && ftruncate(fd, 0) != 0)
    result = {Failure::OpenOutput, 0};
  else if (!(run.out = fdopen(fd, "wb")))
    result = {Failure::OpenOutput, 0};
  else if (S_ISREG(o.st_mode) && !fifo)
    Arm(out.path, o);
  if (Failed(result) && fd >= 0) close(fd);
  if (!fifo) BlockSignals(SIG_UNBLOCK);
  return result;
}

Outcome OpenFiles(Run &run, bool noClobber) {
  if (!(run.in = OpenInput(run.input))) return {Failure::OpenInput, 0};
  if (run.output.standard) {
    if (run.output.closed) return {Failure::OpenOutput, 0};
    run.out = stdout;
    run.offset = StartOffset(1);
    return Done;
  }
  if (!run.output.path) return {Failure::OpenOutput, 0};
  return OpenFile(run, noClobber);
}

// The streams' default buffers cost system calls: the output's 4 KiB one
// turns every 4 KiB into a write, many times the writes of a copy in 1 MiB
// blocks where headers are dense, and the input's splits each chunk into
// three reads. An unbuffered input reads each chunk in one read straight into
// the window. setvbuf takes a size only with a buffer of the caller's. Each
// stream call takes the stream's lock, which costs several percent where
// headers are dense; holding both locks for the whole run, as flockfile
// lets one thread do, makes those calls cheap. Called once for each stream,
// before it is used.
void BufferInput(std::FILE *in) {
  std::setvbuf(in, nullptr, _IONBF, 0);
  flockfile(in);
}

// The buffer given to out, to be freed once it is closed.
char *BufferOutput(std::FILE *out) {
  char *buffer = static_cast<char *>(std::malloc(OutBufferSize));
  if (buffer) std::setvbuf(out, buffer, _IOFBF, OutBufferSize);
  flockfile(out);
  return buffer;
}

// ---- the progress line

double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void Draw(const Progress &p, int64_t bytes, int64_t headers, double now) {
  constexpr double MiB = 1 << 20;
  char line[200];
  int n = std::snprintf(line, sizeof line, "%s%s: %.1f MiB", p.terminal ? "\r" : "", p.self,
                        static_cast<double>(bytes) / MiB);
  if (p.total >= 0)
    n += std::snprintf(line + n, sizeof line - n, " of %.1f MiB (%d%%)",
                       static_cast<double>(p.total) / MiB,
                       p.total ? static_cast<int>(100 * bytes / p.total) : 100);
  double rate = now > p.start ? static_cast<double>(bytes) / MiB / (now - p.start) : 0;
  n += std::snprintf(line + n, sizeof line - n, ", %.1f MiB/s, %lld headers%s", rate,
                     static_cast<long long>(headers), p.terminal ? "\033[K" : "\n");
  if (write(2, line, static_cast<size_t>(n)) < 0) return;  // a lost progress line harms nothing
}

// A terminal is redrawn about 5 times a second; a log gets a line every 10.
extern "C" void ShowProgress(int64_t bytes, int64_t headers, void *context) {
  auto &p = *static_cast<Progress *>(context);
  double now = Now();
  if (now - p.shown < (p.terminal ? 0.2 : 10)) return;
  p.shown = now;
  Draw(p, bytes, headers, now);
}

// Nothing when standard error is the input or the output of the run.
Progress StartProgress(const Options &opt, const File &input, const File *output) {
  Progress p = {opt.self, opt.progress, isatty(2) == 1, -1, Now(), 0};
  struct stat st2;
  if (p.on && fstat(2, &st2) == 0)
    p.on = !SameFile(input, st2) && !(output && SameFile(*output, st2));
  if (input.known && S_ISREG(input.st.st_mode)) p.total = input.st.st_size;
  p.shown = p.start;
  if (p.on && p.terminal) Draw(p, 0, 0, p.start);
  return p;
}

PassSettings Settings(const Options &opt, Progress &progress, int64_t offset) {
  PassSettings s;
  s.offset = offset;
  s.blockSize = opt.blockSize;
  s.checkOnly = opt.command == Command::Check;
  if (progress.on) s.progress = ShowProgress, s.context = &progress;
  return s;
}

void EndProgress(const Progress &p) {
  if (p.on && p.terminal && write(2, "\r\033[K", 4) < 0) return;
}

// ---- closing

// A full disk or a failing device often shows only when the last buffer is
// written at close, so the close is checked like every write.
int CloseOutput(std::FILE *out) {
  bool bad = std::ferror(out);
  if (std::fclose(out) != 0) return errno;
  return bad ? EIO : 0;
}

// A new file's name is on the disk only once its directory is, so a failing
// sync of the directory loses the file as surely as one of the file. Some
// systems can't sync a directory at all (EINVAL, EBADF, EACCES), nor can a
// directory that can't be opened be synced: that is no failure of the run.
int SyncDirectory(const char *path) {
  char *dir = strdup(path);
  char *slash = dir ? std::strrchr(dir, '/') : nullptr;
  if (slash) slash[slash == dir] = '\0';
  int fd = slash ? open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  int error = 0;
  if (fd >= 0) {
    if (fsync(fd) != 0 && errno != EINVAL && errno != EBADF && errno != EACCES) error = errno;
    close(fd);
  }
  std::free(dir);
  return error;
}

// A pipe, a terminal or a character device can't be synced: EINVAL.
int SyncOutput(const Run &run) {
  if (std::fflush(run.out) != 0) return errno;
  if (fsync(fileno(run.out)) != 0 && errno != EINVAL) return errno;
  if (!run.output.known && Written.armed) return SyncDirectory(Written.path);
  return 0;
}

Outcome Finish(Run &run, AlignResult r, bool sync) {
  std::fclose(run.in);
  int syncError = r.fault == Fault::None && sync ? SyncOutput(run) : 0;
  int closeError = CloseOutput(run.out);
  std::free(run.outBuffer);
  EndProgress(run.progress);
  if (r.fault == Fault::Read) return {Failure::ReadInput, r.error};
  if (r.fault == Fault::Write) return {Failure::WriteOutput, r.error};
  if (syncError || closeError) return {Failure::WriteOutput, syncError ? syncError : closeError};
  return Done;
}

Outcome AlignAndClose(Run &run, const Options &opt) {
  BufferInput(run.in);
  run.outBuffer = BufferOutput(run.out);
  run.progress = StartProgress(opt, run.input, &run.output);
  AlignResult r = AlignHeaders(run.in, run.out, Settings(opt, run.progress, run.offset));
  return Finish(run, r, opt.sync);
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
    case Failure::Exists:
      std::fprintf(run.messages, "%s: output file \"%s\" exists\n", self, out);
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

// ---- checking

// Standard input may be checked more than once: it is never closed, and each
// "-" starts from where the last one stopped, with the stream's flags clear.
// Its buffering is set once, before its first read.
std::FILE *OpenChecked(const File &f, bool &stdinReady) {
  if (!f.standard) {
    std::FILE *in = OpenInput(f);
    if (in) BufferInput(in);
    return in;
  }
  if (f.closed) return nullptr;
  std::clearerr(stdin);
  if (!stdinReady) BufferInput(stdin);
  stdinReady = true;
  return OpenInput(f);
}

// What checking one file found: the status of its own, 0 when aligned.
int CheckFile(const Options &opt, const File &file, std::FILE *messages, bool &stdinReady) {
  Run run = {};
  run.self = opt.self;
  run.input = file;
  run.messages = messages;
  if (!(run.in = OpenChecked(file, stdinReady))) return Report(run, {Failure::OpenInput, 0});
  run.progress = StartProgress(opt, run.input, nullptr);
  AlignResult r = AlignHeaders(run.in, nullptr, Settings(opt, run.progress, 0));
  if (!file.standard) std::fclose(run.in);
  EndProgress(run.progress);
  if (r.fault != Fault::None) return Report(run, {Failure::ReadInput, r.error});
  if (r.unaligned < 0) return 0;
  std::fprintf(messages, "%s: %s: header at offset %lld is not aligned\n", opt.self, file.name,
               static_cast<long long>(r.unaligned));
  return 4;
}

// Where the lines go is decided once, from all the files, before the first
// is read. An answer that misses a file outranks "not aligned".
int CheckFiles(const Options &opt, Closed closed) {
  std::FILE *messages = closed.out ? stderr : stdout;
  for (int n = 0; n < opt.count; n++)
    if (OnDescriptor(LookAtInput(opt.operands[n], closed), 1, closed.out)) messages = stderr;
  bool seen[5] = {}, stdinReady = false;
  for (int n = 0; n < opt.count; n++)
    seen[CheckFile(opt, LookAtInput(opt.operands[n], closed), messages, stdinReady)] = true;
  const int rank[] = {3, 2, 4};
  for (int status : rank)
    if (seen[status]) return status;
  return 0;
}

// ---- answering without a run

// Help and version are the data asked for: a failing write of them is a
// failing run. A standard output closed at the start takes nothing.
int PrintAnswer(const Options &opt, Closed closed) {
  int error = EBADF;
  if (!closed.out) {
    if (opt.command == Command::Help)
      std::printf("Usage: %s input-file [output-file]\n%s", opt.self, HelpText);
    else
      std::printf("hdralign %s\n", HDRALIGN_VERSION);
    error = std::fclose(stdout) == 0 ? 0 : errno;
  }
  if (!error) return 0;
  std::fprintf(stderr, "%s: cannot write output file \"-\": %s\n", opt.self, std::strerror(error));
  return 3;
}

// The usage line for a command line without an input, and the lines about
// options that can't be read.
int Answer(const Options &opt, int argc, char **argv, Closed closed) {
  const char *self = opt.self;
  switch (opt.command) {
    case Command::Help:
    case Command::Version:
      return PrintAnswer(opt, closed);
    case Command::UnknownOption:
      std::fprintf(MessagesForBadOptions(argc, argv, closed),
                   "%s: unknown option \"%s\" (try \"%s --help\")\n", self, opt.bad, self);
      return 1;
    case Command::InvalidBlockSize:
      std::fprintf(MessagesForBadOptions(argc, argv, closed),
                   "%s: invalid block size \"%s\" (a power of two from 512 to 1M)\n", self,
                   opt.bad);
      return 1;
    default:
      std::fprintf(closed.out ? stderr : stdout, "Usage: %s input-file [output-file]\n", self);
      return 1;
  }
}

}  // namespace

int main(int argc, char **argv) {
  Closed closed = OpenStandardDescriptors();
  Options opt = ReadOptions(argc, argv);
  if (opt.command == Command::Check) return CheckFiles(opt, closed);
  if (opt.command != Command::Align) return Answer(opt, argc, argv, closed);
  CatchSignals();
  Run run = ChooseStreams(opt, closed);
  Outcome o = CheckNotSame(run);
  if (!Failed(o)) o = OpenFiles(run, opt.noClobber);
  if (!Failed(o)) o = AlignAndClose(run, opt);
  if (Incomplete(o)) RemovePartialOutput();
  return Report(run, o);
}
