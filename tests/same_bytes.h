// Compares two outputs of any size and, when they differ, says where, in
// place of printing both: a failing case of several MiB would otherwise spend
// a minute on the diff, and fill the log. Excerpt bounds any text that a
// failing assertion shows.
#ifndef HDRALIGN_SAME_BYTES_H
#define HDRALIGN_SAME_BYTES_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

// At most the first and the last 600 bytes of s, control bytes as escapes,
// and the count of those left out between.
inline std::string Excerpt(const std::string &s) {
  constexpr size_t Part = 600;
  auto printable = [](const std::string &t) {
    std::string p;
    for (unsigned char c : t) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      p += c == '\n' || (c >= ' ' && c < 127) ? std::string(1, static_cast<char>(c)) : esc;
    }
    return p;
  };
  if (s.size() <= 2 * Part) return printable(s);
  return printable(s.substr(0, Part)) + "\n[... " + std::to_string(s.size() - 2 * Part) +
         " bytes ...]\n" + printable(s.substr(s.size() - Part));
}

inline ::testing::AssertionResult SameBytes(const std::string &got, const std::string &want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t n = std::min(got.size(), want.size());
  size_t p = std::mismatch(got.begin(), got.begin() + n, want.begin()).first - got.begin();
  return ::testing::AssertionFailure()
         << got.size() << " bytes where " << want.size()
         << " were expected, first difference at offset " << p << ": "
         << Excerpt(got.substr(p < 40 ? 0 : p - 40, 120)) << " where "
         << Excerpt(want.substr(p < 40 ? 0 : p - 40, 120)) << " was expected";
}

#endif
