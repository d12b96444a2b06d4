// The front end's pieces on tables of cases (derived names, the same-file
// test, the ranking of statuses, the long options), and a single run of the
// built program: its lines, statuses and files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "hdralign.h"
#include "keys.h"
#include "lines.h"
#include "names.h"
#include "options.h"
#include "oracle.h"
#include "run.h"
#include "same_bytes.h"
#include "streams.h"

namespace {

namespace fs = std::filesystem;
using frontend::CreateFileName;
using frontend::NameSize;
using frontend::OutFileName;

struct Name {
  const char *input, *output;
};

TEST(CreateFileName, ReplacesLastExtensionOfBaseName) {
  const Name cases[] = {
      {"img_0001.dat", "img_0001.mod"}, {"a/b.c.d", "b.c.mod"}, {"noext", "noext.mod"},
      {"dir.d/file", "file.mod"},       {"/x/.hidden", ".mod"}, {"dir/", ".mod"},
      {"trailing.", "trailing.mod"},    {"x.mod", "x.mod"},     {"../runs.2/f.dat", "f.mod"},
  };
  for (const Name &c : cases) {
    EXPECT_TRUE(CreateFileName(c.input)) << c.input;
    EXPECT_STREQ(OutFileName, c.output) << c.input;
  }
}

TEST(CreateFileName, RefusesNameThatDoesNotFit) {
  std::string fits(NameSize - 5, 'a'), longer(NameSize - 4, 'a');
  EXPECT_TRUE(CreateFileName(fits.c_str()));
  EXPECT_EQ(std::string(OutFileName), fits + ".mod");
  EXPECT_FALSE(CreateFileName(longer.c_str()));
  EXPECT_FALSE(CreateFileName(("d/" + longer + ".dat").c_str()));
}

// One file is one inode of one file system, and a block device is its device
// number whatever node names it; two file systems reuse inode numbers.
TEST(SameFile, ComparesInodeWithinFileSystemAndBlockDevicesByNumber) {
  struct Pair {
    mode_t a, b;
    dev_t devA, devB;
    ino_t inoA, inoB;
    dev_t rdevA, rdevB;
    bool same;
  };
  const Pair pairs[] = {
      {S_IFREG, S_IFREG, 5, 5, 12, 12, 0, 0, true},
      {S_IFREG, S_IFREG, 5, 6, 12, 12, 0, 0, false},
      {S_IFREG, S_IFREG, 5, 5, 12, 13, 0, 0, false},
      {S_IFIFO, S_IFIFO, 5, 6, 12, 12, 0, 0, false},
      {S_IFBLK, S_IFBLK, 5, 6, 12, 13, 0x700, 0x700, true},
      {S_IFBLK, S_IFBLK, 5, 5, 12, 12, 0x700, 0x701, false},
      {S_IFBLK, S_IFREG, 5, 5, 12, 13, 0x700, 0x700, false},
      {S_IFCHR, S_IFCHR, 5, 6, 12, 13, 0x103, 0x103, false},
  };
  for (const Pair &p : pairs) {
    struct stat a = {}, b = {};
    a.st_mode = p.a, b.st_mode = p.b;
    a.st_dev = p.devA, b.st_dev = p.devB;
    a.st_ino = p.inoA, b.st_ino = p.inoB;
    a.st_rdev = p.rdevA, b.st_rdev = p.rdevB;
    const auto row = ::testing::Message()
                     << std::oct << p.a << " " << p.b << std::dec << " dev " << p.devA << "/"
                     << p.devB << " ino " << p.inoA << "/" << p.inoB;
    EXPECT_EQ(frontend::SameFile(a, b), p.same) << row;
    EXPECT_EQ(frontend::SameFile(b, a), p.same) << row;
  }
}

// A run of many files ends with its worst status: 3 over 2 over 4 over 0,
// and a status of no rank (1 here, or one added later) just below 3, so that
// no failure is folded away.
TEST(Worse, RanksTheStatusesOfManyFiles) {
  const struct {
    int a, b, worse;
  } rows[] = {
      {0, 0, 0}, {0, 4, 4}, {4, 2, 2}, {2, 3, 3}, {0, 3, 3}, {4, 3, 3},
      {1, 0, 1}, {1, 4, 1}, {1, 2, 1}, {1, 3, 3}, {9, 2, 9}, {9, 3, 3},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(frontend::Worse(r.a, r.b), r.worse) << r.a << " " << r.b;
    EXPECT_EQ(frontend::Worse(r.b, r.a), r.worse) << r.b << " " << r.a;
  }
}

// The table of files by device and inode, on made-up keys: the same inode
// on two devices is two files; with every key in one bucket, and past the
// first size, each key still finds its own value, and a second value for a
// key replaces the first in its slot.
TEST(KeyTable, KeepsEachKeyApart) {
  using frontend::Get;
  using frontend::Key;
  using frontend::KeyTable;
  using frontend::Put;
  for (bool oneBucket : {false, true}) {
    SCOPED_TRACE(oneBucket ? "every key in one bucket" : "spread");
    KeyTable t;
    if (oneBucket) t.hash = [](Key) { return uint64_t{7}; };
    EXPECT_EQ(Get(t, Key{1, 1}), -1);
    ASSERT_TRUE(Put(t, Key{1, 42}, 1));
    ASSERT_TRUE(Put(t, Key{2, 42}, 2));
    EXPECT_EQ(Get(t, Key{1, 42}), 1);
    EXPECT_EQ(Get(t, Key{2, 42}), 2);
    EXPECT_EQ(Get(t, Key{3, 42}), -1);
    const size_t first = t.size;
    const int many = 3000;
    for (int n = 0; n < many; n++) ASSERT_TRUE(Put(t, Key{9, static_cast<ino_t>(n)}, n + 10));
    EXPECT_GT(t.size, first);
    for (int n = 0; n < many; n++) ASSERT_EQ(Get(t, Key{9, static_cast<ino_t>(n)}), n + 10) << n;
    EXPECT_EQ(Get(t, Key{9, many}), -1);
    EXPECT_EQ(Get(t, Key{1, 42}), 1);
    const size_t used = t.used;
    ASSERT_TRUE(Put(t, Key{9, 100}, 6));
    EXPECT_EQ(Get(t, Key{9, 100}), 6);
    EXPECT_EQ(Get(t, Key{9, 101}), 111);
    EXPECT_EQ(t.used, used);
    frontend::FreeTable(t);
  }
}

// A probe that starts at the last slot goes on from the first: every key
// hashed there is kept and found, and no slot past the last is touched
// (AddressSanitizer sees the array's end).
TEST(KeyTable, ProbeWrapsPastTheLastSlot) {
  frontend::KeyTable t;
  t.hash = [](frontend::Key) { return ~uint64_t{0}; };
  ASSERT_TRUE(frontend::Reserve(t, 8));
  const size_t size = t.size;
  for (int n = 0; n < 8; n++)
    ASSERT_TRUE(frontend::Put(t, frontend::Key{4, static_cast<ino_t>(n)}, n));
  EXPECT_EQ(t.size, size);
  for (int n = 0; n < 8; n++)
    EXPECT_EQ(frontend::Get(t, frontend::Key{4, static_cast<ino_t>(n)}), n);
  EXPECT_EQ(frontend::Get(t, frontend::Key{4, 8}), -1);
  frontend::FreeTable(t);
}

// Room reserved for n keys holds them without growing, in at most 4n/3 + 16
// slots: the memory a batch of a million files may spend per file.
TEST(KeyTable, ReservedRoomHoldsItsKeys) {
  for (size_t count : {0ul, 1ul, 11ul, 12ul, 13ul, 1000ul, 1ul << 20, (1ul << 20) + 1}) {
    SCOPED_TRACE(count);
    frontend::KeyTable t;
    ASSERT_TRUE(frontend::Reserve(t, count));
    const size_t size = t.size;
    EXPECT_LE(size, 4 * count / 3 + 16);
    for (size_t n = 0; n < count; n++)
      ASSERT_TRUE(frontend::Put(t, frontend::Key{3, static_cast<ino_t>(n * 977)}, 1));
    EXPECT_EQ(t.size, size);
    EXPECT_EQ(frontend::Get(t, frontend::Key{3, static_cast<ino_t>((count / 2) * 977)}),
              count ? 1 : -1);
    frontend::FreeTable(t);
  }
}

// A long option is its whole name or a prefix of one name alone, as
// getopt_long reads it: what an argument after the files is taken for.
TEST(MatchLong, TakesWholeNamesAndPrefixesOfOneName) {
  const struct {
    const char *arg;
    const char *name;  // nullptr: none
    bool ambiguous;
  } rows[] = {
      {"in-place", "in-place", false},
      {"in", "in-place", false},
      {"t", "target-directory", false},
      {"files0", "files0-from", false},
      {"ver", nullptr, true},
      {"v", nullptr, true},
      {"verb", "verbose", false},
      {"version", "version", false},
      {"in-placex", nullptr, false},
      {"", nullptr, false},
      {"x", nullptr, false},
      {"no-clobber", "no-clobber", false},
  };
  for (const auto &r : rows) {
    bool ambiguous = !r.ambiguous;
    const option *o = frontend::MatchLong(r.arg, std::strlen(r.arg), ambiguous);
    EXPECT_STREQ(o ? o->name : nullptr, r.name) << r.arg;
    EXPECT_EQ(ambiguous, r.ambiguous) << r.arg;
  }
}

// The built program on one input, in a folder of its own.
class SingleRun : public TempFolder {};

struct Row {
  std::vector<std::string> args;
  int status;
  std::string out;
};

TEST_F(SingleRun, ReportsUsageAndOpenFailures) {
  Write(dir / "in.dat", Sample(600));
  fs::create_directory(dir / "adir.d");
  const Row rows[] = {
      {{"hdralign"}, 1, "Usage: hdralign input-file [output-file]\n"},
      {{"tools/hdr"}, 1, "Usage: tools/hdr input-file [output-file]\n"},
      {{"hdralign", "missing.dat"}, 2, "hdralign: cannot open input file \"missing.dat\"\n"},
      {{"hdralign", "missing.dat", "nodir/x"},
       2,
       "hdralign: cannot open input file \"missing.dat\"\n"},
      {{"hdralign", "adir.d"}, 2, "hdralign: cannot open input file \"adir.d\"\n"},
      {{"hdralign", "in.dat", "nodir/o.mod"},
       2,
       "hdralign: cannot open output file \"nodir/o.mod\"\n"},
      {{"hdralign", "in.dat", "adir.d"}, 2, "hdralign: cannot open output file \"adir.d\"\n"},
      {{"hdralign", "in.dat", "/dev/null"}, 0, ""},
      {{"hdralign", "/dev/null", "/dev/null"}, 0, ""},
  };
  for (const Row &r : rows) {
    Result got = Exec(r.args);
    EXPECT_EQ(got.status, r.status) << r.args.back();
    EXPECT_EQ(got.out, r.out) << r.args.back();
  }
  EXPECT_FALSE(fs::exists(dir / "missing.mod"));
  EXPECT_FALSE(fs::exists(dir / "adir.mod"));
  EXPECT_FALSE(fs::exists(dir / "in.mod"));
}

TEST_F(SingleRun, EmptyArgumentVector) {
  char *argv[] = {nullptr};
  Result got = RunArgv(argv, dir);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "Usage: hdralign input-file [output-file]\n");
}

