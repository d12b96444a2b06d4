// Which inputs of a batch may touch one file: those a batch on workers runs
// in one worker, in input order, so that it gives what one process gives.
#ifndef FRONTEND_GROUPS_H
#define FRONTEND_GROUPS_H

#include "inputs.h"
#include "target.h"

namespace frontend {

// What the grouping needs of the batch: its mode, under -t the target and
// what the look at it saw (names, nullptr where it was not read), and
// whether the inputs' sizes are wanted (sizes).
struct Mode {
  const char *targetDir;
  bool check;
  const OutputNames *names;
  bool sizes;
  bool parents;  // under -t, each output in its input's directories below the target
  int workers;   // who wait for the look: under --check, the threads that read its directories
};

// Sets group[n] to the first input of input n's group: inputs that share a
// key share a group. The keys: under --check, standard input and every FIFO
// or device (a device by its number); in place, the file; under -t, the
// output's path, empty and "." components dropped, every name a link among
// the outputs leads to, and a FIFO or device output's file. An input the run
// makes is one of its outputs, whose key it has. Too wide a group only costs
// speed. Under --check and in place it is the look at the inputs before
// the first line (RouteLines). Where sizes are wanted, each input is looked
// at, and total is the bytes of them all, or -1 where an input that is read
// has no size. False where memory runs out, the keys are more than the
// inputs and 1,024, or under --parents an output's directory may be another
// output: the batch then runs in one process.
bool GroupInputs(const Inputs &inputs, Closed closed, const Mode &mode, int *group, int64_t &total);

// The look before the first line at the inputs that many share a directory
// with, by one read of each such directory: found[n] is set for each input
// seen a regular file there, and its lines are routed (RouteLines). The
// rest need a look each. False where memory runs out: nothing was routed.
bool LookInDirectories(const Inputs &inputs, Closed closed, unsigned char *found);

}  // namespace frontend

#endif
