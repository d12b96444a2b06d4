// Opening the two files with the checks that keep the input from being
// truncated, lending them the streams a process keeps, buffered so that a
// chunk is one read, and closing the output as a write that may fail.
#include "files.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cleanup.h"
#include "hdralign.h"
#include "places.h"
#include "printer.h"
#include "report.h"
#include "streams.h"

namespace frontend {

// ---- streams

namespace {

// A small file's size: one read more is a fair part of its cost, and a
// buffer of its size a small part of the run's memory.
constexpr off_t SmallFile = 65536;

// The output stream's buffer: the best of 64 KiB to 1 MiB where headers are
// dense, and small beside a whole window, most of which is written past it.
constexpr std::size_t OutBufferSize = 262144;

// The Stream of the run that holds a kept stream.
Stream &On(void *cookie) { return **static_cast<Stream **>(cookie); }

// A regular input has ended once its reads have brought the size fstat gave
// at the open: the read that would find its end is spared. One that grew
// meanwhile is read on to its end, one that shrank to where a read finds
// it. A size of 0 is read all the same: a file of /proc has that size and
// bytes.
ssize_t ReadStream(void *cookie, char *buf, size_t n) {
  Stream &s = On(cookie);
  if (s.size > 0 && s.at == s.size) return 0;
  ssize_t got = read(s.fd, buf, n);
  if (got > 0) s.at += got;
  return got;
}

ssize_t WriteStream(void *cookie, const char *buf, size_t n) {
  const int error = WriteAll(On(cookie).fd, buf, n);
  if (error) errno = error;
  return error ? -1 : static_cast<ssize_t>(n);
}

int SeekStream(void *cookie, off64_t *at, int whence) {
  Stream &s = On(cookie);
  const off_t to = lseek(s.fd, *at, whence);
  if (to < 0) return -1;
  *at = s.at = to;
  return 0;
}

// The descriptor is the run's, closed by CloseInput or CloseOutput: the
// stream outlives it.
int CloseStream(void *) { return 0; }

// A kept stream at its first use, with its buffer of size bytes and its
// lock, which it holds to the end (see BufferInput).
bool MakeKept(Kept &k, const char *mode, std::size_t size) {
  k.buffer = static_cast<char *>(std::malloc(size));
  const cookie_io_functions_t calls = {ReadStream, WriteStream, SeekStream, CloseStream};
  k.file = k.buffer ? fopencookie(&k.on, mode, calls) : nullptr;
  if (!k.file) {
    std::free(k.buffer);
    k.buffer = nullptr;
    return false;
  }
  std::setvbuf(k.file, k.buffer, _IOFBF, size);
  flockfile(k.file);
  return true;
}

// The kept stream over s, which then holds fd and size: the input's where
// it is a regular file, else -1. It is emptied, and its flags cleared, for
// each file: a pass that stopped early leaves the rest of its last chunk in
// it, and the end of a file is sticky. nullptr where there is no memory for
// it; fd is then still open.
std::FILE *Lend(Kept &k, Stream &s, int fd, int64_t size, const char *mode, std::size_t room) {
  s = {fd, size, 0};
  if (!k.file && !MakeKept(k, mode, room)) return nullptr;
  k.on = &s;
  __fpurge(k.file);
  std::clearerr(k.file);
  return k.file;
}

}  // namespace

std::FILE *OutputStream(Run &run, int fd) {
  return Lend(run.streams->out, run.outStream, fd, -1, "wb", OutBufferSize);
}

namespace {

void FreeKept(Kept &k) {
  if (k.file) std::fclose(k.file);
  std::free(k.buffer);
}

}  // namespace

void FreeStreams(Streams &streams) {
  FreeKept(streams.in);
  FreeKept(streams.out);
}

// ---- opening

namespace {

// The stream of a small regular input reads it through a buffer that holds
// it whole and a byte more: one read brings it all, and finds that it has
// ended where it brings the size fstat gave (ReadStream). A larger input,
// or another kind, is read unbuffered, each chunk in one read straight into
// the window: the copy out of a buffer would cost a large file its speed,
// and its reads are many anyway.
std::FILE *InputStream(Run &run, int fd) {
  const struct stat &st = run.input.st;
  run.inStream = {fd, -1, 0};
  if (!S_ISREG(st.st_mode) || st.st_size > SmallFile) return fdopen(fd, "rb");
  return Lend(run.streams->in, run.inStream, fd, st.st_size, "rb", SmallFile + 1);
}

// An input that could not be opened under a batch, which asks for a regular
// file: the refusal its name's stat gives comes first, as it did when the
// name was looked at before the open (a socket, which no open opens; a file
// with other links that the user may not read).
Outcome NotOpened(const File &f, Asks asks, int error) {
  File seen = f;
  seen.known = asks.regular && error != ENOMEM && stat(f.path, &seen.st) == 0;
  Outcome o = seen.known ? Refusal(seen, File{}, asks) : Done;
  return Failed(o) ? o : OrOutOfMemory(error, {Line::OpenInput, 0});
}

}  // namespace

// A standard input that was closed is no empty input: it can't be opened.
// What was opened is looked at again, since the path may have changed since
// the look before. A batch asks for a regular file: its input is opened
// without waiting for a FIFO's writer or taking a terminal, and is refused
// by the fstat of what was opened, so that its name is walked once.
Outcome OpenInput(Run &run, Asks asks) {
  File &f = run.input;
  run.in = nullptr;
  if (asks.regular && f.standard) return Refusal(f, File{}, asks);
  if (f.closed) return {Line::OpenInput, 0};
  const int flags = O_RDONLY | O_CLOEXEC | (asks.regular ? O_NONBLOCK | O_NOCTTY : 0);
  const int fd = f.standard ? 0 : open(f.path, flags);
  if (fd < 0) return NotOpened(f, asks, errno);
  asks.opened = true;
  f.known = fstat(fd, &f.st) == 0;
  // A batch's input read before the look at the inputs, which waits for the
  // first line (PutOffLook), is looked at here: -i puts another file under
  // its name before that look.
  if (f.known && asks.regular && RoutesOpenToRegularFiles()) RouteAwayFrom(f);
  Outcome o = f.known ? Refusal(f, File{}, asks) : Outcome{Line::OpenInput, 0};
  if (!Failed(o) && f.standard) run.in = stdin;
  if (!Failed(o) && !f.standard && !(run.in = InputStream(run, fd)))
    o = OrOutOfMemory(errno, {Line::OpenInput, 0});
  if (Failed(o) && !f.standard) close(fd);
  return o;
}

void CloseInput(Run &run) {
  if (run.in == run.streams->in.file)
    close(run.inStream.fd);
  else if (!run.input.standard)
    std::fclose(run.in);
}

namespace {

// Where the pass begins counting: a regular file or device on descriptor 1
// may already hold data, and the blocks are those of the whole file.
int64_t StartOffset(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) return 0;
  if (S_ISREG(st.st_mode) && (fcntl(fd, F_GETFL) & O_APPEND)) return st.st_size;
  off_t at = lseek(fd, 0, SEEK_CUR);
  return at < 0 ? 0 : at;
}

// The output as opened, beside the input as opened: a link to the input made
// since the look before is refused like the input's own name.
Outcome LookAtOpened(const Run &run, int fd, File &opened) {
  opened.known = fstat(fd, &opened.st) == 0;
  return opened.known ? Refusal(run.input, opened, Asks{true}) : Outcome{Line::OpenOutput, 0};
}

// A regular or new output is opened in its place, which is recorded for
// removal: without a place it is never opened. A new one is opened with
// O_EXCL, so that the run knows it made the file and removes it again where
// a later step of the opening fails; a name that appeared meanwhile is then
// opened as it is, but where the output is replaced whole (EEXIST). Any
// other kind is opened by its path, as the system resolves it
// (/dev/stdout).
int OpenPlace(const File &out, const Place &place, bool excl, bool replace, bool &created) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  created = false;
  if (out.known && !S_ISREG(out.st.st_mode))
    return open(out.path, flags | (excl ? O_EXCL : 0), 0666);
  if (place.error) return -1;
  int fd = -1;
  if (excl || !out.known) {
    fd = openat(place.dir, place.name, flags | O_EXCL, 0666);
    created = fd >= 0;
    if (fd >= 0 || errno != EEXIST || excl || replace) return fd;
  }
  return openat(place.dir, place.name, flags, 0666);
}

