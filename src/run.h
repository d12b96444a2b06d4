// The types the front end's steps hand each other: the standard streams
// closed at the start, the two files, the run and how it ended.
#ifndef FRONTEND_RUN_H
#define FRONTEND_RUN_H

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "hdralign.h"
#include "lines.h"
#include "places.h"

namespace frontend {

// The standard descriptors that were closed when the run started: /dev/null
// stands in for them, and must not be taken for the stream.
struct Closed {
  bool in, out;
};

// How a step ended: Line::None, or the line that says why the run stops.
struct Outcome {
  Line failure;
  int error;                      // errno, for the read and write failures
  const char *subject = nullptr;  // the list, the input that wrote the output first, a file left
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

// A step that failed for want of memory ends its file with the line that
// says so, whatever it would have said else.
inline Outcome OrOutOfMemory(int error, Outcome o) {
  return error == ENOMEM ? Outcome{Line::FileOutOfMemory, 0} : o;
}

// The output is incomplete, and is removed.
inline bool Incomplete(Outcome o) {
  return o.failure == Line::ReadInput || o.failure == Line::WriteOutput;
}

// What the command line asks of every file's run: the few values its steps
// use, handed to each run at its start. The rest of the options stays with
// the front end.
struct Settings {
  int blockSize = AlignSize;
  bool noClobber = false, sync = false, verbose = false;
  bool check = false, inPlace = false;
};

// One file of the run as stat saw it before anything was opened.
struct File {
  const char *name;       // as in messages: as typed or derived, "-" for a standard stream
  const char *path;       // what is opened; nullptr for a standard stream or a name too long
  bool standard = false;  // descriptor 0 or 1, used as it is
  bool closed = false;    // a standard stream that was closed at the start
  bool known = false;     // st holds the stat result
  struct stat st = {};
};

// A named file's descriptor, which its stream reads and writes: for an
// input that is a regular file, the size fstat gave and the bytes read.
struct Stream {
  int fd = -1;
  int64_t size = -1, at = 0;
};

// A stream over named files that a process's runs take in turn, made with
// its buffer at the first file that needs it and kept to the last: to make
// and free two streams a file was a fair part of a small file's cost. The
// run that holds it points it at its own Stream (on).
struct Kept {
  std::FILE *file = nullptr;
  Stream *on = nullptr;
  char *buffer = nullptr;
};

// The two a process keeps: the small regular inputs', and the outputs'.
struct Streams {
  Kept in, out;
};

// One file's run, and all it holds: its files, their streams and the
// output's place. A single run's output path is OutFileName; a batch's is
// the run's own copy, for the next input's derivation overwrites
// OutFileName.
struct Run {
  const char *self;
  Settings settings;
  File input, output;
  std::FILE *in, *out;
  Stream inStream, outStream;  // what in and out stand on, where the run opened them
  Streams *streams = nullptr;  // lent by the batch or the single run, for its files
  int64_t offset;              // where the output stands when the pass begins
  char *outBuffer = nullptr;   // standard output's stream's, until it is closed
  bool newName;                // the run made the output's name: --sync syncs its directory too
  int held = -1;               // the input's size where the pass's window holds all of it, else -1
  int outDir = -1;             // the output's directory, held by a batch, where its name is no link
  int linkFrom = AT_FDCWD;     // --parents: the output's directory, held, where its name is a link
  Place place;                 // the output's, or a new file's: closed only once disarmed
  bool replace = false;        // -t: an existing output is replaced whole
  bool fresh = false;       // -t: the name was free at the look: a new file takes it, not replacing
  bool taken = false;       // -t: the fresh name was taken since the look: the file is done again
  bool unnamed = false;     // -t: the new file has no name until it is linked in whole
  bool hiddenOnly = false;  // -t: new files take hidden names: none can be made or linked unnamed
  Place over;  // the file whose name the new file takes: -i's original, -t's old output
  char *outName = nullptr;  // a batch's output path, the run's own
  Outcome removal = Done;   // CannotRemove where a partial output could not be removed
};

}  // namespace frontend

#endif
