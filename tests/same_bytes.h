// Compares two outputs of any size and, when they differ, says where, in
// place of printing both: a failing case of several MiB would otherwise spend
// a minute on the diff.
#ifndef HDRALIGN_SAME_BYTES_H
#define HDRALIGN_SAME_BYTES_H

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

inline ::testing::AssertionResult SameBytes(const std::string &got, const std::string &want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t n = std::min(got.size(), want.size());
  size_t p = std::mismatch(got.begin(), got.begin() + n, want.begin()).first - got.begin();
  return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                       << " were expected, first difference at offset " << p;
}

#endif