// The file that is to take the name at run.place once whole (PutOverOutput,
// which gets that place as Run::over): a hidden file beside it, with mode
// as the umask leaves it, or exactly mode, and its stream.
Outcome HiddenOutput(Run &run, mode_t mode, bool exact) {
  run.over = run.place;
  run.place = Place{};
  int fd;
  struct stat st;
  Outcome o = CreateHiddenOutput(run, run.over, fd, st, mode);
  if (Failed(o)) return o;
  if ((exact && (st.st_mode & 0777) != mode && fchmod(fd, mode) != 0) ||
      !(run.out = OutputStream(run, fd))) {
    const int error = errno;
    close(fd);
    run.removal = RemovePartialOutput(run.place);
    return OrOutOfMemory(error, {Line::OpenOutput, 0});
  }
  run.output.st = st;
  run.output.known = true;
  return Done;
}

// Under -t an existing output is replaced whole: the new file is written
// under a hidden name beside it and takes the name once whole, so that
// another run writing the same name at the same moment, or a reader, never
// finds a mix of two outputs. It takes the old file's permission bits and
// nothing else: its owner and group are the process's, so it is made with
// those bits at once. An output this process could not write is refused,
// as its open would be.
Outcome OpenReplacement(Run &run) {
  if (run.place.error || faccessat(run.place.dir, run.place.name, W_OK, AT_EACCESS) != 0)
    return {Line::OpenOutput, 0};
  return HiddenOutput(run, run.output.st.st_mode & 0777, true);
}

