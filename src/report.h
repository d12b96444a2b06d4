// An outcome turned into its line and status, the line of -v, and the
// answers given without a run, each printed through the printer.
#ifndef FRONTEND_REPORT_H
#define FRONTEND_REPORT_H

#include "lines.h"
#include "options.h"
#include "run.h"

namespace frontend {

// The outcome's line, then the line of a partial output that could not be
// removed: their status, 0 where the run did not fail.
int PrintOutcome(const Run &run, Outcome o);
// The line of -v for a file done: 0, or 3 where it can't be written.
int PrintVerbose(const Run &run, Outcome o, const Options &opt);
// --help, --version, the usage line, and the lines of options that can't
// be read.
int PrintAnswer(const Options &opt, int argc, char **argv, Closed closed);

}  // namespace frontend

#endif
