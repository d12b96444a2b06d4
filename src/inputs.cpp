// The inputs of a batch or of --check: its operands, or a --files0-from
// list read whole and split at its NUL bytes.
#include "inputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "printer.h"
#include "streams.h"

namespace frontend {

namespace {

// The whole of a list, NUL-terminated once more, or nullptr with the fault.
char *ReadWhole(int fd, size_t &size, Outcome &fault) {
  size_t room = 1 << 16;
  // The spare byte past room keeps a place for the closing NUL even when the list fills the buffer
  // exactly.
  char *buf = static_cast<char *>(std::malloc(room + 1));
  size = 0;
  while (buf) {
    // Growing before the read keeps its size above zero: a read of no bytes returns 0, which would
    // pass for the end of the list.
    if (size == room) {
      char *more = static_cast<char *>(std::realloc(buf, 2 * room + 1));
      // A failed realloc leaves the old block in buf, freed below the loop.
      if (!more) break;
      buf = more, room *= 2;
    }
    ssize_t n = read(fd, buf + size, room - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fault = {Line::ReadList, errno};
      std::free(buf);
      return nullptr;
    }
    if (n == 0) {
      buf[size] = '\0';
      return buf;
    }
    size += static_cast<size_t>(n);
  }
  std::free(buf);
  fault = {Line::ReadList, ENOMEM};
  return nullptr;
}

// Splits the list at its NUL bytes; a last name without one counts too.
bool SplitNames(char *buf, size_t size, Inputs &inputs) {
  int count = 0;
  for (size_t p = 0; p < size; p++) count += buf[p] == '\0';
  // "a\0b" and "a\0b\0" both give 2.
  if (size > 0 && buf[size - 1] != '\0') count++;
  // An empty list still asks for one slot, as malloc(0) may return null and would pass for lack of
  // memory.
  inputs.names = static_cast<char **>(std::malloc(sizeof(char *) * (count ? count : 1)));
  if (!inputs.names) return false;
  inputs.count = 0;
  // Two NULs in a row yield an empty name, as counted above: "a\0\0b" gives names at 0, 2 and 3.
  for (size_t p = 0; p < size; p += std::strlen(buf + p) + 1)
    inputs.names[inputs.count++] = buf + p;
  return true;
}

}  // namespace

Inputs ReadInputs(const Options &opt, Closed closed) {
  Inputs inputs = {opt.operands, opt.count, false, nullptr, Done};
  if (!opt.list) return inputs;
  inputs.listed = true;
  // The operands are dropped before anything can fail, so that FreeInputs never frees them.
  inputs.names = nullptr;
  inputs.count = 0;
  File list = LookAtInput(opt.list, closed);
  RouteLines(OnStandardOutput(list), false);
  int fd = list.closed ? -1 : list.standard ? 0 : open(opt.list, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    if (fd > 0) close(fd);
    inputs.fault = {Line::OpenList, 0};
    return inputs;
  }
  size_t size;
  char *buf = ReadWhole(fd, size, inputs.fault);
  if (fd > 0) close(fd);
  // Kept even where the split fails, for FreeInputs to release; the names point into it, so it
  // must outlive them.
  inputs.buffer = buf;
  if (buf && !SplitNames(buf, size, inputs)) inputs.fault = {Line::ReadList, ENOMEM};
  return inputs;
}

void FreeInputs(Inputs &inputs) {
  // Without a list the names are the operands held by opt, not allocated here.
  if (!inputs.listed) return;
  std::free(inputs.buffer);
  std::free(inputs.names);
}

Run ListRun(const Options &opt) {
  Run run = {};
  run.self = opt.self;
  run.settings = opt.settings;
  run.input = {opt.list, opt.list};
  return run;
}

File NameAt(const Inputs &inputs, int n, Closed closed) {
  const char *name = inputs.names[n];
  return inputs.listed ? File{name, name} : NameInput(name, closed);
}

File LookAtName(const Inputs &inputs, int n, Closed closed) {
  const char *name = inputs.names[n];
  if (!inputs.listed) return LookAtInput(name, closed);
  File f = {name, name};
  // A failed stat is no fault here: it only leaves known false.
  f.known = stat(name, &f.st) == 0;
  return f;
}

}  // namespace frontend