// The file systems and kernels that can't make a file with no name: their
// new files take hidden names.
bool CannotMakeUnnamed(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// A new file with no name in the place's directory, with the mode a new
// file gets, to be linked in whole at the end (LinkOutput): a reader never
// finds it half-written, and a signal leaves nothing to remove, so no
// signal waits. The record knows it as done, by the name it will take: a
// signal once it is linked writes its held line. False where it can't be
// made: the caller makes a hidden file instead, which gives the line.
bool OpenUnnamed(Run &run, Outcome &o) {
  const int fd = openat(run.place.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    run.hiddenOnly = CannotMakeUnnamed(errno);
    return false;
  }
  struct stat st;
  o = fstat(fd, &st) == 0 && (run.out = OutputStream(run, fd))
          ? Done
          : OrOutOfMemory(errno, {Line::OpenOutput, 0});
  if (Failed(o)) {
    close(fd);
    return true;
  }
  Arm(run.place, st, run.self);
  Finished();
  run.unnamed = true;
  run.output.st = st;
  run.output.known = true;
  return true;
}

// A name that was free at the look gets a new file with no name, or one
// under a hidden name, with the mode a new file gets; the file takes the
// name only where it is still free: a reader never finds a half-written
// output there, and no signal need wait, for no name the user gave is
// made before the file is whole.
Outcome OpenFresh(Run &run) {
  if (run.place.error) return OrOutOfMemory(run.place.error, {Line::OpenOutput, 0});
  Outcome o = Done;
  if (!run.hiddenOnly && OpenUnnamed(run, o)) return o;
  return HiddenOutput(run, 0666, false);
}

// Opens the output as "wb" would, but truncates only after making sure that
// it is not the input: "wb" itself would empty the input before its first
// read. With noClobber, O_EXCL makes the test for an existing file and the
// creation one step, and the last name is not followed, as O_EXCL does not.
// A signal between the open and Arm would leave the file behind, so the
// signals wait; not for a FIFO, whose open waits for a reader. The run keeps
// the output's place, for the removal, the directory's sync and the record
// of the file to remove, which holds its directory by number.
Outcome OpenFile(Run &run, bool noClobber) {
  const File &out = run.output;
  bool fifo = out.known && S_ISFIFO(out.st.st_mode);
  bool excl = noClobber && !(fifo || (out.known && S_ISCHR(out.st.st_mode)));
  run.place =
      run.outDir >= 0 ? PlaceIn(run.outDir, out.path) : FindPlace(out.path, !excl, run.linkFrom);
  if (run.place.error == ENOMEM) return {Line::FileOutOfMemory, 0};
  const bool replace = run.replace && !excl;
  if (run.fresh) return OpenFresh(run);
  if (replace && out.known && S_ISREG(out.st.st_mode)) return OpenReplacement(run);
  const Place &place = run.place;
  if (!fifo) BlockSignals(SIG_BLOCK);
  bool created;
  int fd = OpenPlace(out, place, excl, replace, created);
  const bool appeared = fd < 0 && errno == EEXIST;
  File opened = out;
  Outcome result = fd >= 0                   ? LookAtOpened(run, fd, opened)
                   : excl && errno == EEXIST ? Outcome{Line::Exists, 0}
                                             : Outcome{Line::OpenOutput, 0};
  // A file it made and can't look at is the run's all the same: O_EXCL
  // made it, with the signals blocked.
  if (created && fd >= 0 && !opened.known) {
    unlinkat(place.dir, place.name, 0);
    created = false;
  }
  if (created && fd >= 0) Arm(place, opened.st, run.self);
  const bool regular = S_ISREG(opened.st.st_mode);
  if (!Failed(result) && regular && !created && ftruncate(fd, 0) != 0)
    result = {Line::OpenOutput, 0};
  if (!Failed(result) && !(run.out = OutputStream(run, fd)))
    result = OrOutOfMemory(errno, {Line::OpenOutput, 0});
  if (!Failed(result) && regular && !fifo && !created) Arm(place, opened.st, run.self);
  run.newName = !Failed(result) && created;
  if (!Failed(result)) run.output.st = opened.st, run.output.known = true;
  if (Failed(result) && fd >= 0) close(fd);
  if (Failed(result) && created) run.removal = RemovePartialOutput(place);
  if (!fifo) BlockSignals(SIG_UNBLOCK);
  struct stat now;
  if (replace && appeared && !place.error &&
      fstatat(place.dir, place.name, &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode)) {
    run.output.st = now;  // another writer made the name a moment ago
    run.output.known = true;
    return OpenReplacement(run);
  }
  return result;
}

}  // namespace

