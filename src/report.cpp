// Reporting: an outcome turned into its row of the table and its status, the
// line of -v, and the rows of a command line that gets no run.
#include "report.h"

#include <signal.h>

#include "cleanup.h"
#include "help.h"
#include "lines.h"
#include "printer.h"
#include "streams.h"

namespace frontend {

namespace {

// The words of a run's line: the files as the user named them.
Words WordsOf(const Run &run, Outcome o) {
  Words w = {run.self, run.input.name, run.output.name, o.subject};
  w.error = o.error;
  w.headers = o.headers;
  w.spaces = o.spaces;
  w.offset = o.offset;
  return w;
}

// The line of -v: "IN -> OUT", or the input alone where it was replaced,
// needed nothing or was checked, with the headers found and spaces written.
Line DoneLine(Outcome o, const Settings &s) {
  return s.check        ? Line::ToldChecked
         : !s.inPlace   ? Line::Told
         : o.spaces > 0 ? Line::ToldInPlace
                        : Line::ToldAligned;
}

}  // namespace

// With -v a file done is disarmed and its line printed with the signals
// blocked: a signal before would write the held line, and one after finds
// nothing armed, so the line comes once.
int PrintOutcome(const Run &run, Outcome o) {
  if (!Failed(o) && !run.settings.verbose) return 0;
  if (!Failed(o)) {
    BlockSignals(SIG_BLOCK);
    Disarm();
    int status = PrintRow(DoneLine(o, run.settings), WordsOf(run, o));
    BlockSignals(SIG_UNBLOCK);
    return status;
  }
  int status = PrintRow(o.failure, WordsOf(run, o));
  if (Failed(run.removal))
    status = Worse(status, PrintRow(run.removal.failure, WordsOf(run, run.removal)));
  return status;
}

void HoldDone(const Run &run, Outcome o, const Place &final) {
  if (run.settings.verbose && final.name)
    HoldLine(DoneLine(o, run.settings), WordsOf(run, o), final);
}

// The usage line goes where messages start; the line of options that can't
// be read keeps out of any file an argument may name.
int PrintAnswer(const Options &opt, int argc, char **argv, Closed closed) {
  if (opt.command == Command::Help || opt.command == Command::Version) return Help(opt, closed);
  if (opt.refusal != Line::Usage) RouteLines(ArgumentsMayBeStandardOutput(argc, argv), false);
  char candidates[256];
  Words w = {opt.self};
  w.subject = opt.offending;
  w.detail = opt.refusal == Line::Ambiguous
                 ? ListCandidates(opt.offending, candidates, sizeof candidates)
                 : opt.conflicting;
  return PrintRow(opt.refusal, w);
}

}  // namespace frontend
