// Where the program's lines go, decided before the first is printed, and the
// standard streams as a shell may hand them over: closed, read twice, full.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "hdralign.h"
#include "oracle.h"
#include "run.h"
#include "same_bytes.h"
#include "says.h"
#include "terminal.h"

namespace {

namespace fs = std::filesystem;

const std::string Self = "./hdralign";

const Says Say(Self);
const std::string BadBlock3K = Say.InvalidBlock("3K");

struct Row {
  const char *script;
  int status;
  std::string out, err;
  const char *file = nullptr;  // a file the run must leave holding want
  std::string want = "";
};

class Lines : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    a = Sample(3000);
    Write(dir / "a.dat", a);
    Write(dir / "b.dat", Sample(2500));
    fs::create_symlink(HDRALIGN_BIN, dir / "hdralign");
  }

  // Runs script with sh in dir, where ./hdralign is the program.
  Result Shell(const std::string &script) { return Exec({"sh", "-c", script}, "/bin/sh"); }

  void Check(const Row &r) {
    Result got = Shell(r.script);
    EXPECT_EQ(got.status, r.status) << r.script;
    EXPECT_EQ(got.out, r.out) << r.script;
    EXPECT_EQ(got.err, r.err) << r.script;
    EXPECT_TRUE(SameBytes(Read(dir / "a.dat"), a)) << r.script;
    if (r.file) {
      EXPECT_TRUE(SameBytes(Read(dir / r.file), r.want)) << r.script;
    }
    for (const char *f : {"f", "a.mod", "o.mod", "missing.mod"}) fs::remove(dir / f);
    Write(dir / "a.dat", a);  // for the next row, should this one have harmed it
  }

  std::string a;
};

// A line about the command line is printed before anything tells the input
// from the output; where standard output may be a file the arguments name, it
// goes to standard error.
TEST_F(Lines, OptionErrorsKeepOutOfTheData) {
  const Row rows[] = {
      {"./hdralign -x a.dat - 1<>a.dat", 1, "", Say.Unknown("-x")},
      {"for f in a b; do ./hdralign -b 3K $f.dat -; done > f", 1, "", BadBlock3K + BadBlock3K, "f",
       ""},
      {"./hdralign -x a.dat f > f", 1, "", Say.Unknown("-x"), "f", ""},
      {"./hdralign --frob=f a.dat > f", 1, "", Say.Unknown("--frob=f"), "f", ""},
      {"./hdralign -b3K a.dat >> a.mod", 1, "", BadBlock3K, "a.mod", ""},
      {"./hdralign -nx a.dat f > f", 1, "", Say.Unknown("-nx"), "f", ""},
      // Nothing names standard output: the line stays there.
      {"./hdralign -x a.dat o.mod", 1, Say.Unknown("-x"), ""},
      {"./hdralign -b 3K b.dat > f", 1, "", "", "f", BadBlock3K},
      {"./hdralign > f", 1, "", "", "f", Say.Usage()},
  };
  for (const Row &r : rows) Check(r);
}

// With the options read, a line goes to standard error when standard output
// is the input, either output or a file to check; --check decides once for
// all its files.
TEST_F(Lines, RunAndCheckLinesKeepOutOfTheirFiles) {
  const Row rows[] = {
      {": > missing.mod; ./hdralign missing.dat >> missing.mod", 2, "",
       Say.CannotOpen("missing.dat"), "missing.mod", ""},
      {": > o.mod; ./hdralign missing.dat o.mod 1<o.mod", 2, "", Say.CannotOpen("missing.dat"),
       "o.mod", ""},
      {"./hdralign --check missing.dat a.dat >> a.dat", 2, "",
       Say.CannotOpen("missing.dat") + Say.NotAligned("a.dat", 2)},
      {"./hdralign --check - missing.dat < a.dat 1<>a.dat", 2, "",
       Say.NotAligned("-", 2) + Say.CannotOpen("missing.dat")},
      // Standard output is none of the files: the lines stay there.
      {"./hdralign - nodir/o.mod < a.dat", 2, Say.CannotOpenOut("nodir/o.mod"), ""},
      {"./hdralign --check - < a.dat", 4, Say.NotAligned("-", 2), ""},
  };
  for (const Row &r : rows) Check(r);
}

// /dev/null stands in for a closed descriptor so that no file takes its
// number, but "-" on it is no empty file, and no line goes into it.
TEST_F(Lines, ClosedStandardStreamsAreNoFiles) {
  const Row rows[] = {
      {"./hdralign a.dat - >&-", 2, "", Say.CannotOpenOut("-")},
      {"./hdralign - <&- >&-", 2, "", Say.CannotOpen("-")},
      {"./hdralign - o.mod <&-", 2, Say.CannotOpen("-"), ""},
      {"./hdralign --check - <&-", 2, Say.CannotOpen("-"), ""},
      {"./hdralign --check a.dat >&-", 4, "", Say.NotAligned("a.dat", 2)},
      {"./hdralign missing.dat o.mod >&-", 2, "", Say.CannotOpen("missing.dat")},
      {"./hdralign -x a.dat >&-", 1, "", Say.Unknown("-x")},
      {"./hdralign >&-", 1, "", Say.Usage()},
      // Nothing of standard input is read when the output can't be opened.
      {"{ ./hdralign - - >&-; s=$?; cat > f; exit $s; } < a.dat", 2, "", Say.CannotOpenOut("-"),
       "f", a},
      // A path that reaches the closed descriptor names /dev/null by then.
      {"./hdralign a.dat /dev/stdout >&-", 0, "", ""},
      {"./hdralign a.dat >&-", 0, "", "", "a.mod", Expected(a)},
      // A closed standard error is kept from the files too: the line of -v
      // goes nowhere, and is no failing write.
      {"mkdir -p out && ./hdralign -v -t out a.dat >&- 2>&-", 0, "", "", "out/a.mod", Expected(a)},
      {"./hdralign -v a.dat o.mod 2>&-", 0,
       Says::Told("a.dat", "o.mod", HeadersIn(a), Expected(a).size() - a.size()), "", "o.mod",
       Expected(a)},
  };
  for (const Row &r : rows) Check(r);
  EXPECT_FALSE(fs::exists(dir / "o.mod"));
}

