// Reporting: an outcome turned into its line from the table and its status,
// the line of -v, and the lines of a command line that gets no run.
#include "report.h"

#include <cstdio>

#include "help.h"
#include "lines.h"
#include "progress.h"
#include "streams.h"

namespace frontend {

namespace {

// The words of a run's line: the files as the user named them.
Words WordsOf(const Run &run, Outcome o) {
  Words w = {run.self, run.input.name, run.output.name, o.other};
  w.error = o.error;
  w.headers = o.headers;
  w.spaces = o.spaces;
  w.offset = o.offset;
  return w;
}

}  // namespace

// A batch's progress line makes room for the message.
int Report(const Run &run, Outcome o) {
  if (!Failed(o)) return 0;
  PauseProgress(run.batchProgress);
  int status = Say(run.messages, o.failure, WordsOf(run, o));
  if (Failed(run.removal))
    status = Worse(status, Say(run.messages, run.removal.failure, WordsOf(run, run.removal)));
  ResumeProgress(run.batchProgress);
  return status;
}

// The line of -v for a file done: "IN -> OUT", or the input alone where it
// was replaced or needed nothing, with the headers found and spaces written.
int Tell(const Run &run, Outcome o, bool inPlace) {
  Line line = !inPlace ? Line::Told : o.spaces > 0 ? Line::ToldInPlace : Line::ToldAligned;
  PauseProgress(run.batchProgress);
  int status = Say(run.messages, line, WordsOf(run, o));
  ResumeProgress(run.batchProgress);
  return status;
}

// The usage line for a command line without an input, and the lines about
// options that can't be read.
int Answer(const Options &opt, int argc, char **argv, Closed closed) {
  const char *self = opt.self;
  if (opt.command == Command::Help || opt.command == Command::Version) return Help(opt, closed);
  std::FILE *to = opt.refusal == Line::Usage ? (closed.out ? stderr : stdout)
                                             : MessagesForBadOptions(argc, argv, closed);
  char candidates[256];
  const char *b = opt.refusal == Line::Ambiguous
                      ? ListCandidates(opt.bad, candidates, sizeof candidates)
                      : opt.bad2;
  return Say(to, opt.refusal, {self, "", "", opt.bad, b});
}

}  // namespace frontend