TEST_F(SingleRun, DerivesOutputInCurrentDirectory) {
  fs::create_directory(dir / "sub.d");
  std::string input = Sample(5000);
  Write(dir / "sub.d/frames.v1.dat", input);
  Result got = Exec({"hdralign", "sub.d/frames.v1.dat"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(SameBytes(Read(dir / "frames.v1.mod"), Expected(input)));
  EXPECT_FALSE(fs::exists(dir / "sub.d/frames.v1.mod"));
}

TEST_F(SingleRun, TakesSecondArgumentAsTypedAndIgnoresTheRest) {
  fs::create_directory(dir / "sub");
  std::string input = Sample(5000);
  Write(dir / "in.dat", input);
  Write(dir / "sub/result", std::string(1 << 20, 'o'));  // longer than the new contents
  Result got = Exec({"hdralign", "in.dat", "sub/result", "extra", "more"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(SameBytes(Read(dir / "sub/result"), Expected(input)));
  EXPECT_FALSE(fs::exists(dir / "in.mod"));
  EXPECT_FALSE(fs::exists(dir / "extra"));
}

TEST_F(SingleRun, RefusesToOverwriteInput) {
  const std::string input = Sample(3000);
  Write(dir / "f", input);
  Write(dir / "x.mod", input);
  fs::create_symlink("f", dir / "link");
  fs::create_hard_link(dir / "f", dir / "hard");
  fs::create_directory(dir / "sub");
  const std::string abs = (dir / "f").string();
  const std::vector<std::vector<std::string>> spellings = {
      {"f", "f"},    {"f", "./f"},         {"f", abs}, {"f", "link"},    {"link", "f"},
      {"f", "hard"}, {"hard", "sub/../f"}, {"x.mod"},  {"sub/../x.mod"}, {abs, "link"},
  };
  for (const auto &s : spellings) {
    std::vector<std::string> args = {"hdralign"};
    args.insert(args.end(), s.begin(), s.end());
    const std::string output = s.size() > 1 ? s[1] : "x.mod";
    Result got = Exec(args);
    EXPECT_EQ(got.status, 2) << s[0] << " " << output;
    EXPECT_EQ(got.out, "hdralign: output file \"" + output + "\" is the input file\n");
  }
  EXPECT_TRUE(SameBytes(Read(dir / "f"), input));
  EXPECT_TRUE(SameBytes(Read(dir / "x.mod"), input));
}

// A FIFO's open would wait for the other end, which the run itself would be.
TEST_F(SingleRun, RefusesTheSameFifoAtOnce) {
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("fifo", dir / "link");
  for (const char *output : {"fifo", "link"}) {
    Result got = Exec({"hdralign", "fifo", output});
    EXPECT_EQ(got.status, 2) << output;
    EXPECT_EQ(got.out, "hdralign: output file \"" + std::string(output) + "\" is the input file\n");
  }
}

TEST_F(SingleRun, FullDiskIsAFailure) {
  for (size_t n : {3ul, 3ul << 20}) {
    Write(dir / "in.dat", Sample(n).substr(0, n));
    Result got = Exec({"hdralign", "in.dat", "/dev/full"});
    EXPECT_EQ(got.status, 3) << n;
    EXPECT_EQ(got.out,
              "hdralign: cannot write output file \"/dev/full\": No space left on device\n");
  }
}

// In a pipe the output's position can't be asked of the stream; the braces
// must land on the block ends all the same.
TEST_F(SingleRun, WritesIntoFifoAndPipe) {
  std::string input = Sample(3 << 20);
  Write(dir / "in.dat", input);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::string fromFifo;
  std::thread reader([&] { fromFifo = Read(dir / "fifo"); });
  Result got = Exec({"hdralign", "in.dat", "fifo"});
  reader.join();
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(SameBytes(fromFifo, Expected(input)));

  got = Exec({"hdralign", "in.dat", "/dev/stdout"});
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(SameBytes(got.out, Expected(input)));
}

}  // namespace
