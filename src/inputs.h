// The inputs of a run over many files: its operands, or the names of a
// --files0-from list, read whole before the first input is handled.
#ifndef FRONTEND_INPUTS_H
#define FRONTEND_INPUTS_H

#include "options.h"
#include "run.h"

namespace frontend {

struct Inputs {
  char **names;
  int count;
  bool listed;    // from a list, where a name is only a name: "-" is a file called "-"
  char *buffer;   // the list's bytes, which the names point into
  Outcome fault;  // OpenInput or ReadInput when the list could not be read
};

// The list's lines keep out of standard output where the list is the file
// open there.
Inputs ReadInputs(const Options &opt, Closed closed);
void FreeInputs(Inputs &inputs);

// An input of the run as named, not looked at: a listed "-" is a path like
// any other.
File NameAt(const Inputs &inputs, int n, Closed closed);
// The same as stat saw it.
File LookAtName(const Inputs &inputs, int n, Closed closed);

// A run whose lines speak of the list itself, before any input is handled.
Run ListRun(const Options &opt);

}  // namespace frontend

#endif
