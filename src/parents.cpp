// The directories below a target directory that --parents writes into:
// opened without following a link, made where missing, removed where the
// run made them and left them empty.
#include "parents.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "places.h"

namespace frontend {

namespace {

// O_PATH for the *at calls alone; O_NOFOLLOW with O_DIRECTORY refuses a
// link itself, which O_PATH alone would open.
constexpr int DirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The component of path that starts at at and ends before the next slash,
// in name; false where it is longer than a name may be.
bool NameOf(const char *path, size_t at, size_t &end, char (&name)[NAME_MAX + 1]) {
  end = at;
  while (path[end] != '/') end++;
  if (end - at > NAME_MAX) return false;
  std::memcpy(name, path + at, end - at);
  name[end - at] = '\0';
  return true;
}

// Records the directory just made, open at fd, as path's first n bytes,
// for its removal where it is left empty. False where memory runs out.
bool Record(Tree &t, const char *path, size_t n, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return true;  // not known as made: it stays
  if (t.count == t.room) {
    const size_t room = t.room ? 2 * t.room : 16;
    Tree::Made *made = static_cast<Tree::Made *>(std::realloc(t.made, room * sizeof *made));
    if (!made) return false;
    t.made = made;
    t.room = room;
  }
  char *copy = strndup(path, n);
  if (!copy) return false;
  t.made[t.count++] = {copy, st.st_dev, st.st_ino};
  return true;
}

Opened Failure(Line line, int error, size_t shown) { return {-1, line, error, shown}; }

// The directory below at named name, made where missing: its descriptor, or
// -1 with the failure's line.
Opened Step(Tree &t, int at, const char *name, const char *out, size_t from, size_t end) {
  int fd = openat(at, name, DirFlags);
  if (fd < 0 && errno == ENOENT) {
    const bool made = mkdirat(at, name, 0777) == 0;
    if (!made && errno != EEXIST) return Failure(Line::MakeDirectory, errno, end);
    fd = openat(at, name, DirFlags);
    if (made && fd >= 0 && !Record(t, out + from, end - from, fd)) {
      close(fd);
      return Failure(Line::FileOutOfMemory, ENOMEM, end);
    }
    const int error = made && fd >= 0 && t.sync ? SyncAt(at) : 0;
    if (error) {
      close(fd);
      return Failure(Line::MakeDirectory, error, end);
    }
  }
  if (fd < 0)
    return Failure(errno == ENOTDIR || errno == ELOOP ? Line::NotDirectory : Line::MakeDirectory,
                   errno, end);
  return {fd, Line::None, 0, 0};
}

// The n bytes of path below top in one call, where the kernel walks them
// and follows no link (openat2, Linux 5.6): a directory that is there
// costs one call at any depth. -1 where it can't, a missing directory or a
// link on the way among the reasons: the walk a component at a time
// decides then.
int OpenBeneath(int top, const char *path, size_t n) {
  char *copy = strndup(path, n);
  struct open_how how = {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  const int fd = copy ? static_cast<int>(syscall(SYS_openat2, top, copy, &how, sizeof how)) : -1;
  std::free(copy);
  return fd;
}

// Whether leaf is the directory of path's first n bytes.
bool IsLeaf(const Tree::Leaf &leaf, const char *path, size_t n) {
  return leaf.path && std::strlen(leaf.path) == n && std::memcmp(leaf.path, path, n) == 0;
}

void Drop(Tree::Leaf &leaf) {
  if (leaf.fd >= 0) close(leaf.fd);
  std::free(leaf.path);
  leaf = {};
}

// Holds fd as the leaf of path, giving up the oldest leaf held.
bool Hold(Tree &t, const char *path, size_t n, int fd) {
  char *copy = strndup(path, n);
  if (!copy) return false;
  Tree::Leaf &leaf = t.leaves[t.next];
  t.next = (t.next + 1) % Tree::Leaves;
  Drop(leaf);
  leaf = {copy, fd};
  return true;
}

// The n bytes of out's directory from from, a component at a time.
Opened Walk(Tree &t, const char *out, size_t from, size_t n) {
  int at = t.top;
  char name[NAME_MAX + 1];
  for (size_t p = from, end; p < from + n + 1; p = end + 1) {
    if (!NameOf(out, p, end, name)) {
      if (at != t.top) close(at);
      return Failure(Line::MakeDirectory, ENAMETOOLONG, end);
    }
    const Opened next = Step(t, at, name, out, from, end);
    if (at != t.top) close(at);
    if (next.fd < 0) return next;
    at = next.fd;
  }
  return {at, Line::None, 0, 0};
}

}  // namespace

Opened OutputDirectory(Tree &t, const char *out, size_t from) {
  const char *last = std::strrchr(out + from, '/');
  if (!last) return {t.top, Line::None, 0, 0};
  const size_t n = static_cast<size_t>(last - (out + from));
  for (const Tree::Leaf &leaf : t.leaves)
    if (IsLeaf(leaf, out + from, n)) return {leaf.fd, Line::None, 0, 0};
  int at = OpenBeneath(t.top, out + from, n);
  if (at < 0) {
    const Opened walked = Walk(t, out, from, n);
    if (walked.fd < 0) return walked;
    at = walked.fd;
  }
  if (!Hold(t, out + from, n, at)) {
    close(at);
    return Failure(Line::FileOutOfMemory, ENOMEM, from + n);
  }
  return {at, Line::None, 0, 0};
}

bool LookBelow(Tree &t, const char *out, size_t from, struct stat &st) {
  const char *last = std::strrchr(out + from, '/');
  if (!last) return fstatat(t.top, out + from, &st, 0) == 0;
  const size_t n = static_cast<size_t>(last - (out + from));
  Tree::Leaf &l = t.looked;
  if (!IsLeaf(l, out + from, n)) {
    Drop(l);
    l = {strndup(out + from, n), OpenBeneath(t.top, out + from, n)};
    // A link on the way, or no openat2: the name as a path.
    if (l.fd < 0 && errno != ENOENT) std::free(l.path), l.path = nullptr;
  }
  if (!l.path) return stat(out, &st) == 0;
  return l.fd >= 0 && fstatat(l.fd, last + 1, &st, 0) == 0;
}

namespace {

// Removes the directory made, where it is still the one made and empty.
void Remove(const Tree &t, const Tree::Made &made) {
  const char *last = std::strrchr(made.path, '/');
  const size_t n = last ? static_cast<size_t>(last - made.path) + 1 : 0;
  int at = t.top;
  char name[NAME_MAX + 1];
  for (size_t p = 0, end; at >= 0 && p < n; p = end + 1) {
    const int fd = NameOf(made.path, p, end, name) ? openat(at, name, DirFlags) : -1;
    if (at != t.top) close(at);
    at = fd;
  }
  struct stat st;
  if (at >= 0 && fstatat(at, made.path + n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
      st.st_dev == made.dev && st.st_ino == made.ino)
    unlinkat(at, made.path + n, AT_REMOVEDIR);
  if (at >= 0 && at != t.top) close(at);
}

}  // namespace

// A directory is made before any below it: the reverse order of making
// removes the deepest first.
void EndTree(Tree &t) {
  Drop(t.looked);
  for (Tree::Leaf &leaf : t.leaves) Drop(leaf);
  for (size_t k = t.count; k-- > 0;) {
    Remove(t, t.made[k]);
    std::free(t.made[k].path);
  }
  std::free(t.made);
  t.made = nullptr;
  t.count = t.room = 0;
}

}  // namespace frontend
