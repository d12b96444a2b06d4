// Where a file stands: the directory that holds its name, held open, and the
// name in it, so that nothing the run does depends on the file's absolute
// path, which may be longer than PATH_MAX.
#ifndef FRONTEND_PLACES_H
#define FRONTEND_PLACES_H

#include <sys/stat.h>

namespace frontend {

// A found place's three strings are one allocation, freed by FreePlace.
struct Place {
  int dir = -1;            // O_PATH: for the *at calls, never read
  char *name = nullptr;    // the last name, symbolic links followed
  char *prefix = nullptr;  // the directory as the user would name it: "" or ending in '/'
  char *shown = nullptr;   // prefix and name: the file as the user would name it
  int error = 0;           // errno where the place can't be found
  bool lent = false;       // dir is another's, who closes it: not closed with the place
  bool bare = false;       // dir is known to have no default ACL, which gives new files theirs
};

// The place of path. Where follow is set, symbolic links in the last name
// are followed, up to 40, each relative to the directory that holds it: a
// link named as an output or in place keeps its meaning, and its target is
// written or replaced. From is AT_FDCWD, or a directory held by the caller
// that stands for path's directory, which is then not walked again.
Place FindPlace(const char *path, bool follow, int from);

// name in the directory of at, shown beside it; error set where it can't be
// made. Its directory is at's, lent: at must outlive it.
Place Beside(const Place &at, const char *name);

// The last name of path in dir, which the caller holds open for the place's
// life (lent), where path's directory is dir and its last name no link.
Place PlaceIn(int dir, const char *path);

// The place of path, whose file st describes, links followed: in last's
// directory, lent, where path's directory is last's as typed and its last
// name there is that very file, no link; else found anew by FindPlace, and
// where it followed no link, last holds its directory from then on in place
// of the one before. A batch in place looks at its inputs' directory so once,
// and asks once whether it is bare.
Place PlaceOf(Place &last, const char *path, const struct stat &st);

// A hidden name beside the place, .NAME.hdralign-XXXXXX, its last six
// characters random: its place, in beside's directory (lent). Nothing is
// made.
Place HiddenBeside(const Place &beside);

void FreePlace(Place &p);

// Syncs the place's directory, where its name is on the disk; 0 also where
// it can't be synced.
int SyncDirectory(const Place &p);

// Syncs the directory dir, as SyncDirectory does.
int SyncAt(int dir);

}  // namespace frontend

#endif
