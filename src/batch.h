// A run over many inputs: each written into a target directory, replaced in
// place or checked, one after another, by the same steps for every mode.
#ifndef FRONTEND_BATCH_H
#define FRONTEND_BATCH_H

#include "options.h"
#include "run.h"

namespace frontend {

int RunBatch(const Options &opt, Closed closed);

}  // namespace frontend

#endif
