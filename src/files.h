// The two files: opening them, their streams' buffers, and the pass run
// between them up to the output's sync and checked close.
#ifndef FRONTEND_FILES_H
#define FRONTEND_FILES_H

#include <cstdio>

#include "options.h"
#include "run.h"

namespace frontend {

std::FILE *OpenInput(const File &f);
Outcome OpenFiles(Run &run, bool noClobber);
void BufferInput(std::FILE *in);
Outcome AlignAndClose(Run &run, const Options &opt);

// Syncs the directory that holds path; 0 also where it can't be synced.
int SyncDirectory(const char *path);

}  // namespace frontend

#endif
