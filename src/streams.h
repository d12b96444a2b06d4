// Choosing the streams: the standard descriptors kept from being reused, the
// one same-file test, the two files looked at, and where the messages go.
#ifndef FRONTEND_STREAMS_H
#define FRONTEND_STREAMS_H

#include <sys/stat.h>

#include <cstdio>

#include "options.h"
#include "run.h"

namespace frontend {

Closed OpenStandardDescriptors();
bool SameFile(const struct stat &a, const struct stat &b);
bool SameFile(const File &f, const struct stat &st);
bool OnDescriptor(const File &f, int fd, bool closed);
bool Refused(const struct stat &in, const struct stat &out);
File LookAtInput(const char *name, Closed closed);
Run ChooseStreams(const Options &opt, Closed closed);
Outcome CheckNotSame(const Run &run);
std::FILE *MessagesForBadOptions(int argc, char **argv, Closed closed);

}  // namespace frontend

#endif
