// A run over many inputs: each written into a target directory or replaced
// in place, one after another, by the steps of a single run.
#ifndef FRONTEND_BATCH_H
#define FRONTEND_BATCH_H

#include "options.h"
#include "run.h"

namespace frontend {

int RunBatch(const Options &opt, Closed closed);

}  // namespace frontend

#endif
