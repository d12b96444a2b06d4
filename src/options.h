// The options: the command line read into Options, which prints nothing,
// and the text of --help that lists them.
#ifndef FRONTEND_OPTIONS_H
#define FRONTEND_OPTIONS_H

#include "hdralign.h"

// What the command line asks for. Reading it prints nothing: where a line
// goes is decided only once the files it names are known.
enum class Command { Align, Check, Help, Version, Usage, UnknownOption, InvalidBlockSize };

struct Options {
  const char *self;
  Command command = Command::Align;
  const char *bad = "";  // the unknown option or the invalid block size, as typed
  int blockSize = AlignSize;
  bool noClobber = false, progress = false, sync = false;
  char **operands;  // the input and output paths, or the files to check
  int count;
};

extern const char *const HelpText;

Options ReadOptions(int argc, char **argv);

#endif
