// The two files: opening them, their streams' buffers, and the pass run
// between them up to the output's sync and checked close.
#ifndef FRONTEND_FILES_H
#define FRONTEND_FILES_H

#include <cstdio>

#include "hdralign.h"
#include "run.h"
#include "streams.h"

namespace frontend {

// Opens the run's input for reading, stdin for a standard one, and looks at
// what was opened as asks says; run.input.st then holds the descriptor's
// stat, as OpenFiles leaves run.output's holding the output's.
Outcome OpenInput(Run &run, Asks asks);
// The output alone, the input open: an input whose output can't be opened
// is closed again.
Outcome OpenOutput(Run &run);
Outcome OpenFiles(Run &run);
// An output replaced whole takes the old one's name (Run::over).
Outcome PutOverOutput(Run &run);
// A hidden new file beside a place, armed for removal, its place the run's:
// fd open for writing and st its stat, or the OpenOutput line.
Outcome CreateHiddenOutput(Run &run, const Place &beside, int &fd, struct stat &st, mode_t mode);
// A stream over fd, which s holds, size the input's where it is a regular
// file, else -1: fdopen would ask for the descriptor's flags, a system call
// a file, where this asks for none. nullptr where there is no memory for
// it; fd is then still open.
std::FILE *OpenStream(Stream &s, int fd, int64_t size, const char *mode);
void BufferInput(Run &run);
// Closes the input's stream, but standard input's, and frees its buffer.
void CloseInput(Run &run);
Outcome AlignAndClose(Run &run);

// What the pass is told: the run's block, check mode, whether it reports to
// the progress line where that is on, and where the output stands.
PassSettings SettingsFor(const Settings &settings, bool checkOnly, bool progress, int64_t offset);

}  // namespace frontend

#endif
