// The expected output of the aligner, computed straight from its definition,
// one byte at a time and with no window: each keyword is closed by the first
// brace at or after it, spaces go in front of that brace until it stands at
// output offset block - 2 modulo block, and the next keyword is sought from
// the brace.
#ifndef HDRALIGN_ORACLE_H
#define HDRALIGN_ORACLE_H

#include <string>

inline bool KeywordAt(const std::string &s, size_t p) {
  const char *keyword = "headerid";
  for (size_t q = 0; q < 8; q++) {
    char c = s[p + q];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != keyword[q]) return false;
  }
  return true;
}

inline std::string Expected(const std::string &in, size_t block = 512) {
  std::string out;
  size_t written = 0;
  for (size_t p = 0; p + 8 <= in.size(); p++) {
    if (!KeywordAt(in, p)) continue;
    size_t brace = in.find('}', p);
    if (brace == std::string::npos) break;
    out.append(in, written, brace - written);
    written = brace;
    while (out.size() % block != block - 2) out += ' ';
    p = brace;
  }
  out.append(in, written, std::string::npos);
  return out;
}

// The offset of the keyword of the first header that Expected pads, or -1.
// No header before it got spaces, so its brace's output offset is its input
// offset.
inline long long FirstUnaligned(const std::string &in, size_t block = 512) {
  for (size_t p = 0; p + 8 <= in.size(); p++) {
    if (!KeywordAt(in, p)) continue;
    size_t brace = in.find('}', p);
    if (brace == std::string::npos) break;
    if (brace % block != block - 2) return static_cast<long long>(p);
    p = brace;
  }
  return -1;
}

// The headers in an input: keywords closed by a brace, each sought from the
// brace before, as Expected pads them.
inline size_t HeadersIn(const std::string &in) {
  size_t n = 0;
  for (size_t p = 0; p + 8 <= in.size(); p++) {
    if (!KeywordAt(in, p)) continue;
    size_t brace = in.find('}', p);
    if (brace == std::string::npos) break;
    n++;
    p = brace;
  }
  return n;
}

#endif
