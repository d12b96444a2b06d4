#include "check.h"

#include <cstdio>

#include "files.h"
#include "hdralign.h"
#include "inputs.h"
#include "progress.h"
#include "report.h"
#include "streams.h"

namespace frontend {

namespace {

// Standard input may be checked more than once: it is never closed, and each
// "-" starts from where the last one stopped, with the stream's flags clear.
// Its buffering is set once, before its first read.
std::FILE *OpenChecked(const File &f, bool &stdinReady) {
  if (!f.standard) {
    std::FILE *in = OpenInput(f);
    if (in) BufferInput(in);
    return in;
  }
  if (f.closed) return nullptr;
  std::clearerr(stdin);
  if (!stdinReady) BufferInput(stdin);
  stdinReady = true;
  return OpenInput(f);
}

// What checking one file found: the status of its own, 0 when aligned.
int CheckFile(const Options &opt, const File &file, std::FILE *messages, bool &stdinReady) {
  Run run = {};
  run.self = opt.self;
  run.input = file;
  run.messages = messages;
  if (!(run.in = OpenChecked(file, stdinReady))) return Report(run, {Failure::OpenInput, 0});
  Progress progress = StartProgress(opt, run.input, nullptr);
  AlignResult r = AlignHeaders(run.in, nullptr, Settings(opt, progress, 0));
  if (!file.standard) std::fclose(run.in);
  EndProgress(progress);
  if (r.fault != Fault::None) return Report(run, {Failure::ReadInput, r.error});
  if (r.unaligned < 0 && opt.verbose)
    std::fprintf(messages, "%s: %lld headers, aligned\n", file.name,
                 static_cast<long long>(r.headers));
  if (r.unaligned < 0) return 0;
  std::fprintf(messages, "%s: %s: header at offset %lld is not aligned\n", opt.self, file.name,
               static_cast<long long>(r.unaligned));
  return 4;
}

}  // namespace

// Where the lines go is decided once, from all the files, before the first
// is read.
int CheckFiles(const Options &opt, Closed closed) {
  Inputs inputs = ReadInputs(opt, closed);
  Run run = ListRun(opt, inputs);
  if (Failed(inputs.fault)) return Report(run, inputs.fault);
  for (int n = 0; n < inputs.count; n++)
    if (OnDescriptor(LookAtName(inputs, n, closed), 1, closed.out)) run.messages = stderr;
  int status = 0;
  bool stdinReady = false;
  for (int n = 0; n < inputs.count; n++) {
    File file = LookAtName(inputs, n, closed);
    int one = *file.name ? CheckFile(opt, file, run.messages, stdinReady)
                         : Report(run, EmptyName(opt.list));
    status = Worse(status, one);
  }
  FreeInputs(inputs);
  return status;
}

}  // namespace frontend
