// The standard descriptors kept from being reused, the one same-file test,
// the one chain of refusals, and the files looked at before they are opened.
#ifndef FRONTEND_STREAMS_H
#define FRONTEND_STREAMS_H

#include <sys/stat.h>

#include "options.h"
#include "run.h"

namespace frontend {

Closed OpenStandardDescriptors();
bool SameFile(const struct stat &a, const struct stat &b);
bool SameFile(const File &f, const struct stat &st);
bool Refused(const struct stat &in, const struct stat &out);
// An input as named, "-" for standard input; and the same as stat saw it.
File NameInput(const char *name, Closed closed);
File LookAtInput(const char *name, Closed closed);
// The run's files and the streams it may take for them.
Run ChooseStreams(const Options &opt, Closed closed, Streams &streams);
// What a step asks of the input it looks at.
struct Asks {
  bool opened = false;   // st is the open descriptor's, not the path's
  bool regular = false;  // a batch's: a regular file named by a path
  bool oneLink = false;  // one to replace in place: a file with no other names
};

// The one place an input is refused for what it is, or an output for being
// the input: Done, or the first refusal that applies.
Outcome Refusal(const File &in, const File &out, Asks asks);
// Whether any argument may name the file on standard output: where the
// options can't be read, their line keeps out of it.
bool ArgumentsMayBeStandardOutput(int argc, char **argv);

}  // namespace frontend

#endif
