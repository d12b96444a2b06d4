// The output name: the path the output is written to, given, derived from
// the input path, or derived into a target directory.
#ifndef FRONTEND_NAMES_H
#define FRONTEND_NAMES_H

#include <cstddef>

namespace frontend {

constexpr std::size_t NameSize = 1048576;

// The output path, given or derived.
extern char OutFileName[NameSize];

// Derives the output path from the input path: the base name with its last
// extension replaced by ".mod". False when that does not fit OutFileName.
bool CreateFileName(const char *Input);

// The output under -t: DIR without its trailing slashes, one slash, and the
// name derived from the input, in OutFileName. With parents, the input's
// directories come between, as one spelling: "./a//b/x.dat" gives
// "DIR/a/b/x.mod", "/a/x.dat" "DIR/a/x.mod". False when that does not fit,
// or, with parents, where the input's path has a ".." component.
bool TargetName(const char *dir, const char *input, bool parents);

// Where the part below DIR begins in a name that TargetName derived.
std::size_t BelowTarget(const char *dir);

// Whether a component of path is "..".
bool HasDotDot(const char *path);

}  // namespace frontend

#endif
