#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "streams.h"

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

// ---- answering without a run

namespace {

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

}  // namespace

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
