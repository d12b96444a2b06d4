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

}  // namespace

bool ReadTarget(int dir, const char *targetDir, const Inputs &inputs, KeyTable &names) {
  for (int n = 0; n < inputs.count; n++)
    if (TargetName(targetDir, inputs.names[n], false) &&
        !Put(names, NameKey(LastName(OutFileName)), 0))
      return false;
  const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  DIR *d = fd >= 0 && fstat(fd, &st) == 0 ? fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) close(fd);
    return false;
  }
  for (const struct dirent *e; (e = readdir(d));) {
    const Key key = NameKey(e->d_name);
    if (Get(names, key) < 0) continue;
    Put(names, key, e->d_type == DT_REG || e->d_type == DT_DIR ? 1 : 2);
    struct stat at;
    if (RoutesOpen() && MayBeStandard(*e, st.st_dev) && fstatat(fd, e->d_name, &at, 0) == 0) {
      File f = {e->d_name, e->d_name};
      f.known = true;
      f.st = at;
      RouteLines(OnStandardOutput(f), OnStandardError(f));
    }
  }
  closedir(d);
  return true;
}

Seen SeenAt(const KeyTable &names, const char *path) {
  const int seen = Get(names, NameKey(LastName(path)));
  return seen == 0 ? Seen::Free : seen == 1 || seen == 2 ? Seen::Taken : Seen::Unknown;
}

bool MayBeOther(const KeyTable &names, const char *path) {
  const int seen = Get(names, NameKey(LastName(path)));
  return seen != 0 && seen != 1;
}

void Took(KeyTable &names, const char *path) { Put(names, NameKey(LastName(path)), 1); }

}  // namespace frontend
