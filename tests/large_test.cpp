// A sparse input of 4.5 GiB with headers before, across and past the 4 GiB
// offset, run into a pipe that the test reads as it comes, keeping only the
// bytes around the places it checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "run.h"

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
constexpr uint64_t Size = 4 * GiB + GiB / 2;

// Texts placed in a file of zeros. A header's text holds its keyword at its
// start and its brace; a stray brace is in no header and stays where it is.
struct Placed {
  uint64_t offset;
  std::string text;
  bool header;
  uint64_t brace() const { return offset + text.find('}'); }
};

const std::vector<Placed> &Layout() {
  static const std::vector<Placed> layout = {
      {1000, "headerid near the start}after the first", true},
      {2 * GiB + 3, "a stray } in the data", false},
      {4 * GiB - 20, "HeaderID across 4 GiB....}after the second", true},
      {4 * GiB + 300 * MiB + 77, "hEaDeRiD past 4 GiB}after the third", true},
      {Size - 50, "HEADERID near the end}the last bytes", true},
  };
  return layout;
}

char InputAt(uint64_t o) {
  for (const Placed &p : Layout())
    if (o >= p.offset && o < p.offset + p.text.size()) return p.text[o - p.offset];
  return '\0';
}

// Spaces before a brace that would stand at output offset pos: up to the next
// offset at or after it that is 510 modulo 512.
uint64_t Pad(uint64_t pos) { return (510 + 512 - pos % 512) % 512; }

// The expected output byte at offset o: before each header's brace go the
// spaces, and every other byte is the input's, shifted by the spaces before it.
char OutputAt(uint64_t o) {
  uint64_t shift = 0;
  for (const Placed &p : Layout()) {
    if (!p.header) continue;
    uint64_t pos = p.brace() + shift, pad = Pad(pos);
    if (o < pos) break;
    if (o < pos + pad) return ' ';
    shift += pad;
  }
  return InputAt(o - shift);
}

// The output ranges kept and compared: around where each header's spaces
// start, and around where its brace lands.
struct Range {
  uint64_t begin, end;
  std::string got;
};

class LargeFile : public Run {};

TEST_F(LargeFile, HeadersAroundFourGiB) {
  ASSERT_EQ(Layout()[2].brace(), 4 * GiB + 5);
  int fd = open((dir / "in.dat").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  for (const Placed &p : Layout())
    ASSERT_EQ(pwrite(fd, p.text.data(), p.text.size(), p.offset),
              static_cast<ssize_t>(p.text.size()));
  ASSERT_EQ(ftruncate(fd, Size), 0);
  ASSERT_EQ(close(fd), 0);

  uint64_t shift = 0, nonZeroIn = 0;
  std::vector<Range> ranges;
  for (const Placed &p : Layout()) {
    nonZeroIn += std::count_if(p.text.begin(), p.text.end(), [](char c) { return c != 0; });
    if (!p.header) continue;
    uint64_t pos = p.brace() + shift, pad = Pad(pos);
    EXPECT_GT(pad, 0u) << p.text;  // else the header checks nothing
    ranges.push_back({pos - 40, pos + 40, ""});
    ranges.push_back({pos + pad - 40, pos + pad + 40, ""});
    shift += pad;
  }

  // Zero pieces are passed over with memcmp; the rest is counted byte by byte.
  static const char zeros[65536] = {};
  uint64_t at = 0, nonZeroOut = 0;
  char *argv[] = {const_cast<char *>("hdralign"), const_cast<char *>("in.dat"),
                  const_cast<char *>("/dev/stdout"), nullptr};
  int status = RunStreaming(HDRALIGN_BIN, argv, dir, [&](const char *b, size_t n) {
    for (Range &r : ranges) {
      uint64_t from = std::max(r.begin, at), to = std::min(r.end, at + n);
      if (from < to) r.got.append(b + (from - at), to - from);
    }
    for (size_t q = 0; q < n; q += sizeof zeros) {
      size_t len = std::min(sizeof zeros, n - q);
      if (std::memcmp(b + q, zeros, len) != 0)
        nonZeroOut += len - std::count(b + q, b + q + len, '\0');
    }
    at += n;
  });

  EXPECT_EQ(status, 0);
  EXPECT_EQ(at, Size + shift);
  EXPECT_EQ(nonZeroOut, nonZeroIn + shift);  // the spaces, and nothing else, added
  for (const Range &r : ranges) {
    std::string want;
    for (uint64_t o = r.begin; o < std::min(r.end, Size + shift); o++) want += OutputAt(o);
    EXPECT_EQ(r.got, want) << "output bytes " << r.begin << " to " << r.end;
  }
}

}  // namespace