// Help and version are the data asked for; a line that can't be written is
// a failing write too, status 3, but an option error's, which keeps its 1.
TEST_F(Lines, FailingWritesOfAnswers) {
  const std::string full = Say.CannotWrite("-", "No space left on device");
  const std::string closed = Say.CannotWrite("-", "Bad file descriptor");
  const Row rows[] = {
      {"./hdralign --help > /dev/full", 3, "", full},
      {"./hdralign --version > /dev/full", 3, "", full},
      {"./hdralign --help >&-", 3, "", closed},
      {"./hdralign --version >&-", 3, "", closed},
      {"./hdralign --version", 0, "hdralign " HDRALIGN_VERSION "\n", ""},
      {"./hdralign > /dev/full", 1, "", ""},
      {"./hdralign -x a.dat > /dev/full", 1, "", ""},
      {"./hdralign --ver a.dat > /dev/full", 1, "", ""},
      // A file's line that can't be written is a failing write of the run's.
      {"./hdralign missing.dat o.mod > /dev/full", 3, "", full},
      {"./hdralign -v missing.dat > /dev/full", 3, "", full},
      {"./hdralign -v a.dat o.mod > /dev/full", 3, "", full, "o.mod", Expected(a)},
      {"mkdir -p out && ./hdralign -v -t out a.dat > /dev/full", 3, "", full, "out/a.mod",
       Expected(a)},
      {"./hdralign a.dat o.mod && ./hdralign --check -v o.mod > /dev/full", 3, "", full, "o.mod",
       Expected(a)},
      {"./hdralign --check a.dat > /dev/full", 3, "", full},
      // Where standard error is what fails, the status alone says it.
      {"./hdralign missing.dat - 2> /dev/full", 3, "", ""},
      {"./hdralign -v a.dat - > o.mod 2> /dev/full", 3, "", "", "o.mod", Expected(a)},
  };
  for (const Row &r : rows) Check(r);
}

// Each "-" is checked from where the last stopped, its offsets counted from
// there; a check that stops early leaves the input after the chunk it read.
TEST_F(Lines, CheckReadsStandardInputMoreThanOnce) {
  std::string first = "# headerid one}";
  first.resize(TailSize + ReadSize, 'x');  // the first two reads, exactly
  const std::string second = "# HEADERID two}" + std::string(100, 'y');
  Write(dir / "two.dat", first + second);
  Write(dir / "aligned.mod", Expected(a));
  const std::string two = Say.NotAligned("-", 2);
  const Row rows[] = {
      {"./hdralign --check - - < two.dat", 4, two + two, ""},
      {"./hdralign --check - - - < aligned.mod", 0, "", ""},
      {"cat a.dat | ./hdralign --check - -", 4, two, ""},
      {"cat aligned.mod | ./hdralign --check - a.dat -", 4, Say.NotAligned("a.dat", 2), ""},
  };
  for (const Row &r : rows) Check(r);
}

// On a terminal the end of input is a keystroke, and more may be typed after
// it: the second "-" reads on past the first one's end.
TEST_F(Lines, CheckReadsATerminalAfterItsEnd) {
  if (Script().empty()) GTEST_SKIP() << NoScript;
  const std::string typed = "printf 'x\\n\\004# headerid}\\n\\004' | ";
  Result got = Shell(typed + Script() + " -qec './hdralign --check - -' /dev/null");
  EXPECT_EQ(got.status, 4);
  EXPECT_NE(got.out.find("./hdralign: -: header at offset 2 is not aligned\r\n"), std::string::npos)
      << Excerpt(got.out);
}

// Two nodes of one block device are one file, whatever their inodes. An
// unbound loop device holds nothing and takes no write, should a test fail.
TEST_F(Lines, SecondNodeOfTheInputDeviceIsTheInput) {
  std::string number;
  for (int n = 0; n < 64 && number.empty(); n++) {
    const std::string sys = "/sys/block/loop" + std::to_string(n);
    std::ifstream size(sys + "/size"), dev(sys + "/dev");
    std::string blocks;
    if (size >> blocks && blocks == "0") dev >> number;
  }
  if (number.empty()) GTEST_SKIP() << "no unbound loop device in /sys/block";
  const unsigned major = std::stoul(number),
                 minor = std::stoul(number.substr(number.find(':') + 1));
  for (const char *node : {"blk1", "blk2"})
    if (mknod((dir / node).c_str(), S_IFBLK | 0600, makedev(major, minor)) != 0)
      GTEST_SKIP() << "mknod: " << std::strerror(errno);
  const Row rows[] = {
      {"./hdralign blk1 blk2", 2, Say.IsTheInput("blk2"), ""},
      {"./hdralign blk1 - 1<>blk2", 2, "", Say.IsTheInput("-")},
      {"./hdralign - blk2 < blk1", 2, Say.IsTheInput("blk2"), ""},
      {"./hdralign blk1 /dev/stdout 1<>blk2", 2, "", Say.IsTheInput("/dev/stdout")},
  };
  for (const Row &r : rows) Check(r);
}

}  // namespace
