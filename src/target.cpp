// The target directory read once, as ls reads it: a name's entry tells its
// inode and its kind, so that a name is looked at by a call of its own only
// where it may be a standard stream. A file bind-mounted on a name shows
// its mount point's inode there, and is not seen.
#include "target.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "names.h"
#include "printer.h"

namespace frontend {

namespace {

// A name's key: its hash. Two names of one hash are one to the look: a free
// name may then be taken for a taken one, which costs a call.
Key NameKey(const char *name) { return {0, static_cast<ino_t>(TextHash(name))}; }

const char *LastName(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Whether an entry may be a standard stream's file: its inode is that
// stream's on the directory's device, or it is a link, or its kind unknown.
bool MayBeStandard(const struct dirent &e, dev_t dev) {
  if (e.d_type == DT_LNK || e.d_type == DT_UNKNOWN) return true;
  const struct stat *out = StandardOutput(), *err = ProgressStandardError();
  return (out && out->st_dev == dev && out->st_ino == e.d_ino) ||
         (err && err->st_dev == dev && err->st_ino == e.d_ino);
}

// What the look saw at a first input's name: its entry is a regular file or
// a directory, or of another kind.
enum : unsigned char { Free, Regular, Other };

// Each input's name to the first input of that name, through a table that
// lives only as long as the look.
bool FirstOfEachName(const char *targetDir, const Inputs &inputs, KeyTable &byName,
                     OutputNames &names) {
  if (!Reserve(byName, static_cast<size_t>(inputs.count))) return false;
  for (int n = 0; n < inputs.count; n++) {
    names.first[n] = -1;
    if (!TargetName(targetDir, inputs.names[n], false)) continue;
    const Key key = NameKey(LastName(OutFileName));
    const int first = Get(byName, key);
    names.first[n] = first >= 0 ? first : n;
    if (first < 0) Put(byName, key, n);
  }
  return true;
}

bool ReadEntries(int dir, const KeyTable &byName, OutputNames &names) {
  const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  DIR *d = fd >= 0 && fstat(fd, &st) == 0 ? fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) close(fd);
    return false;
  }
  for (const struct dirent *e; (e = readdir(d));) {
    const int first = Get(byName, NameKey(e->d_name));
    if (first < 0) continue;
    names.word[first] = e->d_type == DT_REG || e->d_type == DT_DIR ? Regular : Other;
    struct stat at;
    if (RoutesOpen() && MayBeStandard(*e, st.st_dev) && fstatat(fd, e->d_name, &at, 0) == 0) {
      File f = {e->d_name, e->d_name};
      f.known = true;
      f.st = at;
      RouteAwayFrom(f);
    }
  }
  closedir(d);
  return true;
}

}  // namespace

bool ReadTarget(int dir, const char *targetDir, const Inputs &inputs, OutputNames &names) {
  const size_t count = inputs.count ? static_cast<size_t>(inputs.count) : 1;
  names.first = static_cast<int *>(std::malloc(sizeof(int) * count));
  names.word = static_cast<unsigned char *>(std::calloc(count, 1));
  KeyTable byName;
  const bool read = names.first && names.word &&
                    FirstOfEachName(targetDir, inputs, byName, names) &&
                    ReadEntries(dir, byName, names);
  FreeTable(byName);
  if (!read) FreeNames(names);
  return read;
}

Seen SeenAt(const OutputNames &names, int n) {
  const int first = names.first[n];
  if (first < 0) return Seen::Unknown;
  return names.word[first] == Free ? Seen::Free : Seen::Taken;
}

bool MayBeOther(const OutputNames &names, int n) {
  const int first = names.first[n];
  return first < 0 || names.word[first] == Other;
}

void Took(OutputNames &names, int n) {
  if (names.first[n] >= 0) names.word[names.first[n]] = Regular;
}

void FreeNames(OutputNames &names) {
  std::free(names.first);
  std::free(names.word);
  names = {};
}

}  // namespace frontend