// Recorded for removal by its name before it is made, then created
// exclusively: the run chose the name, so a file under it is the run's, and
// a signal between the create and the record finds the name recorded
// already; the signals need not wait. The record learns the file's identity
// once it is open. A name taken meanwhile, which only another run's random
// pick could take, is passed over for the next. The run keeps the place.
Outcome CreateHiddenOutput(Run &run, const Place &beside, int &fd, struct stat &st, mode_t mode) {
  fd = -1;
  int error = EEXIST;
  for (int tries = 0; tries < 1000 && error == EEXIST; tries++) {
    run.place = HiddenBeside(beside);
    if (run.place.error) return OrOutOfMemory(run.place.error, {Line::OpenOutput, 0});
    ArmName(run.place, run.self);
    fd = openat(run.place.dir, run.place.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) break;
    error = errno;
    Disarm();
    FreePlace(run.place);
  }
  if (fd < 0) return {Line::OpenOutput, 0};
  if (fstat(fd, &st) != 0) {
    unlinkat(run.place.dir, run.place.name, 0);
    Disarm();
    close(fd);
    return {Line::OpenOutput, 0};
  }
  Identify(st);
  return Done;
}

Outcome OpenOutput(Run &run) {
  if (run.output.standard) {
    if (run.output.closed) return {Line::OpenOutput, 0};
    run.out = stdout;
    run.outStream.fd = 1;
    run.offset = StartOffset(1);
    return Done;
  }
  if (!run.output.path) return {Line::OpenOutput, 0};
  return OpenFile(run, run.settings.noClobber);
}

