// Every line the program prints but --help, --version and the progress line:
// one row each, with its text, its status and the stream it may go to, and
// the ranking that folds the statuses of many files into one.
#ifndef FRONTEND_LINES_H
#define FRONTEND_LINES_H

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace frontend {

// A run's ending, or a line it tells: the rows of the table, in its order.
enum class Line {
  None,  // done, with nothing to say
  Usage,
  UnknownOption,
  Ambiguous,  // an abbreviation of several long options
  InvalidBlockSize,
  InvalidJobs,
  AfterFiles,        // a batch option among the files
  Conflict,          // two options that exclude each other
  OperandsWithList,  // input operands beside --files0-from
  JobsAlone,         // --jobs without a batch or --check
  ListAlone,         // --files0-from without a batch or --check
  ParentsAlone,      // --parents without -t
  OpenList,          // a --files0-from list
  ReadList,
  TargetNotDir,
  EmptyName,  // an empty name in a list
  NotRegular,
  OtherLinks,  // an input to replace that has other names
  DotDot,      // --parents: an input whose path would lead out of the target
  RunInput,    // an output that is another input of the batch
  AlsoOutput,  // an output that an earlier input of the batch wrote
  OpenInput,
  OpenOutput,
  NotDirectory,   // --parents: a link or a file where an output's directory should be
  MakeDirectory,  // --parents: an output's directory that can't be made
  OutputIsInput,
  Exists,
  ReadInput,
  InputChanged,  // -i: the input changed while it was read
  WriteOutput,
  CannotRemove,     // a partial output or in-place file left behind
  NotFinished,      // an input whose worker a signal ended
  OutOfMemory,      // before the streams are chosen: nothing of the run began
  FileOutOfMemory,  // an allocation a file can't go on without
  NotAligned,       // --check: a header that would get spaces
  Told,             // -v: a file written to its output
  ToldInPlace,
  ToldAligned,  // -v: a file replaced in place that needed nothing
  ToldChecked,  // -v: a file --check found aligned
};

// What a line may name; each row's text picks its words by letter.
struct Words {
  const char *self = "", *in = "", *out = "";
  const char *subject = "";      // an option, a list, an earlier input, a file left
  const char *detail = "";       // a second option, or an ambiguous option's candidates
  int error = 0;                 // errno, told by its text
  const char *reason = nullptr;  // told in place of the error's text
  int64_t headers = 0, spaces = 0, offset = 0;
  int signal = 0;  // the one that ended a worker
};

// Puts the line together in buf as snprintf does, without its newline, and
// returns its length.
std::size_t Format(char *buf, std::size_t size, Line line, const Words &w);

// A row as the pieces of one writev, its newline the last: the row's text
// between its words, the words where they stand, and the figures put down
// in digits. Nothing is allocated, so that a line is said when memory is
// short.
struct Pieces {
  static constexpr int Most = 24;
  struct iovec parts[Most];
  int count = 0;
  char digits[3][24];
  int numbers = 0;
};
void Assemble(Line line, const Words &w, Pieces &p);

// Puts the row together and hands it to the printer, which writes it in one
// write on the message stream, or on standard error where the row says so,
// so that a signal, a crash or a reader at the other end of a pipe sees
// every line that was due. Returns its status, 0 for a line of -v, folded
// with 3 where it can't be written (WriteLine).
int PrintRow(Line line, const Words &w);

// The worse of two statuses, for a run of many files: one that misses a file
// (3, then 2) outranks "not aligned" (4), and any other status outranks 2.
int Worse(int a, int b);

}  // namespace frontend

#endif
