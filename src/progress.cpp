// The progress line on standard error, drawn as the pass reports after each
// chunk read, and kept over the files of a batch.
#include "progress.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "streams.h"

namespace frontend {

namespace {

double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The program's name may be as long as a path: it goes out from where it
// stands, in the same one system call, and only the figures, under 170 bytes
// at their longest, are put together here.
void Draw(Progress &p, int64_t bytes, int64_t headers, double now) {
  p.drawn = p.terminal;
  constexpr double MiB = 1 << 20;
  char figures[200];
  int n = std::snprintf(figures, sizeof figures, ": ");
  if (p.files > 0)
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
                          {const_cast<char *>(p.self), std::strlen(p.self)},
                          {figures, static_cast<size_t>(n)}};
  // A line that can't be written is dropped. Where its SIGPIPE is caught, it
  // ends the run like any caught signal, and the output is removed.
  if (writev(2, parts, 3) < 0) return;
}

}  // namespace

// A terminal is redrawn about 5 times a second; a log gets a line every 10.
void ShowProgress(int64_t bytes, int64_t headers, void *context) {
  auto &p = *static_cast<Progress *>(context);
  p.bytes = bytes;
  p.headers = headers;
  double now = Now();
  if (now - p.shown < (p.terminal ? 0.2 : 10)) return;
  p.shown = now;
  Draw(p, bytes, headers, now);
}

bool IsStandardError(const File &f) {
  struct stat st2;
  return fstat(2, &st2) == 0 && SameFile(f, st2);
}

// On the clock of a single run: drawn at once on a terminal, in a log only
// after the interval.
Progress BatchProgress(const Options &opt, bool quiet) {
  Progress p = {opt.self, opt.progress && !quiet, isatty(2) == 1, -1, Now(), 0};
  p.shown = p.start;
  return p;
}

// The clock goes on. A file's line is drawn once it is open, the batch's
// first drawing with the first file that opens.
void NextFile(Progress &p, const File &input, bool open) {
  p.total = input.known && S_ISREG(input.st.st_mode) ? input.st.st_size : -1;
  p.start = Now();
  p.bytes = p.headers = 0;
  p.open = open;
  if (open && !p.drawn && p.on && p.terminal) Draw(p, 0, 0, p.start);
}

// A single run's line: the batch's for one file, with no "file N of M".
Progress StartProgress(const Options &opt, const File &input, bool quiet) {
  Progress p = BatchProgress(opt, quiet);
  NextFile(p, input, true);
  return p;
}

void PauseProgress(Progress *p) {
  if (!p || !p->drawn) return;
  p->drawn = false;
  if (write(2, "\r\033[K", 4) < 0) return;
}

void ResumeProgress(Progress *p) {
  if (p && p->on && p->terminal && p->open) Draw(*p, p->bytes, p->headers, Now());
}

}  // namespace frontend
