// A run over many inputs: each written into a target directory or replaced
// in place, one after another, by the steps of a single run.
#include "batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cleanup.h"
#include "files.h"
#include "inplace.h"
#include "inputs.h"
#include "keys.h"
#include "lines.h"
#include "names.h"
#include "progress.h"
#include "report.h"
#include "streams.h"

namespace frontend {

namespace {

struct Batch {
  const Options *opt;
  Closed closed;
  Inputs inputs;
  std::FILE *messages;
  KeyTable in;    // the inputs that were regular files before the run
  KeyTable out;   // the outputs written so far, each to the input that wrote it
  int target;     // the target directory, held open (O_PATH), or -1
  Place lastDir;  // in place, the directory of the input last replaced, held open
  Progress progress;
};

// The output under -t: DIR without its trailing slashes, one slash, and the
// name derived from the input, in OutFileName.
bool TargetName(const char *dir, const char *input) {
  if (!CreateFileName(input)) return false;
  size_t d = std::strlen(dir), n = std::strlen(OutFileName);
  while (d > 0 && dir[d - 1] == '/') d--;
  if (d + 1 + n + 1 > sizeof OutFileName) return false;
  std::memmove(OutFileName + d + 1, OutFileName, n + 1);
  std::memcpy(OutFileName, dir, d);
  OutFileName[d] = '/';
  return true;
}

// Every input and output is looked at before the first line: a line, or
// the progress line, must not land in any of them.
void LookAtFiles(Batch &b) {
  struct stat st1;
  bool open1 = !b.closed.out && fstat(1, &st1) == 0;
  bool inData = !open1 || b.inputs.messages == stderr, quiet = false;
  for (int n = 0; n < b.inputs.count; n++) {
    File f = LookAtName(b.inputs, n, b.closed);
    if (b.opt->targetDir && f.known && S_ISREG(f.st.st_mode)) Put(b.in, KeyOf(f.st), n);
    inData = inData || (open1 && SameFile(f, st1));
    quiet = quiet || (b.opt->progress && IsStandardError(f));
    const bool undecided = (open1 && !inData) || (b.opt->progress && !quiet);
    File out = {OutFileName, OutFileName};
    if (undecided && b.opt->targetDir && TargetName(b.opt->targetDir, f.name) &&
        (out.known = stat(OutFileName, &out.st) == 0)) {
      inData = inData || (open1 && SameFile(out.st, st1));
      quiet = quiet || (b.opt->progress && IsStandardError(out));
    }
  }
  b.messages = inData ? stderr : stdout;
  b.progress = BatchProgress(*b.opt, quiet);
}

// The steps of a single run, with the output in the target directory and
// never standard output, and refused where it is another file of the run.
Outcome AlignInto(Batch &b, Run &run, int n) {
  if (!run.input.known) return {Line::OpenInput, 0};
  if (!TargetName(b.opt->targetDir, run.input.name)) {
    run.output = {b.opt->targetDir, nullptr};
    return {Line::OpenOutput, 0};
  }
  // A name that is no link stands in the target directory, which is held:
  // its place needs no call of its own.
  run.output = {OutFileName, OutFileName};
  run.output.known = lstat(OutFileName, &run.output.st) == 0;
  const bool link = run.output.known && S_ISLNK(run.output.st.st_mode);
  if (link) run.output.known = stat(OutFileName, &run.output.st) == 0;
  if (!link) run.outDir = b.target;
  Outcome o = Refusal(run.input, run.output, Asks{});
  if (Failed(o)) return o;
  if (run.output.known && Get(b.in, KeyOf(run.output.st)) >= 0) return {Line::RunInput, 0};
  int by = run.output.known ? Get(b.out, KeyOf(run.output.st)) : -1;
  if (by >= 0) {
    o = {Line::AlsoOutput, 0};
    o.other = b.inputs.names[by];
    return o;
  }
  o = OpenFiles(run, b.opt->noClobber);
  if (!Failed(o)) o = AlignAndClose(run, *b.opt);
  if (Incomplete(o)) run.removal = RemovePartialOutput();
  if (!Failed(o)) Put(b.out, KeyOf(run.output.st), n);
  Disarm();
  return o;
}

int OneInput(Batch &b, int n) {
  Run run = {};
  run.self = b.opt->self;
  run.messages = b.messages;
  run.batchProgress = &b.progress;
  b.progress.file = n + 1;
  b.progress.files = b.inputs.count;
  run.input = LookAtName(b.inputs, n, b.closed);
  NextFile(b.progress, run.input, false);
  Asks asks;
  asks.regular = true;
  asks.oneLink = b.opt->inPlace;
  Outcome o = *run.input.name ? Refusal(run.input, File{}, asks) : EmptyName(b.opt->list);
  if (!Failed(o))
    o = b.opt->inPlace ? ReplaceInPlace(run, *b.opt, b.lastDir) : AlignInto(b, run, n);
  int told = b.opt->verbose && !Failed(o) ? Tell(run, o, b.opt->inPlace) : 0;
  return Worse(Report(run, o), told);
}

}  // namespace

// The list is read whole, and every name looked at, before the first input
// is handled; a failing input gets its line and the run goes on.
int RunBatch(const Options &opt, Closed closed) {
  Batch b = {&opt, closed, ReadInputs(opt, closed),  stdout, {}, {},
             -1,   {},     BatchProgress(opt, false)};
  Run run = ListRun(opt, b.inputs);
  if (Failed(b.inputs.fault)) return Report(run, b.inputs.fault);
  int count = b.inputs.count;
  int status = 0;
  struct stat dir;
  // Under -t, room for every input and output from the start: no table
  // grows later. In place, an output is its input: neither is needed.
  const size_t room = opt.targetDir ? static_cast<size_t>(count) : 0;
  if (!Reserve(b.in, room) || !Reserve(b.out, room)) {
    status = Say(run.messages, Line::OutOfMemory, {opt.self});
  } else {
    LookAtFiles(b);
    run.messages = b.messages;
    if (opt.targetDir && (stat(opt.targetDir, &dir) != 0 || !S_ISDIR(dir.st_mode))) {
      run.output = {opt.targetDir, opt.targetDir};
      status = Report(run, {Line::TargetNotDir, 0});
    } else {
      if (opt.targetDir) b.target = open(opt.targetDir, O_PATH | O_DIRECTORY | O_CLOEXEC);
      CatchSignals();
      for (int n = 0; n < count; n++) status = Worse(status, OneInput(b, n));
      PauseProgress(&b.progress);  // the line cleared at the end
    }
  }
  if (b.target >= 0) close(b.target);
  FreePlace(b.lastDir);
  FreeTable(b.in);
  FreeTable(b.out);
  FreeInputs(b.inputs);
  return status;
}

}  // namespace frontend
