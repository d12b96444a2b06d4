// The progress line on standard error, and the pass's settings, which call
// it after each chunk read.
#ifndef FRONTEND_PROGRESS_H
#define FRONTEND_PROGRESS_H

#include <cstdint>

#include "hdralign.h"
#include "options.h"
#include "run.h"

namespace frontend {

Progress StartProgress(const Options &opt, const File &input, const File *output);
PassSettings Settings(const Options &opt, Progress &progress, int64_t offset);
void EndProgress(const Progress &p);

// A batch's line, kept over its files on one clock: started once, moved on
// to each file, cleared around each message.
Progress BatchProgress(const Options &opt);
void NextFile(Progress &p, const File &input, const File *output);
void PauseProgress(const Progress *p);
void ResumeProgress(const Progress *p);

}  // namespace frontend

#endif
