// Removing a half-written output when the run fails or a signal ends it: the
// signals caught and blocked, and the output recorded for removal.
#ifndef FRONTEND_CLEANUP_H
#define FRONTEND_CLEANUP_H

#include <sys/stat.h>

#include "places.h"
#include "run.h"

namespace frontend {

void CatchSignals();

// Whether st is the file that read describes, as it was then: the same
// file, of the same size, last written at the same time. Safe in a handler.
bool Unchanged(const struct stat &st, const struct stat &read);
void BlockSignals(int how);

// A batch on workers: each caught signal goes to handler instead, which
// passes it on; once the workers are gone the batch dies by it.
void PassSignalsWith(void (*handler)(int));
[[noreturn]] void DieBy(int sig);
// A worker ends with the batch's process parent, however that ends.
void EndWithParent(pid_t parent);

// Records the file st at p for removal: p's directory by its number, which
// the run closes only once it has disarmed, and copies of its name and of
// the line the handler says should the removal fail.
void Arm(const Place &p, const struct stat &st, const char *self);
// The same for a name the run chose and is about to create, whose file is
// the run's whatever it is (Identify tells it once it is open).
void ArmName(const Place &p, const char *self);
void Identify(const struct stat &st);

// Removes the recorded file, where it is still the one this run wrote:
// Done, or the line that p, the run's place of it, can't be removed.
Outcome RemovePartialOutput(const Place &p);

// A finished output is no longer removed, nor its line held: a batch goes
// on to the next.
void Disarm();

// The recorded file is about to trade names with original, whose file st
// describes as it was read, until Swapped: a signal between finds the
// original under the recorded name and unlinks it, or puts back any other
// file found there, before the removal.
void Swapping(const Place &original, const struct stat &st);
void Swapped();

// The recorded file is done where it stands, under its final name: a signal
// no longer removes it.
void Finished();
// A file done too soon, whose close failed after it took its name: a signal,
// and the removal, remove it again.
void Unfinished();

// The row line with words w is the file's -v line, held until it is
// printed: a signal that finds the recorded file at final, and not under its
// working name, writes the line before the run dies by it.
void HoldLine(Line line, const Words &w, const Place &final);

}  // namespace frontend

#endif
