// The target directory of -t read once, before the first line: which of the
// run's output names are taken there, and whether one leads to a standard
// stream.
#ifndef FRONTEND_TARGET_H
#define FRONTEND_TARGET_H

#include "inputs.h"
#include "keys.h"

namespace frontend {

// What the look at the target saw of an output name.
enum class Seen { Free, Taken, Unknown };

// Reads the directory held at dir (O_PATH), whose path is targetDir, into
// names: each input's output name, free or taken. Where standard output, or
// the progress line's standard error, could be one of them, it routes the
// lines away from it. False where the directory can't be read: nothing is
// known then, and the caller looks at each name itself.
bool ReadTarget(int dir, const char *targetDir, const Inputs &inputs, KeyTable &names);

// The look's word on the output name of path, a path TargetName made.
Seen SeenAt(const KeyTable &names, const char *path);
// Whether the output name of path may be a link, a FIFO or a device: the
// look saw a file there, and no regular file or directory.
bool MayBeOther(const KeyTable &names, const char *path);
// The output name of path is taken now: the run wrote it.
void Took(KeyTable &names, const char *path);

}  // namespace frontend

#endif
