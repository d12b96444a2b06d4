// Finding a file's place: its directory held open by the *at calls, the
// last name's symbolic links followed one by one.
#include "places.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace frontend {

namespace {

constexpr int MaxLinks = 40;

char *Copy(const char *s, size_t n) {
  char *c = static_cast<char *>(std::malloc(n + 1));
  if (c) std::memcpy(c, s, n), c[n] = '\0';
  return c;
}

char *Concat(const char *a, const char *b) {
  size_t n = std::strlen(a), m = std::strlen(b);
  char *c = static_cast<char *>(std::malloc(n + m + 1));
  if (c) std::memcpy(c, a, n), std::memcpy(c + n, b, m + 1);
  return c;
}

// Puts the place's strings in one block, as the place keeps them once found
// (a batch finds one a file): the prefix, then the name as shown, whose tail
// is the last name. False, and nothing changed, where memory is short.
bool Pack(Place &p, const char *prefix, size_t n, const char *name) {
  const size_t m = std::strlen(name);
  char *block = static_cast<char *>(std::malloc(2 * n + m + 2));
  if (!block) return false;
  char *shown = block + n + 1;
  std::memcpy(block, prefix, n);
  block[n] = '\0';
  std::memcpy(shown, prefix, n);
  std::memcpy(shown + n, name, m + 1);
  p.prefix = block;
  p.shown = shown;
  p.name = shown + n;
  return true;
}

// The part of path up to and with its last slash; 0 where it has none.
size_t PrefixLength(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash ? static_cast<size_t>(slash - path) + 1 : 0;
}

// Moves p to the directory and name that path, taken relative to p.dir,
// stands for. A path that ends in a slash names its directory itself.
bool MoveTo(Place &p, const char *path) {
  const size_t n = PrefixLength(path);
  if (n > 0) {
    char *dir = Copy(path, n);
    int fd = dir ? openat(p.dir, dir, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    std::free(dir);
    if (fd < 0) return false;
    if (p.dir != AT_FDCWD && !p.lent) close(p.dir);
    p.dir = fd;
    p.lent = false;
  }
  char *prefix = path[0] == '/' ? Copy(path, n) : nullptr;
  if (path[0] != '/') {
    char *tail = Copy(path, n);
    prefix = tail ? Concat(p.prefix ? p.prefix : "", tail) : nullptr;
    std::free(tail);
  }
  char *name = Copy(path[n] ? path + n : ".", std::strlen(path[n] ? path + n : "."));
  std::free(p.prefix);
  std::free(p.name);
  p.prefix = prefix;
  p.name = name;
  return prefix && name;
}

// Puts p at path's last name in p.dir, which stands for path's directory.
bool StartIn(Place &p, const char *path) {
  const size_t n = PrefixLength(path);
  p.prefix = Copy(path, n);
  p.name = Copy(path + n, std::strlen(path + n));
  return p.prefix && p.name;
}

}  // namespace

Place FindPlace(const char *path, bool follow, int from) {
  Place p;
  p.dir = from;
  p.lent = from != AT_FDCWD;
  errno = 0;
  bool ok = from == AT_FDCWD ? MoveTo(p, path) : StartIn(p, path);
  char target[PATH_MAX + 1];
  for (int hops = 0; ok && follow; hops++) {
    ssize_t n = readlinkat(p.dir, p.name, target, sizeof target - 1);
    if (n < 0 && (errno == EINVAL || errno == ENOENT)) break;  // no link, or a new name
    if (n < 0 || hops == MaxLinks) {
      if (n >= 0) errno = ELOOP;
      ok = false;
      break;
    }
    target[n] = '\0';
    ok = MoveTo(p, target);
  }
  if (ok && p.dir == AT_FDCWD) {
    p.dir = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ok = p.dir >= 0;
  }
  if (ok) {
    const Place loose = p;
    ok = Pack(p, loose.prefix, std::strlen(loose.prefix), loose.name);
    if (ok) std::free(loose.prefix), std::free(loose.name);
  }
  if (!ok) {
    p.error = errno ? errno : ENOMEM;
    FreePlace(p);
  }
  return p;
}

namespace {

Place Lent(int dir, const char *prefix, size_t n, const char *name) {
  Place p;
  p.dir = dir;
  p.lent = true;
  if (!Pack(p, prefix, n, name)) p.error = ENOMEM;
  return p;
}

}  // namespace

Place Beside(const Place &at, const char *name) {
  return Lent(at.dir, at.prefix, std::strlen(at.prefix), name);
}

Place PlaceIn(int dir, const char *path) {
  const size_t n = PrefixLength(path);
  return Lent(dir, path, n, path + n);
}

namespace {

Place InLast(const Place &last, const char *path) {
  Place p = PlaceIn(last.dir, path);
  p.bare = last.bare;
  return p;
}

}  // namespace

namespace {

// Whether dir has no default ACL. An O_PATH descriptor can't be asked for an
// attribute; its name under /proc can. Where that fails, it may have one.
bool Bare(int dir) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", dir);
  return getxattr(path, "system.posix_acl_default", nullptr, 0) < 0 &&
         (errno == ENODATA || errno == ENOTSUP);
}

}  // namespace

