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

// The look's word on each input's output name, by the input's number: a
// file's step reads it beside the last file's, where a table's probe would
// miss the cache, some 1% of a batch of small files. Inputs of one name (by
// its hash) share the word of the first of them.
struct OutputNames {
  int *first = nullptr;           // the first input of input n's name; -1: n has none
  unsigned char *word = nullptr;  // by a first input: what the look saw there
};

// Reads the directory held at dir (O_PATH), whose path is targetDir, into
// names: each input's output name, free or taken. Where standard output, or
// the progress line's standard error, could be one of them, it routes the
// lines away from it. False where the directory can't be read, or memory
// runs out: nothing is known then, and the caller looks at each name itself.
bool ReadTarget(int dir, const char *targetDir, const Inputs &inputs, OutputNames &names);

// The look's word on input n's output name.
Seen SeenAt(const OutputNames &names, int n);
// Whether input n's output name may be a link, a FIFO or a device: the look
// saw a file there, and no regular file or directory.
bool MayBeOther(const OutputNames &names, int n);
// Input n's output name is taken now: the run wrote it.
void Took(OutputNames &names, int n);

void FreeNames(OutputNames &names);

}  // namespace frontend

#endif
