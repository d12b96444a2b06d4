// A batch on worker processes: its inputs cut into chunks, each chunk run
// by one worker forked from the batch, and every line written by this
// process in input order.
#ifndef FRONTEND_JOBS_H
#define FRONTEND_JOBS_H

#include <cstdint>

namespace frontend {

// The order in which the inputs are handed out: chunk c is order[first[c]]
// up to order[first[c + 1]], and chunkOf[n] is input n's chunk. Inputs of
// one group share a chunk, in input order.
struct Plan {
  int count = 0, chunks = 0;
  int *order = nullptr, *first = nullptr, *chunkOf = nullptr;
};

// A plan for count inputs, where group[n] is the first input of n's group
// (n itself for an input alone), about perWorker chunks a worker. False
// where memory runs out.
bool MakePlan(const int *group, int count, int workers, Plan &plan);
void FreePlan(Plan &plan);

// The workers that -j asks for, 0 meaning one a CPU of the run's affinity.
int JobsAsked(int jobs);

// What a worker's run of one input gives: its status and its headers.
struct Ran {
  int status;
  int64_t headers;
};

// The batch as the workers run it: one(context, n) runs input n; the names
// and the program's name are for the line of an input a worker left, the
// total bytes (or -1) for the progress line.
struct Work {
  Ran (*one)(void *, int);
  void *context;
  const char *self;
  char *const *names;
  int64_t total;
};

// Runs every input through work.one on at most workers processes: the worst
// status of the inputs and of the writing of their lines. -1 where no worker
// could be started, and nothing was run. A signal that the batch catches is
// passed on to the workers; once they are gone the batch dies by it, the
// lines of the inputs they finished written. A worker ended by SIGINT,
// SIGTERM, SIGHUP or SIGPIPE ends the batch so; by any other signal, each
// input it had not finished gets its line, and the other workers go on.
int RunOnWorkers(const Plan &plan, int workers, const Work &work);

}  // namespace frontend

#endif
