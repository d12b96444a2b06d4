// The progress line on standard error, drawn as the pass reports after each
// chunk read.
#ifndef FRONTEND_PROGRESS_H
#define FRONTEND_PROGRESS_H

#include <cstdint>

#include "hdralign.h"
#include "options.h"
#include "run.h"

namespace frontend {

// Whether standard error is the file f: the progress line, decided once for
// the whole run, is off where it is any input or output of the run (quiet),
// so that no line lands in a file the run reads or writes later.
bool IsStandardError(const File &f);

Progress StartProgress(const Options &opt, const File &input, bool quiet);
// The pass's progress report: context is the Progress to draw.
void ShowProgress(int64_t bytes, int64_t headers, void *context);

// A batch's line, kept over its files on one clock: started once, moved on
// to each file, cleared around each message. Pausing a line that stands
// clears it, a single run's at its end too.
Progress BatchProgress(const Options &opt, bool quiet);
void NextFile(Progress &p, const File &input, bool open);
void PauseProgress(Progress *p);
void ResumeProgress(Progress *p);

}  // namespace frontend

#endif
