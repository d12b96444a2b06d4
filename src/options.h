// The options: the command line read into Options, which prints nothing,
// and the text of --help that lists them.
#ifndef FRONTEND_OPTIONS_H
#define FRONTEND_OPTIONS_H

#include "hdralign.h"

namespace frontend {

// What the command line asks for. Reading it prints nothing: where a line
// goes is decided only once the files it names are known.
// Batch is a run over many inputs, with a target directory or in place.
enum class Command {
  Align,
  Check,
  Batch,
  Help,
  Version,
  Usage,
  UnknownOption,
  InvalidBlockSize,
  AfterFiles,        // a batch option among the files: bad
  Conflict,          // two options that exclude each other: bad and bad2
  OperandsWithList,  // input operands beside --files0-from
  ListAlone,         // --files0-from without a batch or --check
};

struct Options {
  const char *self;
  Command command = Command::Align;
  const char *bad = "", *bad2 = "";  // what was wrong, as typed or as the long names
  int blockSize = AlignSize;
  bool noClobber = false, progress = false, sync = false, verbose = false;
  bool check = false, inPlace = false;
  const char *targetDir = nullptr;  // -t
  const char *list = nullptr;       // --files0-from
  char **operands;                  // the input and output paths, or the inputs
  int count;
};

extern const char *const HelpText;

Options ReadOptions(int argc, char **argv);

}  // namespace frontend

#endif
