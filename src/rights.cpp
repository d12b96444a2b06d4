// The new file of an in-place run given the original's rights: owner and
// group, mode, and every extended attribute the original has (its ACL among
// them) and no other, then checked to give no right the original does not.
#include "rights.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace frontend {

namespace {

const char AclName[] = "system.posix_acl_access";

// An attribute the process may not set, or the file system does not keep, is
// left out.
bool Skipped(int error) { return error == EPERM || error == EACCES || error == ENOTSUP; }

// The names of fd's attributes, each ended by a NUL, to be freed; none where
// the file system keeps none. False with errno where they can't be read.
bool Names(int fd, char *&names, ssize_t &size) {
  names = nullptr;
  for (;;) {
    size = flistxattr(fd, nullptr, 0);
    if (size < 0 && errno == ENOTSUP) size = 0;
    if (size <= 0) return size == 0;
    std::free(names);
    names = static_cast<char *>(std::malloc(static_cast<size_t>(size)));
    if (!names) return errno = ENOMEM, false;
    size = flistxattr(fd, names, static_cast<size_t>(size));
    if (size >= 0) return true;
    if (errno != ERANGE) return false;  // it grew meanwhile: asked again
  }
}

bool Has(const char *names, ssize_t size, const char *name) {
  for (const char *n = names; n && n < names + size; n += std::strlen(n) + 1)
    if (std::strcmp(n, name) == 0) return true;
  return false;
}

// The value of an attribute, to be freed; nullptr with errno where it can't
// be read.
char *Value(int fd, const char *name, ssize_t &size) {
  for (;;) {
    size = fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return nullptr;
    char *value = static_cast<char *>(std::malloc(static_cast<size_t>(size) + 1));
    if (!value) return errno = ENOMEM, nullptr;
    size = fgetxattr(fd, name, value, static_cast<size_t>(size));
    if (size >= 0) return value;
    std::free(value);
    if (errno != ERANGE) return nullptr;
  }
}

// The group bits of an ACL that can't be carried: its group entry ANDed with
// its mask, so that a named entry's rights, which the mask holds, never go
// to the group. The entries are little-endian: a tag, the rights, an id.
int GroupBits(const unsigned char *acl, ssize_t size) {
  int group = -1, mask = 7;
  for (ssize_t at = 4; at + 8 <= size; at += 8) {
    const int tag = acl[at] | acl[at + 1] << 8, rights = (acl[at + 2] | acl[at + 3] << 8) & 7;
    if (tag == 0x04) group = rights;  // the owning group
    if (tag == 0x10) mask = rights;
  }
  return group < 0 ? 0 : group & mask;
}

// Where the new file can't have the original's group, its group is the
// process's, which the original's group bits were never meant for: they get
// no more than the original gives others (640 gives 600, 664 gives 644), and
// set-group-ID goes.
mode_t NarrowGroup(mode_t mode) {
  const mode_t group = (mode >> 3) & mode & 07;
  return (mode & ~static_cast<mode_t>(070 | S_ISGID)) | group << 3;
}

// The same for an ACL: its group entry and its mask, which stand for the
// group bits, ANDed with its other entry.
void NarrowAcl(unsigned char *acl, ssize_t size) {
  int other = 7;
  for (ssize_t at = 4; at + 8 <= size; at += 8)
    if ((acl[at] | acl[at + 1] << 8) == 0x20) other = acl[at + 2] & 7;
  for (ssize_t at = 4; at + 8 <= size; at += 8) {
    const int tag = acl[at] | acl[at + 1] << 8;
    if (tag == 0x04 || tag == 0x10) acl[at + 2] = static_cast<unsigned char>(acl[at + 2] & other);
  }
}

// Whether to holds an ACL other than from's: inherited from a default ACL of
// the directory, and left where it could not be removed.
bool OtherAcl(int to, int from) {
  ssize_t a, b;
  char *mine = Value(to, AclName, a);
  if (!mine) return false;
  char *theirs = Value(from, AclName, b);
  bool other = !theirs || a != b || std::memcmp(mine, theirs, static_cast<size_t>(a)) != 0;
  std::free(mine);
  std::free(theirs);
  return other;
}

// Copies from's attributes to to; mode is the mode to give where the ACL
// can't be carried, narrow whether the group is not the original's. Clears
// aclLeft where from's ACL takes to's place.
int CopyAttributes(int to, int from, const char *names, ssize_t size, mode_t mode, bool narrow,
                   bool &aclLeft) {
  for (const char *n = names; n && n < names + size; n += std::strlen(n) + 1) {
    ssize_t length;
    char *value = Value(from, n, length);
    if (!value && (errno == ENODATA || Skipped(errno))) continue;  // gone meanwhile, or not ours
    if (!value) return errno;
    if (narrow && std::strcmp(n, AclName) == 0)
      NarrowAcl(reinterpret_cast<unsigned char *>(value), length);
    int error = fsetxattr(to, n, value, static_cast<size_t>(length), 0) == 0 ? 0 : errno;
    if (!error && std::strcmp(n, AclName) == 0) aclLeft = false;
    if (error && Skipped(error) && std::strcmp(n, AclName) == 0) {
      mode = (mode & ~static_cast<mode_t>(070)) |
             static_cast<mode_t>(GroupBits(reinterpret_cast<unsigned char *>(value), length) << 3);
      if (narrow) mode = NarrowGroup(mode);
      error = fchmod(to, mode) == 0 ? 0 : errno;
    }
    std::free(value);
    if (error && !Skipped(error)) return error;
  }
  return 0;
}

}  // namespace

