// Removing a half-written output when the run fails or a signal ends it: the
// signals caught and blocked, and the output recorded for removal.
#ifndef FRONTEND_CLEANUP_H
#define FRONTEND_CLEANUP_H

#include <sys/stat.h>

#include "places.h"
#include "run.h"

namespace frontend {

void CatchSignals();
void BlockSignals(int how);

// Records the file st at p for removal, and takes p. Should the removal
// fail, its line goes to the run's message stream.
void Arm(Place &p, const struct stat &st, const Run &run);

// Removes the recorded file, where it is still the one this run wrote:
// Done, or the line that it can't be removed.
Outcome RemovePartialOutput();

// A finished output is no longer removed: a batch goes on to the next.
void Disarm();

// The place of the output recorded for removal, or nullptr.
const Place *WrittenPlace();

}  // namespace frontend

#endif
