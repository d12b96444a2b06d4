// --check of one file: read through the pass, which writes nothing, and
// whether aligning it would change it.
#ifndef FRONTEND_CHECK_H
#define FRONTEND_CHECK_H

#include "run.h"

namespace frontend {

// Done with the headers found where the file is aligned, NotAligned where it
// is not, or why it could not be read. stdinRead is the batch's: whether a
// "-" has been read before, from where the last one stopped.
Outcome CheckFile(Run &run, bool &stdinRead);

}  // namespace frontend

#endif