// The owner and group first, where they differ and this process may set
// them (the group alone where the owner can't be given), then the permission
// bits: a change of owner clears set-user-ID. A group that could not be
// given narrows the group's rights (NarrowGroup). What
// the new file inherited and the original lacks goes before the original's
// attributes come; its own ACL too, which the original's replaces or, where
// it can't be carried, the mode's group bits stand for. Only an attribute
// set can leave the mode other than fchmod set it: the mode is looked at
// again only where the original has one. The new file's own attributes are
// an ACL its directory's default ACL gave it, or a label from a security
// module, which would have labelled the original too: where the directory
// is bare and the original has none, the new file has none to look for.
int TakeRights(int to, const struct stat &now, int from, const struct stat &st, bool bare) {
  const bool owner = now.st_uid != st.st_uid || now.st_gid != st.st_gid;
  bool groupKept = !owner || fchown(to, st.st_uid, st.st_gid) == 0;
  if (!groupKept && errno != EPERM) return errno;
  if (!groupKept)
    groupKept = now.st_gid == st.st_gid || fchown(to, static_cast<uid_t>(-1), st.st_gid) == 0;
  if (!groupKept && errno != EPERM) return errno;
  char *theirs = nullptr, *mine = nullptr;
  ssize_t size = 0, own = 0;
  int error =
      Names(from, theirs, size) && ((bare && size == 0) || Names(to, mine, own)) ? 0 : errno;
  // An ACL of the new file's own, until it is removed or the original's
  // replaces it: only then is there one to compare at the end.
  bool aclLeft = Has(mine, own, AclName);
  for (const char *n = mine; !error && n && n < mine + own; n += std::strlen(n) + 1) {
    if (Has(theirs, size, n) && std::strcmp(n, AclName) != 0) continue;
    if (fremovexattr(to, n) == 0)
      aclLeft = aclLeft && std::strcmp(n, AclName) != 0;
    else if (errno != ENODATA && !Skipped(errno))
      error = errno;
  }
  const mode_t mode = groupKept ? st.st_mode & 07777 : NarrowGroup(st.st_mode & 07777);
  if (!error && fchmod(to, mode) != 0) error = errno;
  if (!error) error = CopyAttributes(to, from, theirs, size, mode, !groupKept, aclLeft);
  std::free(theirs);
  std::free(mine);
  struct stat set;
  if (!error && size > 0)
    error = fstat(to, &set) != 0 ? errno : (set.st_mode & 07777 & ~mode) != 0 ? EPERM : 0;
  if (!error && aclLeft && OtherAcl(to, from)) error = EPERM;
  return error;
}

}  // namespace frontend
