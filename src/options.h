// The options: the command line read into Options, which prints nothing.
#ifndef FRONTEND_OPTIONS_H
#define FRONTEND_OPTIONS_H

#include <getopt.h>

#include <cstddef>

#include "hdralign.h"
#include "lines.h"
#include "run.h"

namespace frontend {

// What the command line asks for. Reading it prints nothing: where a line
// goes is decided only once the files it names are known.
// Batch is a run over many inputs, with a target directory or in place;
// Refused a command line that gets a line of the table and no run.
enum class Command { Align, Check, Batch, Help, Version, Refused };

struct Options {
  const char *self;
  Command command = Command::Align;
  Line refusal = Line::None;
  const char *offending = "";    // what was wrong, as typed or as its long name
  const char *conflicting = "";  // the option it can't be combined with
  Settings settings;             // what each file's run is asked
  bool progress = false;
  const char *targetDir = nullptr;  // -t
  bool parents = false;        // --parents: each output below -t's DIR in its input's directories
  const char *list = nullptr;  // --files0-from
  int jobs = -1;               // -j: the workers, 0 for one a CPU; -1 where not given
  char **operands;             // the input and output paths, or the inputs
  int count;
};

Options ReadOptions(int argc, char **argv);

// The option a long name stands for, "--" left off and n bytes long: the
// whole name, or a prefix of one name alone; nullptr, with ambiguous set
// where it begins several.
const option *MatchLong(const char *name, std::size_t n, bool &ambiguous);

// The long names that the argument "--name" begins, "--a, --b", in the order
// of --help, put in buf: what an ambiguous option's line lists.
const char *ListCandidates(const char *arg, char *buf, std::size_t size);

}  // namespace frontend

#endif
