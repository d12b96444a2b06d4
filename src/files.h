// The two files: opening them, the streams kept for them and their
// buffers, and the pass run between them up to the output's sync and
// checked close.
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
// The kept output stream over fd, which run.outStream then holds: fdopen
// would ask for the descriptor's flags, a system call a file, where this
// asks for none. nullptr where there is no memory for it; fd is then still
// open.
std::FILE *OutputStream(Run &run, int fd);
// The kept streams freed, at the end of the runs they were lent to.
void FreeStreams(Streams &streams);
void BufferInput(Run &run);
// Closes the input: its descriptor under the kept stream, else the stream
// made for it; standard input stays open.
void CloseInput(Run &run);
Outcome AlignAndClose(Run &run);

// What the pass is told: the run's block, check mode, whether it reports to
// the progress line where that is on, and where the output stands.
PassSettings SettingsFor(const Settings &settings, bool checkOnly, bool progress, int64_t offset);

}  // namespace frontend

#endif
