#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "hdralign.h"
#include "oracle.h"

namespace {

using namespace std::string_literals;

constexpr size_t R = ReadSize;

// Runs the pass from a file holding the input into memory.
std::string Align(const std::string &input, const PassSettings &settings = {}) {
  std::FILE *in = std::tmpfile();
  EXPECT_EQ(std::fwrite(input.data(), 1, input.size(), in), input.size());
  std::rewind(in);
  char *buf = nullptr;
  size_t len = 0;
  std::FILE *out = open_memstream(&buf, &len);
  AlignResult r = AlignHeaders(in, out, settings);
  EXPECT_EQ(r.fault, Fault::None) << std::strerror(r.error);
  std::fclose(out);
  std::fclose(in);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

// Filler bytes with many an 'h' and 'H' but no brace, so that only the braces
// a case places close a header.
std::string Filler(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char &c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
    if (c == '}') c = 'H';
  }
  return s;
}

std::string Place(size_t length, const std::vector<std::pair<size_t, std::string>> &at) {
  std::string s = Filler(length);
  for (const auto &[offset, text] : at) s.replace(offset, text.size(), text);
  return s;
}

size_t SpacesAdded(const std::string &input) { return Align(input).size() - input.size(); }

TEST(Align, HeaderAtStartFillsFirstBlock) {
  // keyword at 2, brace at 50, then the byte after it and 16 more
  const std::string input = "##headerid=7 frame=1 width=640 height=480 depth=16}" + Filler(17);
  ASSERT_EQ(input.find('}'), 50u);
  ASSERT_EQ(input.size(), 68u);

  std::string once = Align(input);
  EXPECT_EQ(once.size(), 528u);
  EXPECT_EQ(once.substr(0, 50), input.substr(0, 50));
  EXPECT_EQ(once.substr(50, 460), std::string(460, ' '));
  EXPECT_EQ(once.substr(510), input.substr(50));

  // The second header ends on a block but is shorter than one.
  std::string twice = Align(input + input);
  EXPECT_EQ(twice.size(), 1040u);
  EXPECT_EQ(twice.substr(510, 18), input.substr(50));
  EXPECT_EQ(twice.substr(528, 50), input.substr(0, 50));
  EXPECT_EQ(twice.substr(578, 444), std::string(444, ' '));
  EXPECT_EQ(twice.substr(1022), input.substr(50));
}

struct Case {
  const char *name;
  std::string input;
  size_t spaces;
};

TEST(Align, MatchesDefinition) {
  const std::string x502(502, 'x'), x503(503, 'x');
  const Case cases[] = {
      {"lower case", "headerid}", 502},
      {"mixed case", "HeaderID}", 502},
      {"upper case", "HEADERID}", 502},
      {"alternating", "hEaDeRiD}", 502},
      {"inside a word", "subheaderids}", 498},
      {"in binary data",
       "\x00\xff"s
       "HEADERID\x01}",
       499},
      {"space inside", "Header id}", 0},
      {"zero byte inside", "headeri\0d}"s, 0},
      {"wrong last letter", "headerie}", 0},
      {"byte above ASCII",
       "h\xc5"
       "aderid}",
       0},
      {"brace before keyword", "}headerid", 0},
      {"no brace", "xxheaderid and nothing closes it", 0},
      {"several keywords, one brace", "headerid headerid HEADERID }", 483},
      {"two headers", "headerid}headerid}", 502 + 503},
      {"brace already at 510", x502 + "headerid}", 0},
      {"brace at 511", x503 + "headerid}", 511},
      {"braces without keyword", "{}}{}", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Align(c.input), Expected(c.input));
    EXPECT_EQ(SpacesAdded(c.input), c.spaces);
  }
}

TEST(Align, CopiesInputWithoutKeywordUnchanged) {
  for (size_t n : {0ul, 1ul, 2ul, 7ul, 8ul, 9ul, R + 7, R + 8, R + 9, 2 * R + 8}) {
    SCOPED_TRACE(n);
    std::string input = Filler(n);
    EXPECT_EQ(Align(input), input);
  }
}

// Keywords straddling the end of the first chunk, and braces on either side of
// the window's end and the next one's.
TEST(Align, HeadersOnWindowEdges) {
  const size_t length = 2 * R + 20;
  for (size_t kw = R - 9; kw <= R + 1; kw++) {
    for (size_t brace : {kw + 8, kw + 9, R, R + 1, R + 7, R + 8, 2 * R, 2 * R + 8}) {
      if (brace < kw + 8) continue;
      SCOPED_TRACE("keyword at " + std::to_string(kw) + ", brace at " + std::to_string(brace));
      std::string input = Place(length, {{kw, "HeaderID"}, {brace, "}"}});
      std::string out = Align(input);
      EXPECT_EQ(out, Expected(input));
      EXPECT_GT(out.size(), input.size());
    }
  }
}

// The window search never looks at the last 7 bytes: a brace there must be
// found all the same.
TEST(Align, BraceInLastBytes) {
  for (size_t length : {9ul, 12ul, 16ul, 17ul, R + 9, R + 16, R + 17}) {
    for (size_t back = 1; back <= 8 && length - back >= 8; back++) {
      size_t brace = length - back;
      for (size_t kw : {brace - 8, brace >= 11 ? brace - 11 : 0}) {
        SCOPED_TRACE(std::to_string(length) + " " + std::to_string(back) + " " +
                     std::to_string(kw));
        std::string input = Place(length, {{kw, "headerID"}, {brace, "}"}});
        std::string out = Align(input);
        EXPECT_EQ(out, Expected(input));
        EXPECT_EQ(out.size() % 512, (510 + back) % 512);
      }
    }
  }
}

TEST(Align, BraceSeveralReadsAfterKeyword) {
  std::string input =
      Place(3 * R + 300, {{5, "headerid"}, {3 * R + 100, "}"}, {3 * R + 150, "HEADERID}"}});
  std::string out = Align(input);
  EXPECT_EQ(out, Expected(input));
  size_t brace = out.find('}');
  EXPECT_EQ(brace % 512, 510u);
  EXPECT_EQ(out.find('}', brace + 1) % 512, 510u);
}

TEST(Align, KeywordWithoutBraceCopiesTheRest) {
  std::string input = Place(2 * R + 50, {{10, "HEADERid"}});
  EXPECT_EQ(Align(input), input);
}

TEST(Align, ManyHeadersAcrossWindows) {
  std::string input;
  for (int n = 0; input.size() < 3 * R; n++)
    input += "HeaderID " + std::to_string(n) + " }" + Filler(n % 1500);
  std::string out = Align(input);
  EXPECT_EQ(out, Expected(input));
}

// An output that already holds bytes: the braces go to the blocks of the
// whole file, as if those bytes had come first.
TEST(Align, CountsFromTheOutputsStartOffset) {
  const std::string input = Place(3 * R, {{10, "headerid}"}, {R + 3, "HeaderID}"}, {2 * R, "x}"}});
  for (int64_t offset : {int64_t{1}, int64_t{510}, int64_t{511}, int64_t{512},
                         int64_t{5 * 512 + 100}, (int64_t{5} << 32) + 7}) {
    const std::string before(offset % 4096, 'x');
    EXPECT_TRUE(Align(input, {offset}) == Expected(before + input).substr(before.size())) << offset;
  }
}

TEST(Align, ReadErrorEndsThePass) {
  std::FILE *in = std::fopen("/", "rb");  // a directory: every read fails
  ASSERT_NE(in, nullptr);
  std::FILE *out = std::tmpfile();
  AlignResult r = AlignHeaders(in, out);
  EXPECT_EQ(r.fault, Fault::Read);
  EXPECT_EQ(r.error, EISDIR);
  std::fclose(out);
  std::fclose(in);
}

TEST(Align, WriteErrorEndsThePass) {
  std::FILE *in = std::tmpfile();
  std::string input = Filler(3 * R);
  std::fwrite(input.data(), 1, input.size(), in);
  std::rewind(in);
  std::FILE *out = std::fopen("/dev/full", "wb");
  ASSERT_NE(out, nullptr);
  AlignResult r = AlignHeaders(in, out);
  EXPECT_EQ(r.fault, Fault::Write);
  EXPECT_EQ(r.error, ENOSPC);
  EXPECT_LT(std::ftell(in), static_cast<long>(input.size()));  // it stopped reading
  std::fclose(out);
  std::fclose(in);
}

struct Way {
  const char *name;
  int (*search)(int Start, int Size);
};

// Every way of the search this CPU can run.
std::vector<Way> Ways() {
  std::vector<Way> ways = {{"CheckBlock", CheckBlock}, {"portable", CheckBlockPortable}};
#if defined(__x86_64__)
  ways.push_back({"SSE2", CheckBlockSse2});
  if (__builtin_cpu_supports("avx2")) ways.push_back({"AVX2", CheckBlockAvx2});
  if (__builtin_cpu_supports("avx512bw")) ways.push_back({"AVX-512", CheckBlockAvx512});
#endif
  return ways;
}

struct Search {
  std::string window;
  int start, size, found;
};

TEST(CheckBlock, FindsLowestMatch) {
  const std::string far = std::string(200, 'h') + "HeaderIDheaderid";
  const std::string edge = std::string(250, 'x') + "headerid";  // past a vector step from 0
  const Search cases[] = {
      {"HeaderID", 0, 1, 0},
      {"xxhEaDeRiD", 0, 3, 2},
      {"subheaderids", 0, 5, 3},
      {"Header id", 0, 2, -1},
      {"headeri\0d"s, 0, 2, -1},
      {"headerie", 0, 1, -1},
      {"headerid", 0, 0, -1},   // Start == Size
      {"xheaderid", 0, 1, -1},  // starts at Size: the next window's
      {"xheaderid", 1, 2, 1},   // starts at Size - 1
      {"headeridHEADERID", 0, 9, 0},
      {"headeridHEADERID", 1, 9, 8},
      {far, 0, 300, 200},
      {far, 150, 300, 200},
      {far, 201, 300, 208},
      {far, 0, 200, -1},
      {far, 0, 201, 200},
      {edge, 0, 250, -1},
      {edge, 0, 251, 250},
  };
  for (const Way &w : Ways()) {
    for (const Search &c : cases) {
      SCOPED_TRACE(std::string(w.name) + ": " + c.window.substr(0, 20) + " " +
                   std::to_string(c.start) + " " + std::to_string(c.size));
      std::memset(Out, 0, 512);
      std::memcpy(Out, c.window.data(), c.window.size());
      EXPECT_EQ(w.search(c.start, c.size), c.found);
    }
  }
}

// The lowest match from start, byte by byte.
int PlainSearch(int start, int size) {
  const char *keyword = "headerid";
  for (int p = start; p < size; p++) {
    int q = 0;
    while (q < 8 && (Out[p + q] == keyword[q] || Out[p + q] == keyword[q] - 'a' + 'A')) q++;
    if (q == 8) return p;
  }
  return -1;
}

// Windows full of near misses, searched from every kind of Start and Size,
// also up to the end of the window, against a plain byte-by-byte search.
TEST(CheckBlock, WaysAgreeWithPlainSearch) {
  const char alphabet[] = "hHdDeEaArRiI}\x00\xe8\xc8";
  const std::string pieces[] = {"headerid", "HEADERID", "headeri", "eaderid", "hhhhhhhd"};
  uint32_t x = 99;
  auto next = [&] { return x = x * 1103515245 + 12345, x >> 8; };
  for (int round = 0; round < 40; round++) {
    for (size_t p = 0; p < sizeof Out; p++) Out[p] = alphabet[next() % (sizeof alphabet - 1)];
    for (int n = round % 4 ? 2000 : 5; n > 0; n--) {
      const std::string &piece = pieces[next() % 5];
      std::memcpy(Out + next() % (sizeof Out - 8), piece.data(), piece.size());
    }
    for (int t = 0; t < 50; t++) {
      int size = t < 5 ? ReadSize - t : static_cast<int>(next() % (ReadSize + 1));
      int start = static_cast<int>(next() % (size + 1));
      if (t % 3 == 0) start = std::max(0, size - static_cast<int>(next() % 130));
      int expected = PlainSearch(start, size);
      for (const Way &w : Ways())
        EXPECT_EQ(w.search(start, size), expected) << w.name << " " << start << " " << size;
    }
  }
}

// The inputs that pass the most positions to the full test: an h with a d 7
// bytes on at every other position, or at every 4th or 8th, and near misses
// that differ from the keyword in one byte only, in either case; with a few
// keywords among them.
TEST(CheckBlock, WaysAgreeOnHostileInputs) {
  std::vector<std::string> units = {"hd", "HxiD", "hxxxxxxd"};
  for (size_t n = 1; n < 7; n++) units.push_back(std::string("hEaDeRiD").replace(n, 1, "x"));
  uint32_t x = 7;
  auto next = [&] { return x = x * 1103515245 + 12345, x >> 8; };
  for (const std::string &unit : units) {
    for (int keywords : {0, 3, 300}) {
      for (size_t p = 0; p < sizeof Out; p++) Out[p] = unit[p % unit.size()];
      for (int n = 0; n < keywords; n++)
        std::memcpy(Out + next() % (sizeof Out - 8), "HeaderID", 8);
      for (int t = 0; t < 20; t++) {
        int size = t < 3 ? ReadSize - t : static_cast<int>(next() % (ReadSize + 1));
        int start = t % 2 ? std::max(0, size - static_cast<int>(next() % 600))
                          : static_cast<int>(next() % (size + 1));
        int expected = PlainSearch(start, size);
        for (const Way &w : Ways())
          EXPECT_EQ(w.search(start, size), expected)
              << unit << " " << keywords << " " << w.name << " " << start << " " << size;
      }
    }
  }
}

}  // namespace
