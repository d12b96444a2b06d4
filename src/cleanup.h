// Removing a half-written output when the run fails or a signal ends it: the
// signals caught and blocked, and the output recorded for removal.
#ifndef FRONTEND_CLEANUP_H
#define FRONTEND_CLEANUP_H

#include <sys/stat.h>

namespace frontend {

void CatchSignals();
void BlockSignals(int how);
void Arm(const char *path, const struct stat &st);
void RemovePartialOutput();
void Disarm();

// The output recorded for removal, symbolic links resolved, or nullptr.
const char *WrittenPath();

}  // namespace frontend

#endif
