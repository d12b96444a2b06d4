// The one owner of the terminal: the message stream and standard error, the
// lines written whole through one seam, and the progress line, which every
// other line pauses and resumes.
#include "printer.h"

#include <limits.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hdralign.h"
#include "lines.h"
#include "streams.h"

namespace frontend {

namespace {

// The progress line: drawn in place on a terminal, a line now and then
// elsewhere. There is no timer: the pass reports after each chunk read.
struct Progress {
  bool on = false, terminal = false;
  int64_t total = -1;  // the input's size, or -1
  double start = 0, shown = 0;
  int file = 0, files = 0;         // in a batch, the file at hand of how many; 0 of 0 alone
  int64_t bytes = 0, headers = 0;  // as last shown, for a redraw after a line
  bool open = false;               // the file at hand is open: its line may be drawn
  bool batch = false;              // one line for a batch on workers: file is the files done
};

struct Printer {
  const char *self = "";
  bool known1 = false, known2 = false;  // st1 and st2 hold descriptor 1's and 2's
  struct stat st1 = {}, st2 = {};
  Progress progress;
} P;

// What the signal handler reads: the descriptor messages go to, and whether
// a progress line stands on the terminal, to be cleared before a line.
volatile sig_atomic_t Messages = 1;
volatile sig_atomic_t Standing = 0;
// A look put off until the first line (PutOffLook) waits: a handler's line
// goes to standard error.
volatile sig_atomic_t LookWaits = 0;
void (*Look)(void *) = nullptr;
void *LookContext = nullptr;
// A batch on workers caught SIGPIPE, by which it will die: a line that
// can't be written then says nothing of it, as one process dies at once.
volatile sig_atomic_t Piped = 0;

// A worker's records, sent to Sink; Held bytes of them are whole, which a
// signal's handler may send.
constexpr size_t Room = 64 << 10;
volatile sig_atomic_t Sink = -1;
volatile sig_atomic_t LineInput = -1;
volatile sig_atomic_t Held = 0;
char Records[Room];

double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The program's name may be as long as a path: it goes out from where it
// stands, in the same one system call, and only the figures, under 170 bytes
// at their longest, are put together here.
void Draw(int64_t bytes, int64_t headers, double now) {
  if (Sink >= 0) return;  // a worker's figures go to the batch's process
  Progress &p = P.progress;
  Standing = p.terminal;
  constexpr double MiB = 1 << 20;
  char figures[200];
  int n = std::snprintf(figures, sizeof figures, ": ");
  if (p.batch)
    n += std::snprintf(figures + n, sizeof figures - n, "%d of %d files, ", p.file, p.files);
  else if (p.files > 0)
    n += std::snprintf(figures + n, sizeof figures - n, "file %d of %d, ", p.file, p.files);
  n += std::snprintf(figures + n, sizeof figures - n, "%.1f MiB", static_cast<double>(bytes) / MiB);
  if (p.total >= 0)
    n += std::snprintf(figures + n, sizeof figures - n, " of %.1f MiB (%d%%)",
                       static_cast<double>(p.total) / MiB,
                       p.total ? static_cast<int>(100 * bytes / p.total) : 100);
  double rate = now > p.start ? static_cast<double>(bytes) / MiB / (now - p.start) : 0;
  n += std::snprintf(figures + n, sizeof figures - n, ", %.1f MiB/s, %lld headers%s", rate,
                     static_cast<long long>(headers), p.terminal ? "\033[K" : "\n");
  char cr[] = "\r";
  struct iovec parts[] = {{cr, p.terminal ? 1u : 0u},
                          {const_cast<char *>(P.self), std::strlen(P.self)},
                          {figures, static_cast<size_t>(n)}};
  // A line that can't be written is dropped. Where its SIGPIPE is caught, it
  // ends the run like any caught signal, and the output is removed.
  if (writev(2, parts, 3) < 0) return;
}

void Pause() {
  if (!Standing) return;
  Standing = 0;
  if (write(2, "\r\033[K", 4) < 0) return;
}

void Resume() {
  const Progress &p = P.progress;
  if (p.on && p.terminal && (p.open || p.batch)) Draw(p.bytes, p.headers, Now());
}

// One writev, asked again after a signal or where it wrote less: 0, or the
// errno of the write that failed.
int WritePieces(int fd, Pieces &p) {
  struct iovec *part = p.parts;
  int left = p.count;
  while (left > 0) {
    ssize_t n = writev(fd, part, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    while (left > 0 && static_cast<size_t>(n) >= part->iov_len) n -= part->iov_len, part++, left--;
    if (left > 0) part->iov_base = static_cast<char *>(part->iov_base) + n, part->iov_len -= n;
  }
  return 0;
}

// Sends a worker's bytes with every signal blocked, so that a handler's
// record never lands inside them, and none held stays counted: a handler
// must not send them again.
void SendBlocked(Pieces &p) {
  sigset_t all, old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);
  WritePieces(Sink, p);
  Held = 0;
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

void SendHeld() {
  Pieces held;
  held.parts[0] = {Records, static_cast<size_t>(Held)};
  held.count = Held > 0 ? 1 : 0;
  SendBlocked(held);
}

// Appends record r and the line's pieces to the records held, sent first
// where they would not fit; only then does Held, which a handler reads,
// count them.
void Hold(const Record &r, const Pieces *line, size_t length) {
  const size_t n = sizeof r + length;
  if (static_cast<size_t>(Held) + n > Room) SendHeld();
  char *at = Records + Held;
  std::memcpy(at, &r, sizeof r);
  at += sizeof r;
  for (int k = 0; line && k < line->count; at += line->parts[k++].iov_len)
    std::memcpy(at, line->parts[k].iov_base, line->parts[k].iov_len);
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  Held = static_cast<sig_atomic_t>(at - Records);
}

// A line as a record, held where it fits and sent at once where it can't.
void Queue(Pieces &line, To to) {
  size_t n = 0;
  for (int k = 0; k < line.count; k++) n += line.parts[k].iov_len;
  Record r = {static_cast<int32_t>(LineInput), Kind::Line, static_cast<uint16_t>(to),
              static_cast<uint32_t>(n)};
  if (sizeof r + n <= Room) return Hold(r, &line, n);
  SendHeld();
  Pieces whole;
  whole.parts[0] = {&r, sizeof r};
  for (int k = 0; k < line.count && k + 1 < Pieces::Most; k++) whole.parts[k + 1] = line.parts[k];
  whole.count = line.count + 1 < Pieces::Most ? line.count + 1 : Pieces::Most;
  SendBlocked(whole);
}

int64_t TotalOf(const File &input) {
  return input.known && S_ISREG(input.st.st_mode) ? input.st.st_size : -1;
}

}  // namespace

void StartPrinter(const char *self, Closed closed, bool progress) {
  P.self = self;
  P.known1 = !closed.out && fstat(1, &P.st1) == 0;
  Messages = P.known1 ? 1 : 2;
  P.known2 = progress && fstat(2, &P.st2) == 0;
  P.progress.on = progress;
  P.progress.terminal = progress && isatty(2) == 1;
}

bool OnStandardOutput(const File &f) { return P.known1 && SameFile(f, P.st1); }

bool OnStandardError(const File &f) { return P.known2 && SameFile(f, P.st2); }

const struct stat *StandardOutput() { return P.known1 ? &P.st1 : nullptr; }

const struct stat *ProgressStandardError() { return P.progress.on && P.known2 ? &P.st2 : nullptr; }

void RouteLines(bool stdoutTaken, bool stderrTaken) {
  if (stdoutTaken) Messages = 2;
  if (stderrTaken) P.progress.on = false;
}

void RouteAwayFrom(const File &f) { RouteLines(OnStandardOutput(f), OnStandardError(f)); }

// A message on a terminal or /dev/null spoils no file of the run: only a
// regular file, a FIFO or a block device can be one. The progress line is
// kept off a terminal that is an output too, where it would mix with the
// data.
bool RoutesOpen() {
  const mode_t m = P.st1.st_mode;
  return (Messages == 1 && (S_ISREG(m) || S_ISFIFO(m) || S_ISBLK(m))) || P.progress.on;
}

bool RoutesOpenToRegularFiles() {
  return (Messages == 1 && S_ISREG(P.st1.st_mode)) || P.progress.on;
}

void PutOffLook(void (*look)(void *), void *context) {
  if (!look && LookWaits) Messages = 2;
  Look = look;
  LookContext = context;
  LookWaits = look != nullptr;
}

// The look put off runs before the line it was put off for.
void LookNow() {
  if (!Look) return;
  void (*look)(void *) = Look;
  Look = nullptr;
  look(LookContext);
  LookWaits = 0;
}

int WriteLine(Pieces &line, To to, int status) {
  LookNow();
  if (Sink >= 0) {
    Queue(line, to);
    return status;
  }
  const int fd = to == To::Error ? 2 : Messages;
  Pause();
  const int error = WritePieces(fd, line);
  if (error && status != 1 && fd != 2 && !(error == EPIPE && Piped)) {
    Words failed = {P.self, "", "-"};
    failed.error = error;
    Pieces said;
    Assemble(Line::WriteOutput, failed, said);
    if (WritePieces(2, said) != 0) {
      // the status says the rest
    }
  }
  Resume();
  return !error || status == 1 ? status : Worse(status, 3);
}

void DyingOfPipe() { Piped = 1; }

// A parent that is gone gives EPIPE, not the SIGPIPE that would end the
// worker before its handler is through.
void SendHeldFromHandler() {
  if (Sink < 0 || Held <= 0) return;
  const size_t n = static_cast<size_t>(Held);
  Held = 0;
  if (send(Sink, Records, n, MSG_NOSIGNAL) < 0) {
    // the parent is gone
  }
}

// Pause reads and writes only the flag and calls write: safe in a handler.
// A worker's line goes after the records held (SendHeldFromHandler) as one
// record of at most PIPE_BUF bytes, which the batch's process reads whole
// even where the worker dies next. A longer one, of names near PATH_MAX,
// keeps its start and its end (the reason, or the figures), "..." between.
void WriteFromHandler(const char *text, std::size_t n) {
  if (Sink >= 0) {
    constexpr size_t Most = PIPE_BUF - sizeof(Record), Tail = 256;
    const bool cut = n > Most;
    Record r = {static_cast<int32_t>(LineInput), Kind::Line, static_cast<uint16_t>(To::Messages),
                static_cast<uint32_t>(cut ? Most : n)};
    char dots[] = "...";
    struct iovec parts[] = {{&r, sizeof r},
                            {const_cast<char *>(text), cut ? Most - 3 - Tail : n},
                            {dots, 3},
                            {const_cast<char *>(cut ? text + n - Tail : text), Tail}};
    struct msghdr m = {};
    m.msg_iov = parts;
    m.msg_iovlen = cut ? 4 : 2;
    if (sendmsg(Sink, &m, MSG_NOSIGNAL) < 0) {
      // the parent is gone
    }
    return;
  }
  Pause();
  if (write(LookWaits ? 2 : static_cast<int>(Messages), text, n) < 0) {
    // the signal's status says the rest
  }
}

void SendLines(int fd) {
  Sink = fd;
  P.progress.terminal = false;
}

void LinesFor(int input) { LineInput = input; }

void SendDone(int32_t input, int status, int64_t headers) {
  const Figures f = {P.progress.bytes, headers};
  Pieces figures;
  figures.parts[0] = {const_cast<Figures *>(&f), sizeof f};
  figures.count = 1;
  Hold({input, Kind::Done, 0, static_cast<uint32_t>(status)}, &figures, sizeof f);
  if (status) SendHeld();  // a failure's line is not lost with a worker killed later
}

void SendChunkDone(int32_t chunk) {
  Hold({chunk, Kind::ChunkDone, 0, 0}, nullptr, 0);
  SendHeld();
}

bool ProgressOn() { return P.progress.on; }

// The clock goes on over a batch, from its first file: a log gets its first
// line 10 s after that.
void ProgressFile(int file, int files, const File &input) {
  Progress &p = P.progress;
  p.file = file;
  p.files = files;
  p.total = TotalOf(input);
  // For the progress line alone: else a batch would read the clock twice a file.
  p.start = p.on ? Now() : 0;
  if (file == 1) p.shown = p.start;
  p.bytes = p.headers = 0;
  p.open = false;
}

// A file's line is drawn once it is open, the batch's first drawing with the
// first file that opens; in a log only after the interval.
void ProgressStart(const File &input) {
  Progress &p = P.progress;
  p.total = TotalOf(input);
  p.start = p.on ? Now() : 0;
  if (p.files == 0) p.shown = p.start;
  p.bytes = p.headers = 0;
  p.open = true;
  if (!Standing && p.on && p.terminal) Draw(0, 0, p.start);
}

// A terminal is redrawn about 5 times a second; a log gets a line every 10.
void ShowProgress(int64_t bytes, int64_t headers, void *) {
  Progress &p = P.progress;
  p.bytes = bytes;
  p.headers = headers;
  double now = Now();
  if (now - p.shown < (p.terminal ? 0.2 : 10)) return;
  p.shown = now;
  Draw(bytes, headers, now);
}

void ProgressStop() {
  if (P.progress.files == 0) EndProgress();
}

void EndProgress() {
  P.progress.open = P.progress.batch = false;
  Pause();
}

// The batch's clock starts with its workers; a terminal gets the line at
// once, a log its first 10 s later.
void BatchProgressStart(int files, int64_t total) {
  Progress &p = P.progress;
  if (!p.on) return;
  p.batch = true;
  p.file = 0;
  p.files = files;
  p.total = total;
  p.start = p.shown = Now();
  p.bytes = p.headers = 0;
  if (p.terminal) Draw(0, 0, p.start);
}

void BatchProgress(int done, int64_t bytes, int64_t headers) {
  Progress &p = P.progress;
  if (!p.on || !p.batch) return;
  p.file = done;
  p.bytes = bytes;
  p.headers = headers;
  const double now = Now();
  if (now - p.shown < (p.terminal ? 0.2 : 10)) return;
  p.shown = now;
  Draw(bytes, headers, now);
}

}  // namespace frontend
