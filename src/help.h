// --help and --version: the answers given instead of a run.
#ifndef FRONTEND_HELP_H
#define FRONTEND_HELP_H

#include "options.h"
#include "run.h"

namespace frontend {

// Prints the help or the version that opt asks for; its status.
int Help(const Options &opt, Closed closed);

}  // namespace frontend

#endif
