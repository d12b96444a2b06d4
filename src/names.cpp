// The output name: OutFileName, and the names derived from an input.
#include "names.h"

#include <cstring>

namespace frontend {

// Builds output paths in one global buffer, which each derivation overwrites. CreateFileName puts
// the bare derived name at its front; TargetName calls it first, then shifts that name right to
// make room for the target directory and, if asked, the input's directories. Lengths are checked,
// NUL included, before a part is copied in.
char OutFileName[NameSize];

bool CreateFileName(const char *Input) {
  const char *slash = std::strrchr(Input, '/');
  const char *base = slash ? slash + 1 : Input;
  // Sought in the base name alone: "d.x/a" gives "a.mod", "a.b.dat" gives "a.b.mod".
  const char *dot = std::strrchr(base, '.');
  size_t stem = dot ? static_cast<size_t>(dot - base) : std::strlen(base);
  OutFileName[0] = '\0';
  if (stem + sizeof ".mod" > sizeof OutFileName) return false;
  std::memcpy(OutFileName, base, stem);
  std::memcpy(OutFileName + stem, ".mod", sizeof ".mod");
  return true;
}

namespace {

// The input's directories as one spelling: no empty or "." component, each
// ended by a slash, put at out where it is given; their length.
size_t Parents(const char *input, char *out) {
  const char *end = std::strrchr(input, '/');
  size_t n = 0;
  for (const char *p = input; end && p < end;) {
    while (p < end && *p == '/') p++;
    const char *e = p;
    while (e < end && *e != '/') e++;
    const size_t length = static_cast<size_t>(e - p);
    if (length > 0 && !(length == 1 && *p == '.')) {
      if (out) std::memcpy(out + n, p, length), out[n + length] = '/';
      n += length + 1;
    }
    p = e;
  }
  return n;
}

}  // namespace

bool HasDotDot(const char *path) {
  for (const char *p = path; *p;) {
    const char *e = strchrnul(p, '/');
    if (e - p == 2 && p[0] == '.' && p[1] == '.') return true;
    p = *e ? e + 1 : e;
  }
  return false;
}

size_t BelowTarget(const char *dir) {
  size_t d = std::strlen(dir);
  while (d > 0 && dir[d - 1] == '/') d--;
  // Counts the joining slash: "out//" gives 4, and "/" gives 1.
  return d + 1;
}

bool TargetName(const char *dir, const char *input, bool parents) {
  if (!CreateFileName(input) || (parents && HasDotDot(input))) return false;
  const size_t d = BelowTarget(dir) - 1, n = std::strlen(OutFileName);
  const size_t p = parents ? Parents(input, nullptr) : 0;
  if (d + 1 + p + n + 1 > sizeof OutFileName) return false;
  // The name moves first, as the directory is written over its old place, and the two ranges may
  // overlap. For "out" and "a/b.dat" with parents, "b.mod" moves to 6, behind "out/a/".
  std::memmove(OutFileName + d + 1 + p, OutFileName, n + 1);
  std::memcpy(OutFileName, dir, d);
  OutFileName[d] = '/';
  if (parents) Parents(input, OutFileName + d + 1);
  return true;
}

}  // namespace frontend
