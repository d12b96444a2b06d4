// The pass on its own, through temporary files: against the oracle on small
// cases and on the window's edges, check mode, the progress reports, and
// every way of the keyword search.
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
#include "same_bytes.h"
#include "ways.h"

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace {

using namespace std::string_literals;

constexpr size_t R = ReadSize;
constexpr int MiB = 1 << 20;
constexpr int Blocks[] = {AlignSize, 4096, MiB};

PassSettings Block(int size) {
  PassSettings s;
  s.blockSize = size;
  return s;
}

// A temporary file holding bytes, to be read from its start.
std::FILE *Holding(const std::string &bytes) {
  std::FILE *f = std::tmpfile();
  EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::rewind(f);
  return f;
}

// All that was written to the temporary file out, which is closed.
std::string WrittenTo(std::FILE *out) {
  std::fflush(out);
  std::string s(static_cast<size_t>(std::ftell(out)), '\0');
  std::rewind(out);
  EXPECT_EQ(std::fread(s.data(), 1, s.size(), out), s.size());
  std::fclose(out);
  return s;
}

// Runs the pass in check mode on a file holding the input, and makes sure it
// wrote nothing; where, when given, gets the input's offset where it stopped.
AlignResult Check(const std::string &input, int block = AlignSize, long *where = nullptr) {
  std::FILE *in = Holding(input), *out = std::tmpfile();
  PassSettings s = Block(block);
  s.checkOnly = true;
  AlignResult r = AlignHeaders(in, out, s);
  EXPECT_EQ(r.fault, Fault::None) << std::strerror(r.error);
  if (where) *where = std::ftell(in);
  EXPECT_EQ(WrittenTo(out), "");
  std::fclose(in);
  return r;
}

// Runs the pass from a file holding the input into another file, as the
// program does: long runs go to the file past the stream, short ones through
// it, and both must keep their order.
std::string Align(const std::string &input, const PassSettings &settings = {},
                  AlignResult *result = nullptr) {
  std::FILE *in = Holding(input), *out = std::tmpfile();
  AlignResult r = AlignHeaders(in, out, settings);
  EXPECT_EQ(r.fault, Fault::None) << std::strerror(r.error);
  if (result) *result = r;
  std::fclose(in);
  return WrittenTo(out);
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
  size_t spaces;  // for the default block
};

const std::vector<Case> &Table() {
  static const std::string x502(502, 'x'), x503(503, 'x');
  static const std::vector<Case> cases = {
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
  return cases;
}

TEST(Align, MatchesDefinition) {
  ForEachWay([] {
    for (const Case &c : Table()) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(SpacesAdded(c.input), c.spaces);
      for (int block : Blocks)
        EXPECT_TRUE(SameBytes(Align(c.input, Block(block)), Expected(c.input, block)))
            << "block " << block;
    }
  });
}

TEST(Align, CopiesInputWithoutKeywordUnchanged) {
  for (size_t n : {0ul, 1ul, 2ul, 7ul, 8ul, 9ul, R + 7, R + 8, R + 9, 2 * R + 8}) {
    SCOPED_TRACE(n);
    std::string input = Filler(n);
    EXPECT_TRUE(SameBytes(Align(input), input));
  }
}

// Keywords straddling the end of the first chunk, and braces on either side of
// the window's end and the next one's.
// The ways of the search see the same windows whatever the block: each way
// is run with blocks of 512, the one the pass takes with every block.
template <typename Check>
void EachWayAt512(int block, Check check) {
  if (block == AlignSize)
    ForEachWay(check);
  else
    check();
}

TEST(Align, HeadersOnWindowEdges) {
  const size_t length = 2 * R + 20;
  for (int block : Blocks) {
    for (size_t kw = R - 9; kw <= R + 1; kw++) {
      for (size_t brace : {kw + 8, kw + 9, R, R + 1, R + 7, R + 8, 2 * R, 2 * R + 8}) {
        if (brace < kw + 8) continue;
        SCOPED_TRACE("block " + std::to_string(block) + ", keyword at " + std::to_string(kw) +
                     ", brace at " + std::to_string(brace));
        const std::string input = Place(length, {{kw, "HeaderID"}, {brace, "}"}});
        const std::string expected = Expected(input, block);
        EachWayAt512(block, [&] {
          std::string out = Align(input, Block(block));
          EXPECT_TRUE(SameBytes(out, expected));
          EXPECT_GT(out.size(), input.size());
          // These braces stand near a multiple of 1 MiB: their spaces take many runs.
          if (block == MiB) {
            EXPECT_GT(out.size() - input.size(), 100 * (AlignSize - 1u));
          }
        });
      }
    }
  }
}

// The window search never looks at the last 7 bytes: a brace there must be
// found all the same.
TEST(Align, BraceInLastBytes) {
  for (int block : Blocks) {
    for (size_t length : {9ul, 12ul, 16ul, 17ul, R + 9, R + 16, R + 17}) {
      for (size_t back = 1; back <= 8 && length - back >= 8; back++) {
        size_t brace = length - back;
        for (size_t kw : {brace - 8, brace >= 11 ? brace - 11 : 0}) {
          SCOPED_TRACE(std::to_string(block) + " " + std::to_string(length) + " " +
                       std::to_string(back) + " " + std::to_string(kw));
          const std::string input = Place(length, {{kw, "headerID"}, {brace, "}"}});
          const std::string expected = Expected(input, block);
          EachWayAt512(block, [&] {
            std::string out = Align(input, Block(block));
            EXPECT_TRUE(SameBytes(out, expected));
            EXPECT_EQ(out.size() % block, (block - 2 + back) % block);
          });
        }
      }
    }
  }
}

TEST(Align, BraceSeveralReadsAfterKeyword) {
  std::string input =
      Place(3 * R + 300, {{5, "headerid"}, {3 * R + 100, "}"}, {3 * R + 150, "HEADERID}"}});
  std::string out = Align(input);
  EXPECT_TRUE(SameBytes(out, Expected(input)));
  size_t brace = out.find('}');
  EXPECT_EQ(brace % 512, 510u);
  EXPECT_EQ(out.find('}', brace + 1) % 512, 510u);
}

TEST(Align, KeywordWithoutBraceCopiesTheRest) {
  std::string input = Place(2 * R + 50, {{10, "HEADERid"}});
  EXPECT_TRUE(SameBytes(Align(input), input));
}

TEST(Align, ManyHeadersAcrossWindows) {
  ForEachWay([] {
    std::string input;
    for (int n = 0; input.size() < 3 * R; n++)
      input += "HeaderID " + std::to_string(n) + " }" + Filler(n % 1500);
    std::string out = Align(input);
    EXPECT_TRUE(SameBytes(out, Expected(input)));
  });
}

// An output that already holds bytes: the braces go to the blocks of the
// whole file, as if those bytes had come first.
TEST(Align, CountsFromTheOutputsStartOffset) {
  const std::string input = Place(3 * R, {{10, "headerid}"}, {R + 3, "HeaderID}"}, {2 * R, "x}"}});
  for (int64_t offset : {int64_t{1}, int64_t{510}, int64_t{511}, int64_t{512},
                         int64_t{5 * 512 + 100}, (int64_t{5} << 32) + 7}) {
    const std::string before(offset % 4096, 'x');
    EXPECT_TRUE(SameBytes(Align(input, {offset}), Expected(before + input).substr(before.size())))
        << offset;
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

// Filler with pieces of headers at random places, from a few bytes to past
// two windows.
std::vector<std::string> Generated() {
  const std::string pieces[] = {"headerid", "HeaderID}", "}", "HEADERID  }", "hEaDeRi"};
  const size_t lengths[] = {16, 600, 5000, R + 8, 2 * R + 100};
  uint32_t x = 7;
  auto next = [&] { return x = x * 1103515245 + 12345, x >> 8; };
  std::vector<std::string> inputs;
  for (int n = 0; n < 30; n++) {
    std::string s = Filler(lengths[n % 5]);
    for (int m = next() % 8; m >= 0; m--) {
      const std::string &piece = pieces[next() % 5];
      if (piece.size() <= s.size())
        s.replace(next() % (s.size() - piece.size() + 1), piece.size(), piece);
    }
    inputs.push_back(s);
  }
  return inputs;
}

std::vector<std::string> TableAndGenerated() {
  std::vector<std::string> inputs = Generated();
  for (const Case &c : Table()) inputs.push_back(c.input);
  return inputs;
}

// What the aligner wrote is aligned: aligning it again changes nothing, and
// check mode passes it, with its block and with every smaller one.
TEST(Check, PassesWhatTheAlignerWrote) {
  int n = 0;
  for (const std::string &input : TableAndGenerated()) {
    for (int block : Blocks) {
      SCOPED_TRACE("input " + std::to_string(n) + ", block " + std::to_string(block));
      AlignResult aligned;
      const std::string out = Align(input, Block(block), &aligned);
      EXPECT_TRUE(SameBytes(Align(out, Block(block)), out));
      AlignResult r = Check(out, block);
      EXPECT_EQ(r.unaligned, -1);
      EXPECT_EQ(r.headers, aligned.headers);
      for (int smaller : Blocks) {
        if (smaller >= block) continue;
        EXPECT_EQ(Check(out, smaller).unaligned, -1) << smaller;
      }
    }
    n++;
  }
}

// Check mode fails a file exactly when aligning would change it, and names
// the first header that aligning moves.
TEST(Check, FindsTheFirstHeaderAligningMoves) {
  int n = 0;
  for (const std::string &input : TableAndGenerated()) {
    for (int block : Blocks) {
      SCOPED_TRACE("input " + std::to_string(n) + ", block " + std::to_string(block));
      AlignResult r = Check(input, block);
      EXPECT_EQ(r.unaligned, FirstUnaligned(input, block));
      EXPECT_EQ(r.unaligned == -1, Align(input, Block(block)) == input);
    }
    n++;
  }
}

// However few spaces a brace would get, one is a change: a header whose
// brace stands 1, 2 or 511 bytes before its place is not aligned.
TEST(Check, EveryMissingSpaceCounts) {
  for (int brace : {510, 509, 508, 511, 1022, 1021}) {
    SCOPED_TRACE("brace at " + std::to_string(brace));
    const std::string input = "headerid" + std::string(brace - 8, 'x') + "}tail";
    const AlignResult r = Check(input, 512);
    EXPECT_EQ(r.unaligned, brace % 512 == 510 ? -1 : 0);
    EXPECT_EQ(r.unaligned, FirstUnaligned(input, 512));
  }
}

TEST(Check, FindsAnUnalignedHeaderOnTheWindowEdge) {
  ForEachWay([] {
    for (size_t kw = R - 9; kw <= R + 1; kw++) {
      for (size_t brace : {kw + 8, R, R + 1, R + 8, 2 * R}) {
        if (brace < kw + 8) continue;
        SCOPED_TRACE("keyword at " + std::to_string(kw) + ", brace at " + std::to_string(brace));
        // An aligned header before it, and another unaligned one after it.
        const std::string input = Place(2 * R + 300, {{0, "headerid"},
                                                      {510, "}"},
                                                      {kw, "HeaderID"},
                                                      {brace, "}"},
                                                      {2 * R + 100, "HEADERID}"}});
        AlignResult r = Check(input);
        EXPECT_EQ(r.unaligned, static_cast<int64_t>(kw));
        EXPECT_EQ(r.headers, 1);
      }
    }
  });
}

TEST(Check, TakesTheBlockGiven) {
  const std::string at510 = Place(5000, {{3, "headerid"}, {510, "}"}});
  EXPECT_EQ(Check(at510, AlignSize).unaligned, -1);
  EXPECT_EQ(Check(at510, 4096).unaligned, 3);
  const std::string at4094 = Place(5000, {{3, "headerid"}, {4094, "}"}});
  EXPECT_EQ(Check(at4094, 4096).unaligned, -1);
  EXPECT_EQ(Check(at4094, MiB).unaligned, 3);
}

TEST(Check, StopsReadingAtTheFirstUnalignedHeader) {
  const std::string input = Place(8 * R, {{100, "headerid"}, {3 * R + 5, "}"}});
  long where = 0;
  EXPECT_EQ(Check(input, AlignSize, &where).unaligned, 100);
  EXPECT_GT(where, static_cast<long>(3 * R));  // it read on to the brace
  EXPECT_LT(where, static_cast<long>(5 * R));

  const std::string aligned = Align(input);
  EXPECT_EQ(Check(aligned, AlignSize, &where).unaligned, -1);
  EXPECT_EQ(where, static_cast<long>(aligned.size()));
}

// In place, a file is checked first and aligned only where a header needs
// spaces: from the window as check mode left it where that holds the whole
// input, else read again. Returns the output; held gets what check mode said.
std::string CheckThenAlign(const std::string &input, int block, int &held) {
  std::FILE *in = Holding(input), *out = std::tmpfile();
  PassSettings s = Block(block);
  s.checkOnly = true;
  AlignResult c = AlignHeaders(in, nullptr, s);
  EXPECT_EQ(c.fault, Fault::None);
  held = c.held;
  s.checkOnly = false;
  if (c.unaligned >= 0 && held >= 0) {
    EXPECT_EQ(AlignHeld(held, out, s).fault, Fault::None);
  } else if (c.unaligned >= 0) {
    std::rewind(in);
    EXPECT_EQ(AlignHeaders(in, out, s).fault, Fault::None);
  }
  std::fclose(in);
  const std::string written = WrittenTo(out);
  return c.unaligned < 0 ? input : written;
}

// A file that fits the window is held by check mode and aligned from it,
// exactly as a file read again; one byte more, or a brace past the first
// window, and check mode says it is not held.
TEST(Check, HoldsAnInputThatFitsTheWindow) {
  struct Row {
    size_t length, keyword, brace;
    bool held;
  };
  const Row rows[] = {
      {20, 0, 9, true},
      {R + 7, 3, R + 6, true},
      {R + 7, R - 1, R + 6, true},
      {R + 7, 3, 40, true},
      {R + 8, 3, 40, false},
      {R + 9, 3, 40, false},
      {R + 9, R - 20, R + 8, false},
      {2 * R, 3, R + 100, false},
      {R + 7, 3, 0, false},
  };
  for (int block : Blocks) {
    for (const Row &row : rows) {
      SCOPED_TRACE(std::to_string(block) + " " + std::to_string(row.length) + " " +
                   std::to_string(row.keyword) + " " + std::to_string(row.brace));
      std::string input = Place(row.length, {{row.keyword, "HeaderID"}});
      if (row.brace >= row.keyword + 8) input[row.brace] = '}';
      int held = 0;
      const std::string out = CheckThenAlign(input, block, held);
      EXPECT_TRUE(SameBytes(out, Expected(input, block)));
      EXPECT_EQ(held >= 0, row.held && out != input);
      if (held >= 0) {
        EXPECT_EQ(held, static_cast<int>(input.size()));
      }
      // Already aligned, it needs nothing, and nothing is written.
      int again = 0;
      EXPECT_TRUE(SameBytes(CheckThenAlign(out, block, again), out));
    }
  }
}

// Check mode needs no output at all.
TEST(Check, ReadErrorEndsThePass) {
  std::FILE *in = std::fopen("/", "rb");
  ASSERT_NE(in, nullptr);
  PassSettings s;
  s.checkOnly = true;
  AlignResult r = AlignHeaders(in, nullptr, s);
  EXPECT_EQ(r.fault, Fault::Read);
  EXPECT_EQ(r.error, EISDIR);
  std::fclose(in);
}

using Calls = std::vector<std::pair<int64_t, int64_t>>;

void Record(int64_t bytesRead, int64_t headers, void *context) {
  static_cast<Calls *>(context)->push_back({bytesRead, headers});
}

Calls Progress(const std::string &input, bool checkOnly) {
  Calls calls;
  PassSettings s;
  s.checkOnly = checkOnly;
  s.progress = Record;
  s.context = &calls;
  Align(input, s);
  return calls;
}

TEST(Progress, ReachesTheInputsSizeAndHeaderCount) {
  std::string many;
  int64_t manyHeaders = 0;
  for (; many.size() < 3 * R; manyHeaders++)
    many += "HeaderID " + std::to_string(manyHeaders) + " }" + Filler(manyHeaders % 1500);
  const std::pair<std::string, int64_t> cases[] = {
      {"", 0}, {"abc", 0}, {"headerid}", 1}, {Filler(R + 8), 0}, {many, manyHeaders}};
  for (const auto &[plain, headers] : cases) {
    for (bool checkOnly : {false, true}) {
      // Check mode reads all of an aligned input.
      const std::string input = checkOnly ? Align(plain) : plain;
      SCOPED_TRACE(std::to_string(input.size()) + (checkOnly ? " checked" : " aligned"));
      const Calls calls = Progress(input, checkOnly);
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back().first, static_cast<int64_t>(input.size()));
      EXPECT_EQ(calls.back().second, headers);
      EXPECT_GE(calls.size(), input.size() / R + 1);
      for (size_t n = 1; n < calls.size(); n++) {
        EXPECT_LE(calls[n - 1].first, calls[n].first);
        EXPECT_LE(calls[n - 1].second, calls[n].second);
      }
    }
  }
}

struct Search {
  std::string window;
  int start, size, found;
};

// Out's n bytes from at made unreadable, and readable again.
void Poison(int at, int n) { ASAN_POISON_MEMORY_REGION(Out + at, n); }
void Unpoison(int at, int n) { ASAN_UNPOISON_MEMORY_REGION(Out + at, n); }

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
  // Candidates of the prefilters: the vector ways' h and d 7 on, the
  // portable way's h and i 6 on, and then its e.
  std::vector<std::string> units = {"hd", "HxiD", "hxxxxxxd", "hhhhhhiiiiii", "hexxxxix", "hexi"};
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

// No way loads past Out[Size + 6]: the bytes after it are poisoned for
// AddressSanitizer around each call (in other builds the poison is a no-op
// and the result is still checked). The sizes end every step and every lane
// of every way; the bytes make each step a candidate, so that the full test
// of all 8 bytes runs too, and put the keyword's d at Size + 6.
TEST(CheckBlock, NoWayLoadsPastTheBound) {
  const std::string units[] = {"hd", "h", "headerid", "hxxxxxxd", "hexxxxid"};
  for (const std::string &unit : units) {
    for (int size = 0; size <= 300; size++) {
      for (int p = 0; p < size + 7; p++) Out[p] = unit[p % unit.size()];
      if (size >= 1) std::memcpy(Out + size - 1, "HEADERID", 8);  // the last position's
      for (int start : {0, 1, 7, size / 2}) {
        if (start > size) continue;
        const int expected = PlainSearch(start, size);
        for (const Way &w : Ways()) {
          Poison(size + TailSize - 1, 64);
          const int got = w.search(start, size);
          Unpoison(size + TailSize - 1, 64);
          EXPECT_EQ(got, expected) << unit << " " << w.name << " " << start << " " << size;
        }
      }
    }
  }
}

}  // namespace
