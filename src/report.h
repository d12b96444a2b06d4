// An outcome turned into its line and status, the line of -v, and the
// answers given without a run, each printed through the printer.
#ifndef FRONTEND_REPORT_H
#define FRONTEND_REPORT_H

#include "lines.h"
#include "options.h"
#include "run.h"

namespace frontend {

// How a file's run ended: a failure's line, then the line of a partial
// output that could not be removed; or, with -v, the line of a file done.
// Their status: 0 for a file done, or 3 where its line can't be written.
int PrintOutcome(const Run &run, Outcome o);
// With -v, the line of a file whose bytes are all written, to stand at
// final once done, held in the removal record (HoldLine) until PrintOutcome
// prints it.
void HoldDone(const Run &run, Outcome o, const Place &final);
// --help, --version, the usage line, and the lines of options that can't
// be read.
int PrintAnswer(const Options &opt, int argc, char **argv, Closed closed);

}  // namespace frontend

#endif
