// In place: a check first, then a hidden new file beside the original with
// its rights, aligned, and given the original's name where the original is
// still the file that was read.
#include "inplace.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cleanup.h"
#include "files.h"
#include "hdralign.h"
#include "places.h"
#include "rights.h"

namespace frontend {

namespace {

// Whether any header needs spaces: the pass in check mode, which stops at the
// first one, usually near the start. Where its window holds the whole input
// the pass aligns it from there; else the input is read again from its first
// byte.
Outcome NeedsSpaces(Run &run, bool &needs) {
  AlignResult r = AlignHeaders(run.in, nullptr, SettingsFor(run.settings, true, false, 0));
  if (r.fault != Fault::None) return {Line::ReadInput, r.error};
  needs = r.unaligned >= 0;
  run.held = r.held;
  Outcome o = Done;
  o.headers = r.headers;
  if (needs && r.held < 0 && std::fseek(run.in, 0, SEEK_SET) != 0) return {Line::ReadInput, errno};
  return o;
}

// The new file beside the original, with the original's rights.
Outcome CreateNewFile(Run &run, const Place &original) {
  int fd;
  struct stat st;
  Outcome o = CreateHiddenOutput(run, original, fd, st, 0600);
  if (Failed(o)) return o;
  int error = TakeRights(fd, st, run.inStream.fd, run.input.st, original.bare);
  if (error || !(run.out = OutputStream(run, fd))) {
    error = error ? error : errno;
    o = OrOutOfMemory(error, {Line::WriteOutput, error});
    close(fd);
    run.removal = RemovePartialOutput(run.place);
  }
  return o;
}

// Two times, to the nanosecond: the change time is compared before the
// exchange and left out of Unchanged, for the exchange sets it.
bool SameTime(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The new file and the name's file swap names, and what came out of the name
// is looked at: the file that was read, unchanged, is unlinked; anything else
// (written meanwhile, or another file renamed over the name) is swapped back,
// and the new file removed. Between the two calls the name holds the new
// file and the hidden name the old one: a signal's removal ends the swap as
// this would (Swapping), and the signals need not wait. -1 where the system
// can't exchange names, else 0 or the errno, changed set; left, the errno
// where the old file could not be unlinked.
int Exchange(Run &run, const Place &original, bool &changed, int &left) {
  const Place &hidden = run.place;
  Swapping(original, run.input.st);
  int error = renameat2(hidden.dir, hidden.name, original.dir, original.name, RENAME_EXCHANGE) == 0
                  ? 0
                  : errno;
  if (error == EINVAL || error == ENOSYS) error = -1;
  struct stat out;
  if (!error) {
    changed = fstatat(hidden.dir, hidden.name, &out, AT_SYMLINK_NOFOLLOW) != 0 ||
              !Unchanged(out, run.input.st);
    if (changed &&
        renameat2(hidden.dir, hidden.name, original.dir, original.name, RENAME_EXCHANGE) != 0)
      error = errno;  // the name keeps the new file, the hidden name the other
    else if (!changed && unlinkat(hidden.dir, hidden.name, 0) != 0)
      left = errno;
    if (error) Disarm();
  }
  Swapped();
  return error;
}

// Where the names can't be exchanged, the name is looked at just before the
// rename, its change time too: what changes between the look and the rename
// goes unseen.
int LookAndRename(Run &run, const Place &original, bool &changed) {
  const Place &hidden = run.place;
  struct stat now;
  changed = fstatat(original.dir, original.name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            !Unchanged(now, run.input.st) || !SameTime(now.st_ctim, run.input.st.st_ctim);
  if (changed) return 0;
  return renameat(hidden.dir, hidden.name, original.dir, original.name) == 0 ? 0 : errno;
}

// Once the new file is whole and closed it takes the original's place, where
// the original is still the file that was read. The record stays armed until
// the file's line is printed: a signal after the rename finds no file under
// the new file's name, removes nothing, and writes the held line.
Outcome PutInPlace(Run &run, const Place &original) {
  bool changed = false;
  int left = 0;
  int error = Exchange(run, original, changed, left);
  if (error < 0) error = LookAndRename(run, original, changed);
  if (changed || error) {
    Outcome removal = RemovePartialOutput(run.place);
    if (Failed(removal)) run.removal = removal;
  }
  if (error) return {Line::WriteOutput, error};
  if (changed) return {Line::InputChanged, 0};
  // The new file is the only copy now: nothing is removed, even if this fails.
  if (run.settings.sync) error = SyncDirectory(original);
  if (error || left) Disarm();  // its line held no more
  if (error) return {Line::WriteOutput, error};
  if (left) return {Line::CannotRemove, left, run.place.shown};  // the old file, under that name
  return Done;
}

}  // namespace

Outcome ReplaceInPlace(Run &run, Place &lastDir) {
  run.output = {run.input.name, run.input.path};
  Asks asks;
  asks.regular = asks.oneLink = true;
  Outcome o = OpenInput(run, asks);
  if (Failed(o)) return o;
  BufferInput(run);
  bool needs = false;
  o = NeedsSpaces(run, needs);
  if (Failed(o) || !needs) {
    CloseInput(run);
    return o;
  }
  // The original itself, where the path is a symbolic link: the link stays.
  // The run keeps its place for the new file's line (HoldDone).
  run.over = PlaceOf(lastDir, run.input.path, run.input.st);
  o = run.over.error ? OrOutOfMemory(run.over.error, {Line::OpenOutput, 0})
                     : CreateNewFile(run, run.over);
  if (!Failed(o)) {
    o = AlignAndClose(run);
    if (Incomplete(o)) run.removal = RemovePartialOutput(run.place);
  } else {
    CloseInput(run);
  }
  if (!Failed(o)) {
    Outcome placed = PutInPlace(run, run.over);
    if (Failed(placed)) o = placed;
  }
  return o;
}

}  // namespace frontend
