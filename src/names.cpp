// The output name: OutFileName, and the names derived from an input.
#include "names.h"

#include <cstring>

namespace frontend {

char OutFileName[NameSize];

bool CreateFileName(const char *Input) {
  const char *slash = std::strrchr(Input, '/');
  const char *base = slash ? slash + 1 : Input;
  const char *dot = std::strrchr(base, '.');
  size_t stem = dot ? static_cast<size_t>(dot - base) : std::strlen(base);
  OutFileName[0] = '\0';
  if (stem + sizeof ".mod" > sizeof OutFileName) return false;
  std::memcpy(OutFileName, base, stem);
  std::memcpy(OutFileName + stem, ".mod", sizeof ".mod");
  return true;
}

bool TargetName(const char *dir, const char *input) {
  if (!CreateFileName(input)) return false;
  size_t d = std::strlen(dir), n = std::strlen(OutFileName);
  while (d > 0 && dir[d - 1] == '/') d--;
  if (d + 1 + n + 1 > sizeof OutFileName) return false;
  std::memmove(OutFileName + d + 1, OutFileName, n + 1);
  std::memcpy(OutFileName, dir, d);
  OutFileName[d] = '/';
  return true;
}

}  // namespace frontend
