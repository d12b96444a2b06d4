#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "progress.h"
#include "streams.h"

namespace frontend {

namespace {

int Say(const Run &run, Outcome o) {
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
    case Failure::NotRegular:
      std::fprintf(run.messages, "%s: input file \"%s\" is not a regular file\n", self, in);
      return 2;
    case Failure::OtherLinks:
      std::fprintf(run.messages, "%s: input file \"%s\" has other links\n", self, in);
      return 2;
    case Failure::RunInput:
      std::fprintf(run.messages, "%s: output file \"%s\" is an input of this run\n", self, out);
      return 2;
    case Failure::AlsoOutput:
      std::fprintf(run.messages, "%s: output file \"%s\" is also the output of \"%s\"\n", self, out,
                   o.other);
      return 2;
    case Failure::TargetNotDir:
      std::fprintf(run.messages, "%s: target directory \"%s\" is not a directory\n", self, out);
      return 2;
    case Failure::EmptyName:
      std::fprintf(run.messages, "%s: \"%s\": empty file name in the list\n", self, o.other);
      return 2;
  }
  return 3;
}

}  // namespace

// The status of a run of many files from those of its files: an answer that
// misses a file (3, then 2) outranks "not aligned" (4).
int Worse(int a, int b) {
  const int rank[] = {3, 2, 4};
  for (int status : rank)
    if (a == status || b == status) return status;
  return 0;
}

// A batch's progress line makes room for the message.
int Report(const Run &run, Outcome o) {
  if (!Failed(o)) return 0;
  PauseProgress(run.batch);
  int status = Say(run, o);
  ResumeProgress(run.batch);
  return status;
}

// The line of -v for a file done: "IN -> OUT", or the input alone where it
// was replaced or needed nothing, with the headers found and spaces written.
void Tell(const Run &run, Outcome o, bool inPlace) {
  long long h = o.headers, s = o.spaces;
  PauseProgress(run.batch);
  if (!inPlace)
    std::fprintf(run.messages, "%s -> %s: %lld headers, %lld spaces\n", run.input.name,
                 run.output.name, h, s);
  else if (s > 0)
    std::fprintf(run.messages, "%s: %lld headers, %lld spaces\n", run.input.name, h, s);
  else
    std::fprintf(run.messages, "%s: %lld headers, already aligned\n", run.input.name, h);
  ResumeProgress(run.batch);
}

// ---- answering without a run

namespace {

// Help and version are the data asked for: a failing write of them is a
// failing run. A standard output closed at the start takes nothing.
int PrintAnswer(const Options &opt, Closed closed) {
  int error = EBADF;
  if (!closed.out) {
    if (opt.command == Command::Help)
      std::printf(
          "Usage: %s input-file [output-file]\n"
          "  or:  %s -t DIR input-file...\n"
          "  or:  %s -i input-file...\n"
          "  or:  %s --check file...\n%s",
          opt.self, opt.self, opt.self, opt.self, HelpText);
    else
      std::printf("hdralign %s\n", HDRALIGN_VERSION);
    error = std::fclose(stdout) == 0 ? 0 : errno;
  }
  if (!error) return 0;
  std::fprintf(stderr, "%s: cannot write output file \"-\": %s\n", opt.self, std::strerror(error));
  return 3;
}

}  // namespace

// The usage line for a command line without an input, and the lines about
// options that can't be read.
int Answer(const Options &opt, int argc, char **argv, Closed closed) {
  const char *self = opt.self;
  if (opt.command == Command::Help || opt.command == Command::Version)
    return PrintAnswer(opt, closed);
  std::FILE *to = opt.command == Command::Usage ? (closed.out ? stderr : stdout)
                                                : MessagesForBadOptions(argc, argv, closed);
  switch (opt.command) {
    case Command::UnknownOption:
      std::fprintf(to, "%s: unknown option \"%s\" (try \"%s --help\")\n", self, opt.bad, self);
      return 1;
    case Command::InvalidBlockSize:
      std::fprintf(to, "%s: invalid block size \"%s\" (a power of two from 512 to 1M)\n", self,
                   opt.bad);
      return 1;
    case Command::AfterFiles:
      std::fprintf(to,
                   "%s: option \"%s\" after the files: options come first (try \"%s --help\")\n",
                   self, opt.bad, self);
      return 1;
    case Command::Conflict:
      std::fprintf(to, "%s: options \"%s\" and \"%s\" cannot be combined (try \"%s --help\")\n",
                   self, opt.bad, opt.bad2, self);
      return 1;
    case Command::OperandsWithList:
      std::fprintf(to, "%s: file operands cannot be combined with \"--files0-from\"\n", self);
      return 1;
    case Command::ListAlone:
      std::fprintf(to,
                   "%s: \"--files0-from\" needs \"--target-directory\", \"--in-place\" or "
                   "\"--check\"\n",
                   self);
      return 1;
    default:
      std::fprintf(to, "Usage: %s input-file [output-file]\n", self);
      return 1;
  }
}

}  // namespace frontend
