// The front end: reads the options, chooses the streams, opens the two
// files, runs the pass and turns its result into a line and a status.
#include "batch.h"
#include "cleanup.h"
#include "files.h"
#include "options.h"
#include "places.h"
#include "printer.h"
#include "report.h"
#include "run.h"
#include "streams.h"

using namespace frontend;

int main(int argc, char **argv) {
  Closed closed = OpenStandardDescriptors();
  Options opt = ReadOptions(argc, argv);
  StartPrinter(opt.self, closed, opt.progress);
  if (opt.command == Command::Check || opt.command == Command::Batch) return RunBatch(opt, closed);
  if (opt.command != Command::Align) return PrintAnswer(opt, argc, argv, closed);
  CatchSignals();
  Streams streams;
  Run run = ChooseStreams(opt, closed, streams);
  Outcome o = Refusal(run.input, run.output, Asks{});
  if (!Failed(o)) o = OpenFiles(run);
  if (!Failed(o)) o = AlignAndClose(run);
  if (Incomplete(o)) run.removal = RemovePartialOutput(run.place);
  int status = PrintOutcome(run, o);
  Disarm();
  FreePlace(run.place);
  FreeStreams(streams);
  return status;
}
