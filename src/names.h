// The output name: the path the output is written to, given or derived from
// the input path.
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

}  // namespace frontend

#endif