namespace {

// The rename, which a fresh name's file makes only where the name is still
// free. A file system that can't rename so links the name and unlinks the
// hidden one, the signals waiting between: a signal must find the file
// under one name, else it would remove the hidden name and leave the file
// without its line.
int TakeName(const Run &run) {
  const Place &from = run.place, &to = run.over;
  if (!run.fresh) return renameat(from.dir, from.name, to.dir, to.name);
  if (renameat2(from.dir, from.name, to.dir, to.name, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  BlockSignals(SIG_BLOCK);
  int r = linkat(from.dir, from.name, to.dir, to.name, 0);
  if (r == 0) unlinkat(from.dir, from.name, 0);
  const int error = errno;
  BlockSignals(SIG_UNBLOCK);
  errno = error;
  return r;
}

}  // namespace

// The new file takes the old output's name once it is whole and closed; a
// rename refused with EPERM (a sticky directory the old file is not this
// user's in) is an output the run could not open. The old output stays
// where the rename fails.
Outcome PutOverOutput(Run &run) {
  if (TakeName(run) != 0) {
    run.taken = run.fresh && errno == EEXIST;
    Outcome o = errno == EPERM ? Outcome{Line::OpenOutput, 0} : Outcome{Line::WriteOutput, errno};
    run.removal = RemovePartialOutput(run.place);
    return o;
  }
  const int error = run.settings.sync ? SyncDirectory(run.over) : 0;
  if (error) Disarm();  // the file stays, its line held no more
  return error ? Outcome{Line::WriteOutput, error} : Done;
}

// An input whose output can't be opened is closed again: a batch goes on.
Outcome OpenFiles(Run &run) {
  Outcome o = OpenInput(run, Asks{});
  if (Failed(o)) return o;
  BufferInput(run);
  o = OpenOutput(run);
  if (Failed(o)) CloseInput(run);
  return o;
}

// The streams' default buffers cost system calls: the output's 4 KiB one
// turns every 4 KiB into a write, many times the writes of a copy in 1 MiB
// blocks where headers are dense, and the input's splits each chunk into
// three reads. An unbuffered input reads each chunk in one read straight into
// the window. setvbuf takes a size only with a buffer of the caller's. Each
// stream call takes the stream's lock, which costs several percent where
// headers are dense; holding both locks for the whole run, as flockfile
// lets one thread do, makes those calls cheap. Called once for each stream
// made for a file, before it is used; a kept stream has its buffer and its
// lock from its making (MakeKept).
void BufferInput(Run &run) {
  if (run.in == run.streams->in.file) return;
  std::setvbuf(run.in, nullptr, _IONBF, 0);
  flockfile(run.in);
}

namespace {

// Standard output's buffer, to be freed once it is closed; the kept output
// stream has its own. nullptr for that one.
char *BufferOutput(const Run &run) {
  if (run.out == run.streams->out.file) return nullptr;
  char *buffer = static_cast<char *>(std::malloc(OutBufferSize));
  if (buffer) std::setvbuf(run.out, buffer, _IOFBF, OutBufferSize);
  flockfile(run.out);
  return buffer;
}

// ---- closing

// A full disk or a failing device often shows only when the last buffer is
// written at close, so the close is checked like every write. The kept
// stream stays, flushed: a failed flush, too, leaves nothing in it that a
// later flush of every stream, at a fork or at the exit, could write.
int CloseOutput(Run &run) {
  std::FILE *out = run.out;
  const bool bad = std::ferror(out);
  if (out != run.streams->out.file) {
    if (std::fclose(out) != 0) return errno;
    return bad ? EIO : 0;
  }
  int error = std::fflush(out) == 0 ? 0 : errno;
  if (close(run.outStream.fd) != 0 && !error) error = errno;
  return error ? error : bad ? EIO : 0;
}

}  // namespace

namespace {

// A pipe, a terminal or a character device can't be synced: EINVAL.
int SyncOutput(const Run &run) {
  if (std::fflush(run.out) != 0) return errno;
  if (fsync(run.outStream.fd) != 0 && errno != EINVAL) return errno;
  return run.newName ? SyncDirectory(run.place) : 0;
}

// A kernel that links a file by its descriptor only for a privileged
// process (ENOENT) links it by its name under /proc.
int LinkDescriptor(int fd, const Place &to) {
  if (linkat(fd, "", to.dir, to.name, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT) return errno;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, path, to.dir, to.name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// A file with no name takes its name once its bytes are written, and before
// its close, which would free it; the name is on the disk once its
// directory is. Where the name was taken meanwhile (EEXIST), or the kernel
// links no such file, the file is freed unnamed and the input done again.
int LinkOutput(Run &run) {
  if (std::fflush(run.out) != 0) return errno;
  int error = LinkDescriptor(run.outStream.fd, run.place);
  run.taken = error == EEXIST || error == ENOENT;
  if (error == ENOENT) run.hiddenOnly = true;
  if (!error && run.settings.sync) error = SyncDirectory(run.place);
  if (error) Disarm();  // not linked, or left by a failed sync: its line held no more
  return error;
}

// A new output is done once its close succeeds, where it stands: the signals
// wait for the close, so that one that comes meanwhile finds the file done,
// not removed, and writes its held line. One with no name is done once
// linked. A close that fails after the link unlinks it again.
Outcome Finish(Run &run, AlignResult r) {
  CloseInput(run);
  int syncError = r.fault == Fault::None && run.settings.sync ? SyncOutput(run) : 0;
  if (r.fault == Fault::None && !syncError && run.unnamed) syncError = LinkOutput(run);
  const bool finishes = r.fault == Fault::None && !syncError && run.newName;
  if (finishes) BlockSignals(SIG_BLOCK);
  int closeError = CloseOutput(run);
  if (finishes && !closeError) Finished();
  if (finishes) BlockSignals(SIG_UNBLOCK);
  if (closeError && run.unnamed) Unfinished();
  std::free(run.outBuffer);
  if (r.fault == Fault::Read) return {Line::ReadInput, r.error};
  if (r.fault == Fault::Write) return {Line::WriteOutput, r.error};
  if (syncError || closeError) return {Line::WriteOutput, syncError ? syncError : closeError};
  Outcome done = Done;
  done.headers = r.headers;
  done.spaces = r.spaces;
  return done;
}

}  // namespace

PassSettings SettingsFor(const Settings &settings, bool checkOnly, bool progress, int64_t offset) {
  PassSettings s;
  s.offset = offset;
  s.blockSize = settings.blockSize;
  s.checkOnly = checkOnly;
  if (progress && ProgressOn()) s.progress = ShowProgress;
  return s;
}

Outcome AlignAndClose(Run &run) {
  run.outBuffer = BufferOutput(run);
  ProgressStart(run.input);
  PassSettings s = SettingsFor(run.settings, false, true, run.offset);
  s.outBuffer = OutBufferSize;
  s.outFd = run.outStream.fd;
  AlignResult r =
      run.held >= 0 ? AlignHeld(run.held, run.out, s) : AlignHeaders(run.in, run.out, s);
  Outcome done = Done;
  done.headers = r.headers;
  done.spaces = r.spaces;
  if (r.fault == Fault::None) HoldDone(run, done, run.over.name ? run.over : run.place);
  Outcome o = Finish(run, r);
  ProgressStop();
  return o;
}

}  // namespace frontend
