// The directories of --parents: each output's directory opened below the
// target one component at a time, never through a link, made where it is
// missing, and those the run made and left empty removed at its end.
#ifndef FRONTEND_PARENTS_H
#define FRONTEND_PARENTS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "lines.h"

namespace frontend {

// What a batch keeps of the directories below its target: those it made, in
// the order made, and the last outputs' directories, held open.
struct Tree {
  struct Made {
    char *path;  // below the target
    dev_t dev;
    ino_t ino;
  };
  struct Leaf {
    char *path = nullptr;
    int fd = -1;
  };
  static constexpr int Leaves = 4;
  int top = -1;       // the target directory, the batch's
  bool sync = false;  // --sync: the directory that holds a made one is synced at once
  Made *made = nullptr;
  size_t count = 0, room = 0;
  Leaf leaves[Leaves];
  int next = 0;  // the leaf to give up next
  Leaf looked;   // the look's last directory; its fd -1 where it is missing
};

// An output's directory: its descriptor, held by the tree, or -1 with the
// line that says why, the error, and the length of the output path that
// names the directory that failed.
struct Opened {
  int fd;
  Line failure;
  int error;
  size_t shown;
};

// The directory of out, a path whose part below the target starts at from
// and is a plain spelling (no empty, "." or ".." component): opened in one
// call that follows no link where it is all there, else each component
// opened relative to the one above (O_NOFOLLOW), a missing one made as
// mkdir -p makes it (0777 less the umask), recorded, and under sync its
// holder synced. A link or a file on the way is no directory.
Opened OutputDirectory(Tree &t, const char *out, size_t from);

// For the look before the first line: stat of out, below the target from
// from, where its directory is there. Inputs of one directory come
// together, as find lists them: the directory of the last call is asked
// once, and where it is missing no name in it is looked at. False where
// the name names no file.
bool LookBelow(Tree &t, const char *out, size_t from, struct stat &st);

// Removes each directory the tree made that is empty and still the one it
// made (its device and inode), deepest first, and frees the tree. A
// directory that can't be removed stays, and says nothing.
void EndTree(Tree &t);

}  // namespace frontend

#endif