Place PlaceOf(Place &last, const char *path, const struct stat &st) {
  const size_t n = PrefixLength(path);
  // Whether place stands in path's directory as typed.
  auto typed = [&](const Place &place) {
    return std::strlen(place.prefix) == n && std::strncmp(place.prefix, path, n) == 0;
  };
  struct stat now;
  if (last.dir >= 0 && typed(last) && fstatat(last.dir, path + n, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(now.st_mode) && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
    return InLast(last, path);
  Place p = FindPlace(path, true, AT_FDCWD);
  if (p.error || !typed(p) || std::strcmp(p.name, path + n) != 0) return p;  // a link followed
  FreePlace(last);
  last = p;  // its directory and strings, the place's own
  last.bare = Bare(last.dir);
  return InLast(last, path);
}

namespace {

// A new file beside a place, hidden, named for what it is: a stray
// one left by a power cut says where it came from. A long base name is cut
// so that the name stays within NAME_MAX; the last six characters are the
// random part.
void NewFileName(char (&name)[NAME_MAX + 1], const char *base, uint64_t random) {
  static const char digits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const char suffix[] = ".hdralign-";
  size_t n = std::strlen(base), room = NAME_MAX - 1 - (sizeof suffix - 1) - 6;
  if (n > room) n = room;
  name[0] = '.';
  std::memcpy(name + 1, base, n);
  std::memcpy(name + 1 + n, suffix, sizeof suffix - 1);
  char *r = name + 1 + n + sizeof suffix - 1;
  for (int k = 0; k < 6; k++, random /= sizeof digits - 1)
    r[k] = digits[random % (sizeof digits - 1)];
  r[6] = '\0';
}

}  // namespace

// There is no mkostempat: the caller tries names until one is new, each
// random from the clock, the process and the try, as mkostemp's are.
Place HiddenBeside(const Place &beside) {
  char name[NAME_MAX + 1];
  // Seeded once a run: a guarded static would bring in the C++ runtime.
  static uint64_t seed = 0;
  if (seed == 0) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    seed = static_cast<uint64_t>(t.tv_nsec) ^ (static_cast<uint64_t>(t.tv_sec) << 30) ^
           (static_cast<uint64_t>(getpid()) << 16) ^ 1;
  }
  seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  NewFileName(name, beside.name, seed >> 16);
  return Beside(beside, name);
}

void FreePlace(Place &p) {
  if (p.dir >= 0 && !p.lent) close(p.dir);
  if (!p.shown) std::free(p.name);  // a place still being found: its strings apart
  std::free(p.prefix);
  int error = p.error;
  p = Place{};
  p.error = error;
}

// A new file's name is on the disk only once its directory is, so a failing
// sync of the directory loses the file as surely as one of the file. Some
// systems can't sync a directory at all (EINVAL, EBADF, EACCES), nor can a
// directory that can't be opened for reading be synced: that is no failure
// of the run.
int SyncDirectory(const Place &p) { return SyncAt(p.dir); }

int SyncAt(int dir) {
  int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int error = 0;
  if (fd >= 0) {
    if (fsync(fd) != 0 && errno != EINVAL && errno != EBADF && errno != EACCES) error = errno;
    close(fd);
  }
  return error;
}

}  // namespace frontend
