// The output name: OutFileName, and the name derived from an input.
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

}  // namespace frontend
