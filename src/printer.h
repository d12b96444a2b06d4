// The one owner of the terminal: where the run's lines go, every line on its
// way out, and the progress line on standard error beside them.
#ifndef FRONTEND_PRINTER_H
#define FRONTEND_PRINTER_H

#include <cstddef>
#include <cstdint>

#include "lines.h"
#include "run.h"

namespace frontend {

// Where a row of the table may go: the run's message stream, or standard
// error alone.
enum class To { Messages, Error };

// Looks at the standard descriptors once for the whole run: messages start
// on standard output, or on standard error where standard output was closed;
// the progress line is wanted or not.
void StartPrinter(const char *self, Closed closed, bool progress);

// Whether f is the file open on standard output, or on standard error where
// a progress line is wanted, as the printer saw them at the start.
bool OnStandardOutput(const File &f);
bool OnStandardError(const File &f);
// Descriptor 1's stat at the start, or nullptr where it has none.
const struct stat *StandardOutput();
// Standard error as the printer saw it, where the progress line is on.
const struct stat *ProgressStandardError();

// The one choice of where lines go, called with what is known at each point:
// the arguments, the list, then every input and output before the first
// input's line. Where standard output carries data or is a file of the run,
// messages go to standard error from then on, never back; where standard
// error is a file of the run, the progress line is off for the rest of it.
void RouteLines(bool stdoutTaken, bool stderrTaken);
// The same for a file of the run looked at: the lines keep out of it.
void RouteAwayFrom(const File &f);

// Puts off a look that may move the lines (RouteLines) until a line is to
// be written: a run whose files all go well writes none, and is spared it.
// The look runs once, before that line; a null look drops the one put off,
// and the messages go to standard error from then on, as they do from a
// signal's handler while the look waits: it cannot look.
void PutOffLook(void (*look)(void *), void *context);

// Whether a file looked at later could still move a line: the messages are
// on standard output, a regular file, a FIFO or a block device, or the
// progress line is on.
bool RoutesOpen();
// The same where the files looked at can only be regular files: the messages
// are on a regular file, or the progress line is on.
bool RoutesOpenToRegularFiles();

// The seam every line passes through, its n bytes put together with their
// newline: the progress line paused, the line written whole in one write,
// the progress line resumed. Returns status, the worse of it and 3 where the
// line can't be written, which standard error then says unless it is what
// failed; an option error's keeps its 1.
int WriteLine(Pieces &line, To to, int status);

// A worker of a batch on several processes sends its lines to the batch's
// process, which writes them in input order: each as a record, a header and
// then a line's bytes, its newline with them. A worker holds its records
// until the end of a chunk of inputs, or until they fill its room, and sends
// them with the signals blocked, so that a signal's handler, which sends
// what is held and its own line, never splits one.
enum class Kind : uint16_t { Line, Done, ChunkDone };
struct Record {
  int32_t input;  // the input the record is of, or the chunk done
  Kind kind;
  uint16_t to;     // a line's To
  uint32_t value;  // a line's length, or the input's status
};
// What follows an input's Done: the bytes it read and the headers it had,
// for the batch's progress line.
struct Figures {
  int64_t bytes, headers;
};
// From now on every line is a record on fd, of the input set by LinesFor;
// WriteLine then returns the status it was given. The progress line is not
// drawn, only counted for Done.
void SendLines(int fd);
void LinesFor(int input);
// An input done, with its status and headers, which sends every record
// held where the status is not 0; the end of a chunk, which sends them all.
void SendDone(int32_t input, int status, int64_t headers);
void SendChunkDone(int32_t chunk);

// A worker's signal handler sends the records held first: the lines of the
// inputs it finished. Async-signal-safe.
void SendHeldFromHandler();
// A batch on workers that caught SIGPIPE writes no line of a write it
// breaks. Async-signal-safe.
void DyingOfPipe();

// The signal handler's one way out: clears a progress line that stands, then
// writes the n bytes at text to the message stream in one write.
// Async-signal-safe.
void WriteFromHandler(const char *text, std::size_t n);

// The progress line, one for the whole run and on one clock. A batch moves
// it to each file (ProgressFile), before the file is opened; a file's
// figures start once it is open (ProgressStart) and are drawn as the pass
// reports (ShowProgress). ProgressStop clears the line of a single run; a
// batch's stands until EndProgress.
bool ProgressOn();
void ProgressFile(int file, int files, const File &input);
void ProgressStart(const File &input);
void ShowProgress(int64_t bytes, int64_t headers, void *context);
void ProgressStop();
// A batch on workers has one line for all its files, drawn by the batch's
// process alone: files done of files, the bytes of the inputs done of total
// (-1 where a size is unknown), their headers.
void BatchProgressStart(int files, int64_t total);
void BatchProgress(int done, int64_t bytes, int64_t headers);
void EndProgress();

}  // namespace frontend

#endif
