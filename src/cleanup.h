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

// Records the file st at p for removal: p's directory by its number, which
// the run closes only once it has disarmed, and copies of its name and of
// the line the handler says should the removal fail.
void Arm(const Place &p, const struct stat &st, const char *self);

// Removes the recorded file, where it is still the one this run wrote:
// Done, or the line that p, the run's place of it, can't be removed.
Outcome RemovePartialOutput(const Place &p);

// A finished output is no longer removed: a batch goes on to the next.
void Disarm();

}  // namespace frontend

#endif
