// --check of one file through the pass in check mode, standard input read
// on from where the last "-" stopped. A batch's statuses then rank a failing
// read (3) over a missing file (2) over a file that would change (4).
#include "check.h"

#include <cstdio>

#include "files.h"
#include "hdralign.h"
#include "printer.h"

namespace frontend {

namespace {

// Standard input may be checked more than once: it is never closed, and each
// "-" starts from where the last one stopped, with the stream's flags clear.
// Its buffering is set once, before its first read.
Outcome OpenChecked(Run &run, bool &stdinRead) {
  const File &f = run.input;
  if (f.standard && !f.closed) std::clearerr(stdin);
  Outcome o = OpenInput(run, Asks{});
  if (Failed(o) || (f.standard && stdinRead)) return o;
  BufferInput(run);
  stdinRead = stdinRead || f.standard;
  return o;
}

}  // namespace

Outcome CheckFile(Run &run, bool &stdinRead) {
  Outcome o = OpenChecked(run, stdinRead);
  if (Failed(o)) return o;
  ProgressStart(run.input);
  AlignResult r = AlignHeaders(run.in, nullptr, SettingsFor(run.settings, true, true, 0));
  CloseInput(run);
  ProgressStop();
  if (r.fault != Fault::None) return {Line::ReadInput, r.error};
  o.headers = r.headers;
  if (r.unaligned >= 0) {
    o.failure = Line::NotAligned;
    o.offset = r.unaligned;
  }
  return o;
}

}  // namespace frontend
