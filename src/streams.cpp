// The standard descriptors kept from being reused, the one same-file test,
// the one chain of refusals, and the two files of a single run looked at
// before either is opened.
#include "streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "names.h"
#include "printer.h"

namespace frontend {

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

namespace {

bool IsStandard(const char *name) { return std::strcmp(name, "-") == 0; }

}  // namespace

// The one test of "the same file": two nodes of one block device are one
// device, whatever their names and inodes.
bool SameFile(const struct stat &a, const struct stat &b) {
  if (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode)) return a.st_rdev == b.st_rdev;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool SameFile(const File &f, const struct stat &st) { return f.known && SameFile(f.st, st); }

// The kinds that reading and writing at once would destroy or deadlock; a
// character device (/dev/null, a terminal) is no such file.
bool Refused(const struct stat &in, const struct stat &out) {
  bool kind = S_ISREG(in.st_mode) || S_ISFIFO(in.st_mode) || S_ISBLK(in.st_mode);
  return kind && SameFile(in, out);
}

File NameInput(const char *name, Closed closed) {
  File f = {name, IsStandard(name) ? nullptr : name, IsStandard(name)};
  f.closed = f.standard && closed.in;
  return f;
}

File LookAtInput(const char *name, Closed closed) {
  File f = NameInput(name, closed);
  if (!f.closed) f.known = f.standard ? fstat(0, &f.st) == 0 : stat(name, &f.st) == 0;
  return f;
}

namespace {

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

}  // namespace

// Looks at both files before either is opened, for a FIFO's open would block
// and an open for writing could fail on a file that is in fact the input. A
// given output path that names the file open on descriptor 1 means
// descriptor 1 itself, so that ">>" and "{ ...; } > f" work as with cat.
// Messages keep out of standard output when it carries the data or is
// either file, and the progress line out of standard error when it is one.
Run ChooseStreams(const Options &opt, Closed closed, Streams &streams) {
  Run run = {};
  run.self = opt.self;
  run.settings = opt.settings;
  run.streams = &streams;
  run.input = LookAtInput(opt.operands[0], closed);
  run.output = NameOutput(opt);
  File &out = run.output;
  const struct stat *st1 = StandardOutput();
  if (out.standard) {
    out.closed = closed.out;
    out.known = st1 != nullptr;
    if (st1) out.st = *st1;
  } else if (out.path) {
    out.known = stat(out.path, &out.st) == 0;
    out.standard = opt.count > 1 && out.known && st1 && StdoutWritable() && SameFile(out.st, *st1);
  }
  RouteLines(closed.out || out.standard || OnStandardOutput(run.input) || OnStandardOutput(out),
             OnStandardError(run.input) || OnStandardError(out));
  return run;
}

// Looked at before the input is opened, from stat, and again once it is,
// from fstat: fopen opens a directory, whose read would fail only later.
Outcome Refusal(const File &in, const File &out, Asks asks) {
  if (asks.regular && (in.standard || (in.known && !S_ISREG(in.st.st_mode))))
    return {Line::NotRegular, 0};
  if (asks.opened && S_ISDIR(in.st.st_mode)) return {Line::OpenInput, 0};
  if (asks.oneLink && in.known && in.st.st_nlink > 1) return {Line::OtherLinks, 0};
  if (in.known && out.known && Refused(in.st, out.st)) return {Line::OutputIsInput, 0};
  return Done;
}

namespace {

// Whether a path may name the file on standard output, also by the name the
// output would be derived as.
bool MayBeStdout(const char *path) {
  File f = {path, path};
  f.known = stat(path, &f.st) == 0;
  if (OnStandardOutput(f)) return true;
  File derived = {OutFileName, OutFileName};
  derived.known = CreateFileName(path) && stat(OutFileName, &derived.st) == 0;
  return OnStandardOutput(derived);
}

}  // namespace

// When the options can't be read, nothing tells an input from an output or
// from an option's value: any argument that may be a file on standard output
// sends the line to standard error. Diverting too often harms nothing.
bool ArgumentsMayBeStandardOutput(int argc, char **argv) {
  if (!StandardOutput()) return true;
  for (int n = 1; n < argc; n++) {
    const char *a = argv[n];
    const char *value = nullptr;
    if (std::strncmp(a, "--", 2) == 0)
      value = std::strchr(a, '=') ? std::strchr(a, '=') + 1 : nullptr;
    else if (a[0] == '-' && a[1] != '\0')
      value = a + 2;  // a short option's attached value
    if (IsStandard(a) || MayBeStdout(a) || (value && *value && MayBeStdout(value))) return true;
  }
  return false;
}

}  // namespace frontend
