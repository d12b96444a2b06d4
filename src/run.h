// The types the front end's steps hand each other: the standard streams
// closed at the start, the two files, the run and how it ended.
#ifndef FRONTEND_RUN_H
#define FRONTEND_RUN_H

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "lines.h"

namespace frontend {

// The standard descriptors that were closed when the run started: /dev/null
// stands in for them, and must not be taken for the stream.
struct Closed {
  bool in, out;
};

// How a step ended: Line::None, or the line that says why the run stops.
struct Outcome {
  Line failure;
  int error;                    // errno, for the read and write failures
  const char *other = nullptr;  // the list, or the input that wrote the output first
  int64_t headers = 0, spaces = 0;
  int64_t offset = 0;  // NotAligned: the keyword of the first unaligned header
};

constexpr Outcome Done{Line::None, 0};

// An empty name: the list's line where it stands in a list, else the line a
// single run gives it, for the name can't be opened.
inline Outcome EmptyName(const char *list) {
  return list ? Outcome{Line::EmptyName, 0, list} : Outcome{Line::OpenInput, 0};
}

inline bool Failed(Outcome o) { return o.failure != Line::None; }

// The output is incomplete, and is removed.
inline bool Incomplete(Outcome o) {
  return o.failure == Line::ReadInput || o.failure == Line::WriteOutput;
}

// One file of the run as stat saw it before anything was opened.
struct File {
  const char *name;       // as in messages: as typed or derived, "-" for a standard stream
  const char *path;       // what is opened; nullptr for a standard stream or a name too long
  bool standard = false;  // descriptor 0 or 1, used as it is
  bool closed = false;    // a standard stream that was closed at the start
  bool known = false;     // st holds the stat result
  struct stat st = {};
};

// The progress line: drawn in place on a terminal, a line now and then
// elsewhere. There is no timer: the pass calls Show after each chunk read.
struct Progress {
  const char *self;
  bool on, terminal;
  int64_t total;  // the input's size, or -1
  double start, shown;
  int file = 0, files = 0;         // in a batch, the file at hand of how many
  int64_t bytes = 0, headers = 0;  // as last shown, for a redraw after a message
  bool open = false;               // the file at hand is open: its line may be drawn
  bool drawn = false;              // a line stands on the terminal, to be cleared
};

struct Run {
  const char *self;
  File input, output;
  std::FILE *messages, *in, *out;
  int64_t offset;           // where the output stands when the pass begins
  Progress *batchProgress;  // the batch's one progress line, or nullptr for a single run
  char *outBuffer;          // the output stream's, until it is closed
  bool newName;             // the run made the output's name: --sync syncs its directory too
  int held = -1;            // the input's size where the pass's window holds all of it, else -1
  int outDir = -1;          // the output's directory, held by a batch, where its name is no link
  Outcome removal = Done;   // CannotRemove where a partial output could not be removed
};

}  // namespace frontend

#endif
