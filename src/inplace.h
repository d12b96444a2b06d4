// Replacing an input by its aligned bytes: a new file beside it, renamed
// over it once whole, so that its path always names a whole file.
#ifndef FRONTEND_INPLACE_H
#define FRONTEND_INPLACE_H

#include "places.h"
#include "run.h"

namespace frontend {

// run.input looked at, run.messages chosen; the outcome names no output.
Outcome ReplaceInPlace(Run &run, Place &lastDir);

}  // namespace frontend

#endif
