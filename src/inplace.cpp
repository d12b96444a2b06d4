// Replacing an input by its aligned bytes: a new file beside it, renamed
// over it once whole, so that its path always names a whole file.
#include "inplace.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cleanup.h"
#include "files.h"
#include "hdralign.h"

namespace frontend {

namespace {

// Whether any header needs spaces: the pass in check mode, which stops at the
// first one, usually near the start. The input is then read again from its
// first byte.
Outcome NeedsSpaces(Run &run, const Options &opt, bool &needs) {
  AlignResult r = AlignHeaders(run.in, nullptr, SettingsFor(opt, true, nullptr, 0));
  if (r.fault != Fault::None) return {Line::ReadInput, r.error};
  needs = r.unaligned >= 0;
  Outcome o = Done;
  o.headers = r.headers;
  if (needs && std::fseek(run.in, 0, SEEK_SET) != 0) return {Line::ReadInput, errno};
  return o;
}

// The new file beside the original, hidden, named for what it is: a stray
// one left by a power cut says where it came from. A long base name is cut
// so that the name stays within NAME_MAX.
char *NewFileName(const char *original) {
  const char *slash = std::strrchr(original, '/');
  size_t dir = slash ? static_cast<size_t>(slash - original) + 1 : 0;
  size_t base = std::strlen(original) - dir;
  const char suffix[] = ".hdralign-XXXXXX";
  size_t room = NAME_MAX - 1 - (sizeof suffix - 1);
  if (base > room) base = room;
  char *name = static_cast<char *>(std::malloc(dir + 1 + base + sizeof suffix));
  if (!name) return nullptr;
  std::memcpy(name, original, dir);
  name[dir] = '.';
  std::memcpy(name + dir + 1, original + dir, base);
  std::memcpy(name + dir + 1 + base, suffix, sizeof suffix);
  return name;
}

// The owner and group first, where this process may set them, then the
// permission bits: a change of owner clears set-user-ID.
bool TakeOwnerAndMode(int fd, const struct stat &st) {
  if (fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) return false;
  return fchmod(fd, st.st_mode & 07777) == 0;
}

// Created exclusively and recorded for removal with the signals blocked, so
// that no signal leaves it behind.
Outcome CreateNewFile(Run &run, const char *name) {
  BlockSignals(SIG_BLOCK);
  int fd = mkostemp(const_cast<char *>(name), O_CLOEXEC);
  struct stat st;
  Outcome o = Done;
  if (fd < 0 || fstat(fd, &st) != 0)
    o = {Line::OpenOutput, 0};
  else
    Arm(name, st);
  BlockSignals(SIG_UNBLOCK);
  if (Failed(o)) {
    if (fd >= 0) close(fd);
    return o;
  }
  if (!TakeOwnerAndMode(fd, run.input.st) || !(run.out = fdopen(fd, "wb"))) {
    o = {Line::WriteOutput, errno};
    close(fd);
    RemovePartialOutput();
  }
  return o;
}

// Once the new file is whole and closed it takes the original's place; the
// record for removal ends with the rename, while no signal can come between.
Outcome PutInPlace(const char *name, const char *original, bool sync) {
  BlockSignals(SIG_BLOCK);
  int error = rename(name, original) == 0 ? 0 : errno;
  if (error)
    RemovePartialOutput();
  else
    Disarm();
  BlockSignals(SIG_UNBLOCK);
  if (error) return {Line::WriteOutput, error};
  // The new file is the only copy now: nothing is removed, even if this fails.
  if (sync && (error = SyncDirectory(original)) != 0) return {Line::WriteOutput, error};
  return Done;
}

}  // namespace

Outcome ReplaceInPlace(Run &run, const Options &opt) {
  run.output = {run.input.name, run.input.path};
  Asks asks;
  asks.regular = asks.oneLink = true;
  Outcome o = OpenInput(run.input, run.in, asks);
  if (Failed(o)) return o;
  BufferInput(run.in);
  bool needs = false;
  o = NeedsSpaces(run, opt, needs);
  if (Failed(o) || !needs) {
    std::fclose(run.in);
    return o;
  }
  // The original itself, where the path is a symbolic link: the link stays.
  char *original = realpath(run.input.path, nullptr);
  char *name = original ? NewFileName(original) : nullptr;
  o = name ? CreateNewFile(run, name) : Outcome{Line::OpenOutput, 0};
  if (!Failed(o)) {
    o = AlignAndClose(run, opt);
    if (Incomplete(o)) RemovePartialOutput();
  } else {
    std::fclose(run.in);
  }
  if (!Failed(o)) {
    Outcome placed = PutInPlace(name, original, opt.sync);
    if (Failed(placed)) o = placed;
  }
  std::free(name);
  std::free(original);
  return o;
}

}  // namespace frontend
