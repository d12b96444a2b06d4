// --check: each file read through the pass, which writes nothing, and one
// status for them all.
#ifndef FRONTEND_CHECK_H
#define FRONTEND_CHECK_H

#include "options.h"
#include "run.h"

namespace frontend {

int CheckFiles(const Options &opt, Closed closed);

}  // namespace frontend

#endif
