// The rights of a replaced file: the new file given exactly the original's
// owner, group, mode, extended attributes and ACL, and never a right more.
#ifndef FRONTEND_RIGHTS_H
#define FRONTEND_RIGHTS_H

#include <sys/stat.h>

namespace frontend {

// Gives the file open on to, which now describes, the rights of the file
// open on from, which st describes: 0, or the errno of what failed, EPERM
// where a right would end up wider than the original's. bare: the new
// file's directory has no default ACL.
int TakeRights(int to, const struct stat &now, int from, const struct stat &st, bool bare);

}  // namespace frontend

#endif
