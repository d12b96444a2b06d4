// The one batch loop, for -t, -i and --check: the inputs read whole, every
// file looked at before the first line, then each input through its mode's
// step, its line and its status folded into the run's.
#include "batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "check.h"
#include "cleanup.h"
#include "files.h"
#include "groups.h"
#include "inplace.h"
#include "inputs.h"
#include "jobs.h"
#include "keys.h"
#include "lines.h"
#include "names.h"
#include "parents.h"
#include "printer.h"
#include "report.h"
#include "streams.h"
#include "target.h"

namespace frontend {

namespace {

// An output written, and the input that wrote it.
struct Made {
  Key key;
  int input;
};

struct Batch {
  Closed closed;
  Inputs inputs;
  KeyTable inputKeys;  // -t: the inputs that are regular files, once an output's name is taken
  bool inputsKeyed = false;
  Made *made = nullptr;  // -t: the outputs written so far, in the order written
  int madeCount = 0;
  KeyTable outputsWritten;  // -t: the same by key, to the input that wrote each, once looked for
  bool outputsKeyed = false;
  OutputNames outputNames;  // -t: the output names, free or taken at the look (ReadTarget)
  bool namesRead = false;   // -t: outputNames holds what the look saw
  int target = -1;          // -t: the target directory, held open (O_PATH)
  Place lastDir;            // -i: the directory of the input last replaced, held open
  bool stdinRead = false;   // --check: a "-" has been read
  Tree tree;                // --parents: the directories below the target
  bool hiddenOnly = false;  // -t: no new file can be made or linked with no name here
  Streams streams;          // lent to each input's run
};

// Whether a line may still land in an input: see LookAtInputs.
bool InputsMatter(const Options &opt) {
  return opt.settings.check ? RoutesOpen() : RoutesOpenToRegularFiles();
}

// The inputs that many share a directory with, looked at by one read of it.
// Null where no input matters or memory ran out: each input is then looked
// at by a call of its own.
unsigned char *FoundInDirectories(const Batch &b, const Options &opt) {
  if (!InputsMatter(opt)) return nullptr;
  auto *found = static_cast<unsigned char *>(std::calloc(b.inputs.count + 1u, 1));
  if (found && !LookInDirectories(b.inputs, b.closed, found)) {
    std::free(found);
    found = nullptr;
  }
  return found;
}

// Every input and output is looked at before the first line: a line, or
// the progress line, must not land in any of them. A name is looked at only
// while that could still move a line. -t and -i read and write regular
// files alone, and refuse any other input unread: their inputs matter only
// where a line may go to a regular file. An input found by the read of its
// directory was looked at there.
void LookAtInputs(Batch &b, const Options &opt) {
  unsigned char *found = FoundInDirectories(b, opt);
  for (int n = 0; n < b.inputs.count && InputsMatter(opt); n++) {
    if (found && found[n]) continue;
    File f = LookAtName(b.inputs, n, b.closed);
    RouteAwayFrom(f);
  }
  std::free(found);
}

// An output of -t may be a FIFO or a device, written as it is. Under
// --parents the outputs are in many directories, and each name is looked at.
void LookAtOutputs(Batch &b, const Options &opt) {
  const char *targetDir = opt.targetDir;
  b.namesRead =
      b.target >= 0 && !opt.parents && ReadTarget(b.target, targetDir, b.inputs, b.outputNames);
  for (int n = 0; n < b.inputs.count && targetDir && !b.namesRead && RoutesOpen(); n++) {
    File out = {OutFileName, OutFileName};
    if (TargetName(targetDir, b.inputs.names[n], opt.parents) &&
        (out.known = opt.parents ? LookBelow(b.tree, OutFileName, BelowTarget(targetDir), out.st)
                                 : stat(OutFileName, &out.st) == 0))
      RouteAwayFrom(out);
  }
}

// The inputs that are regular files, which no output may be, looked at once
// an output's name is found taken: until then every output was made new,
// and no new file is an input. The look is the run's first at that name:
// no file of the run has been written over yet. A run that meets no taken
// name keeps no table of them either. False where memory runs out.
bool KeyInputs(Batch &b) {
  if (b.inputsKeyed) return true;
  if (!Reserve(b.inputKeys, static_cast<size_t>(b.inputs.count))) return false;
  b.inputsKeyed = true;
  for (int n = 0; n < b.inputs.count; n++) {
    File f = LookAtName(b.inputs, n, b.closed);
    if (f.known && S_ISREG(f.st.st_mode)) Put(b.inputKeys, KeyOf(f.st), n);
  }
  return true;
}

// The outputs written so far by key, made once an output's name is found
// taken, as the inputs' keys are: until then no output was looked for, and
// each was kept in a row, where a file's step finds its slot beside the
// last one's. False where memory runs out.
bool KeyOutputs(Batch &b) {
  if (b.outputsKeyed) return true;
  if (!Reserve(b.outputsWritten, static_cast<size_t>(b.inputs.count))) return false;
  b.outputsKeyed = true;
  for (int k = 0; k < b.madeCount; k++) Put(b.outputsWritten, b.made[k].key, b.made[k].input);
  std::free(b.made);
  b.made = nullptr;
  return true;
}

// An input's output is written. The row holds one output an input, as many
// as a batch writes (an input aligned again wrote nothing the first time);
// a full row would be keyed, never overrun.
void Wrote(Batch &b, Key key, int n) {
  if (!b.outputsKeyed && b.madeCount < b.inputs.count) {
    b.made[b.madeCount++] = {key, n};
    return;
  }
  if (KeyOutputs(b)) Put(b.outputsWritten, key, n);
}

// What ends the batch before its first input: a list that can't be read,
// no memory for the row of outputs, a target that is no directory. Under -t,
// room for every output from the start: no table grows later (the keys of
// the inputs and of the outputs take theirs once, in KeyInputs and
// KeyOutputs). In place, an output is its input: neither is needed.
// The inputs are looked at here unless a batch on workers groups them,
// which looks at each (GroupInputs).
Outcome Ready(Batch &b, Run &run, const Options &opt, bool inputs) {
  const char *targetDir = opt.targetDir;
  if (Failed(b.inputs.fault)) return b.inputs.fault;
  if (inputs) LookAtInputs(b, opt);
  const size_t room = targetDir ? static_cast<size_t>(b.inputs.count) : 0;
  if (room && !(b.made = static_cast<Made *>(std::malloc(sizeof(Made) * room))))
    return {Line::OutOfMemory, 0};
  struct stat dir;
  const bool isDir = !targetDir || (stat(targetDir, &dir) == 0 && S_ISDIR(dir.st_mode));
  if (targetDir && isDir) b.target = open(targetDir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  b.tree.top = b.target;
  b.tree.sync = opt.settings.sync;
  LookAtOutputs(b, opt);
  if (isDir) return Done;
  run.output = {targetDir, targetDir};
  return {Line::TargetNotDir, 0};
}

// Whether the file st is still the output that input n wrote, under that
// output's name: another process may have replaced that output meanwhile,
// and the file system given its inode number to another file.
bool WrittenBy(Batch &b, const Options &opt, int n, const struct stat &st) {
  struct stat now;
  return !TargetName(opt.targetDir, b.inputs.names[n], opt.parents) ||
         (stat(OutFileName, &now) == 0 && SameFile(now, st));
}

// The output's name looked at where it stands: in the target directory, or
// under --parents in its own, opened below the target. A name that is no
// link stands in that directory, which is held: its place needs no call of
// its own. A directory that fails is the line's output. Vacant: no file has
// the name.
Outcome LookAtOutput(Batch &b, Run &run, const Options &opt, bool &vacant) {
  int dir = b.target, at = AT_FDCWD;
  const char *name = run.outName;
  if (opt.parents) {
    const Opened d = OutputDirectory(b.tree, run.outName, BelowTarget(opt.targetDir));
    if (d.fd < 0) {
      run.outName[d.shown] = '\0';
      return {d.failure, d.error};
    }
    dir = at = d.fd;
    name = std::strrchr(run.outName, '/') + 1;
  }
  run.output.known = fstatat(at, name, &run.output.st, AT_SYMLINK_NOFOLLOW) == 0;
  vacant = !run.output.known && errno == ENOENT;
  const bool link = run.output.known && S_ISLNK(run.output.st.st_mode);
  if (link) run.output.known = fstatat(at, name, &run.output.st, 0) == 0;
  if (!link) run.outDir = dir;
  if (link && opt.parents) run.linkFrom = dir;
  return Done;
}

// The output in the target directory, never standard output, and refused
// where it is another file of the run. Its path is the run's own: the next
// derivation overwrites OutFileName.
Outcome IntoTarget(Batch &b, Run &run, int n, const Options &opt, bool fresh) {
  const char *targetDir = opt.targetDir;
  if (!TargetName(targetDir, run.input.name, opt.parents)) {
    run.output = {targetDir, nullptr};
    return {Line::OpenOutput, 0};
  }
  if (!(run.outName = strdup(OutFileName))) return {Line::FileOutOfMemory, 0};
  run.output = {run.outName, run.outName};
  run.replace = true;
  // A name free at the look gets its file at once, without a look of its
  // own (OpenFresh). Under -n the look comes first, for an output that is
  // the input is refused as such.
  if (fresh && b.namesRead && !run.settings.noClobber && SeenAt(b.outputNames, n) == Seen::Free) {
    run.outDir = b.target;
    run.fresh = true;
    return OpenOutput(run);
  }
  bool vacant = false;
  Outcome o = LookAtOutput(b, run, opt, vacant);
  if (Failed(o)) return o;
  // Under --parents the name's own look stands for the target's.
  if (fresh && vacant && opt.parents && !run.settings.noClobber) {
    run.fresh = true;
    return OpenOutput(run);
  }
  o = Refusal(run.input, run.output, Asks{});
  if (Failed(o)) return o;
  if (run.output.known && (!KeyInputs(b) || !KeyOutputs(b))) return {Line::FileOutOfMemory, 0};
  if (run.output.known && Get(b.inputKeys, KeyOf(run.output.st)) >= 0) return {Line::RunInput, 0};
  int by = run.output.known ? Get(b.outputsWritten, KeyOf(run.output.st)) : -1;
  if (by >= 0 && WrittenBy(b, opt, by, run.output.st)) {
    o = {Line::AlsoOutput, 0};
    o.subject = b.inputs.names[by];
    return o;
  }
  return OpenOutput(run);
}

// The steps of a single run, the input opened first: a name that is no
// regular file is refused by the look at what was opened, before anything
// is made for it.
Outcome AlignOnce(Batch &b, Run &run, int n, const Options &opt, bool fresh) {
  Asks asks;
  asks.regular = true;
  Outcome o = OpenInput(run, asks);
  if (Failed(o)) return o;
  BufferInput(run);
  o = IntoTarget(b, run, n, opt, fresh);
  if (Failed(o)) CloseInput(run);
  if (!Failed(o)) o = AlignAndClose(run);
  if (Incomplete(o)) run.removal = RemovePartialOutput(run.place);
  Outcome placed = !Failed(o) && run.over.name ? PutOverOutput(run) : Done;
  if (Failed(placed)) o = placed;
  if (!Failed(o)) Wrote(b, KeyOf(run.output.st), n);
  if (!Failed(o) && run.fresh && b.namesRead) Took(b.outputNames, n);
  return o;
}

// A name free at the look that another process took before the file could
// take it is looked at as any taken name, and the input aligned again: the
// file written under the hidden name was removed, or the one with no name
// freed. So is a file with no name that the kernel would not link.
Outcome AlignInto(Batch &b, Run &run, int n, const Options &opt) {
  run.hiddenOnly = b.hiddenOnly;
  Outcome o = AlignOnce(b, run, n, opt, true);
  b.hiddenOnly = run.hiddenOnly;
  if (!run.taken || Failed(run.removal)) return o;
  Run again = {};
  again.self = run.self;
  again.settings = run.settings;
  again.streams = run.streams;
  again.input = {run.input.name, run.input.path};
  FreePlace(run.place);
  FreePlace(run.over);
  std::free(run.outName);
  run = again;
  return AlignOnce(b, run, n, opt, false);
}

// The step of the batch's mode. Each opens its input by name and looks at
// it only once open: the name is walked once. A name that can't give an
// output is refused unopened: under --parents, a ".." would lead out of the
// target directory.
Outcome Step(Batch &b, Run &run, int n, const Options &opt) {
  if (!*run.input.name) return EmptyName(opt.list);
  if (opt.parents && HasDotDot(run.input.name)) return {Line::DotDot, 0};
  if (run.settings.check) return CheckFile(run, b.stdinRead);
  return run.settings.inPlace ? ReplaceInPlace(run, b.lastDir) : AlignInto(b, run, n, opt);
}

Ran OneInput(Batch &b, int n, const Options &opt) {
  Run run = {};
  run.self = opt.self;
  run.settings = opt.settings;
  run.streams = &b.streams;
  run.input = NameAt(b.inputs, n, b.closed);
  ProgressFile(n + 1, b.inputs.count, run.input);
  const Outcome o = Step(b, run, n, opt);
  const int status = PrintOutcome(run, o);
  Disarm();
  FreePlace(run.place);  // disarmed: the record needs its directories no more
  FreePlace(run.over);
  std::free(run.outName);
  return {status, o.headers};
}

// A worker's copy of the batch runs its inputs as one process would.
struct Job {
  Batch &b;
  const Options &opt;
};

Ran OneOf(void *job, int n) {
  Job &j = *static_cast<Job *>(job);
  return OneInput(j.b, n, j.opt);
}

// A batch in one process puts the look at its inputs off until a line is
// to be written (PutOffLook), where only a regular file could move the
// lines: a quiet batch whose files all go well writes none. An input of -t
// or -i read before the look is looked at once open (OpenInput), for -i puts
// another file under its name. -v, which writes a line a file, looks first,
// and so does a run with the progress line, drawn from the start.
bool PutsOffLook(const Options &opt, int jobs) {
  return jobs < 2 && !opt.settings.verbose && !ProgressOn() && RoutesOpenToRegularFiles();
}

void LookAtInputsOf(void *job) {
  Job &j = *static_cast<Job *>(job);
  LookAtInputs(j.b, j.opt);
}

// Under --parents on workers, every directory the outputs need is made
// before the workers start: they only open them, and this process, which
// outlives them, removes those left empty. One that fails here fails again
// in the worker, which says so.
void MakeTree(Batch &b, const Options &opt) {
  for (int n = 0; n < b.inputs.count; n++)
    if (TargetName(opt.targetDir, b.inputs.names[n], true))
      OutputDirectory(b.tree, OutFileName, BelowTarget(opt.targetDir));
}

// The batch on workers: inputs that may touch one file in one group, each
// group in one worker. -1 where it can't be, and nothing was run.
int OnWorkers(Batch &b, const Options &opt, int workers) {
  int *group = static_cast<int *>(std::malloc(sizeof(int) * (b.inputs.count ? b.inputs.count : 1)));
  const Mode mode = {opt.targetDir, opt.settings.check, b.namesRead ? &b.outputNames : nullptr,
                     ProgressOn(),  opt.parents,        workers};
  Plan plan;
  int status = -1;
  int64_t total = -1;
  const bool grouped = group && GroupInputs(b.inputs, b.closed, mode, group, total);
  if (!grouped && !opt.targetDir) LookAtInputs(b, opt);  // -t looked at them in Ready
  if (grouped && opt.parents) MakeTree(b, opt);
  const bool planned = grouped && MakePlan(group, b.inputs.count, workers, plan);
  std::free(group);  // the plan holds what the workers need
  if (planned) {
    Job job = {b, opt};
    status = RunOnWorkers(plan, workers, {OneOf, &job, opt.self, b.inputs.names, total});
  }
  FreePlan(plan);
  return status;
}

void FreeBatch(Batch &b) {
  EndTree(b.tree);
  if (b.target >= 0) close(b.target);
  FreePlace(b.lastDir);
  FreeTable(b.inputKeys);
  std::free(b.made);
  FreeTable(b.outputsWritten);
  FreeNames(b.outputNames);
  FreeInputs(b.inputs);
  FreeStreams(b.streams);
}

}  // namespace

// A failing input gets its line and the run goes on; the status is the
// worst of the inputs' (Worse).
int RunBatch(const Options &opt, Closed closed) {
  Batch b = {};
  b.closed = closed;
  b.inputs = ReadInputs(opt, closed);
  Run run = ListRun(opt);
  const int jobs = JobsAsked(opt.jobs);
  const bool later = PutsOffLook(opt, jobs);
  Outcome o = Ready(b, run, opt, (jobs < 2 || opt.targetDir) && !later);
  Job look = {b, opt};
  if (later) PutOffLook(LookAtInputsOf, &look);
  int status = Failed(o) ? PrintOutcome(run, o) : 0;
  if (!Failed(o)) {
    CatchSignals();
    const int ran = jobs > 1 ? OnWorkers(b, opt, jobs) : -1;
    if (ran >= 0) status = Worse(status, ran);
    for (int n = 0; ran < 0 && n < b.inputs.count; n++)
      status = Worse(status, OneInput(b, n, opt).status);
    EndProgress();  // the line cleared at the end
  }
  PutOffLook(nullptr, nullptr);  // the batch it would look at ends here
  FreeBatch(b);
  return status;
}

}  // namespace frontend
