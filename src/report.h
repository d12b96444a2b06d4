// Reporting: an outcome turned into its line and status, and the answers
// given without a run (help, version, usage, options that can't be read).
#ifndef FRONTEND_REPORT_H
#define FRONTEND_REPORT_H

#include "lines.h"
#include "options.h"
#include "run.h"

namespace frontend {

int Report(const Run &run, Outcome o);
// The line of -v: 0, or 3 where it can't be written.
int Tell(const Run &run, Outcome o, bool inPlace);
int Answer(const Options &opt, int argc, char **argv, Closed closed);

}  // namespace frontend

#endif
