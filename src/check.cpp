// --check: each file read through the pass, which writes nothing, and one
// status for them all.
#include "check.h"

#include <cstdio>

#include "files.h"
#include "hdralign.h"
#include "inputs.h"
#include "lines.h"
#include "progress.h"
#include "report.h"
#include "streams.h"

namespace frontend {

namespace {

// Standard input may be checked more than once: it is never closed, and each
// "-" starts from where the last one stopped, with the stream's flags clear.
// Its buffering is set once, before its first read.
Outcome OpenChecked(File &f, std::FILE *&in, bool &stdinReady) {
  if (f.standard && !f.closed) std::clearerr(stdin);
  Outcome o = OpenInput(f, in, Asks{});
  if (Failed(o) || (f.standard && stdinReady)) return o;
  BufferInput(in);
  stdinReady = stdinReady || f.standard;
  return o;
}

// What checking one file found: the status of its own, 0 when aligned.
int CheckFile(const Options &opt, const File &file, std::FILE *messages, bool quiet,
              bool &stdinReady) {
  Run run = {};
  run.self = opt.self;
  run.input = file;
  run.messages = messages;
  Outcome o = OpenChecked(run.input, run.in, stdinReady);
  if (Failed(o)) return Report(run, o);
  Progress progress = StartProgress(opt, run.input, quiet);
  AlignResult r = AlignHeaders(run.in, nullptr, SettingsFor(opt, true, &progress, 0));
  if (!file.standard) std::fclose(run.in);
  PauseProgress(&progress);  // the line cleared at the end
  if (r.fault != Fault::None) return Report(run, {Line::ReadInput, r.error});
  o.headers = r.headers;
  if (r.unaligned >= 0) {
    o.failure = Line::NotAligned;
    o.offset = r.unaligned;
    return Report(run, o);
  }
  if (!opt.verbose) return 0;
  Words w = {opt.self, file.name};
  w.headers = r.headers;
  return Say(messages, Line::ToldChecked, w);
}

}  // namespace

// Where the lines go is decided once, from all the files, before the first
// is read.
int CheckFiles(const Options &opt, Closed closed) {
  Inputs inputs = ReadInputs(opt, closed);
  Run run = ListRun(opt, inputs);
  if (Failed(inputs.fault)) return Report(run, inputs.fault);
  bool quiet = false;
  for (int n = 0; n < inputs.count; n++) {
    File file = LookAtName(inputs, n, closed);
    if (OnDescriptor(file, 1, closed.out)) run.messages = stderr;
    quiet = quiet || IsStandardError(file);
  }
  int status = 0;
  bool stdinReady = false;
  for (int n = 0; n < inputs.count; n++) {
    run.input = LookAtName(inputs, n, closed);
    int one = *run.input.name ? CheckFile(opt, run.input, run.messages, quiet, stdinReady)
                              : Report(run, EmptyName(opt.list));
    status = Worse(status, one);
  }
  FreeInputs(inputs);
  return status;
}

}  // namespace frontend
