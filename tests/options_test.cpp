// The program's options, run on the built binary: their exact lines and
// statuses, block sizes, --no-clobber and --check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hdralign.h"
#include "oracle.h"
#include "run.h"
#include "same_bytes.h"
#include "says.h"

namespace {

namespace fs = std::filesystem;

// Runs the hdralign program with given arguments and compares its exit status and printed text
// with what is expected. Tables of Row values go through Check, which calls Hdralign; tests that
// need to look inside the output call Hdralign themselves. The bytes of aligned files are compared
// with Expected, which computes them independently of the program. Help, manual page and
// completion script are compared as text, mostly through the sets of names that LongOptions
// extracts. A table runs from top to bottom in one folder, so a row can depend on a file that an
// earlier row or step left there.
const Says Say("hdralign");
// Must stay below Say: objects of one source file are initialized in the order they are defined,
// and this one is built from Say.
const std::string Usage = Say.Usage();

std::string Unknown(const std::string &option) { return Say.Unknown(option); }

std::string InvalidBlock(const std::string &value) { return Say.InvalidBlock(value); }

struct Row {
  std::vector<std::string> args;  // after the program's name
  // In these tables 1 goes with a bad command line, 2 with an input that can't be opened or an
  // output that is refused, 3 with a failed write and 4 with a header that --check finds
  // unaligned.
  int status;
  std::string out;
};

// GoogleTest builds a new fixture for each test, so input and in.dat are set up again every time
// and a test may add files without disturbing the next.
class Options : public TempFolder {
 protected:
  void SetUp() override {
    // This override replaces the base class's SetUp, so it has to call it, and before the first
    // use of dir.
    TempFolder::SetUp();
    input = Sample(5000);
    Write(dir / "in.dat", input);
  }

  Result Hdralign(std::vector<std::string> args) {
    args.insert(args.begin(), "hdralign");
    return Exec(args);
  }

  // The whole output is compared, so an empty out means that the run printed nothing. EXPECT
  // rather than ASSERT lets the remaining rows run after a mismatch, and the joined arguments in
  // the message tell which row failed.
  void Check(const Row &r) {
    Result got = Hdralign(r.args);
    std::string line;
    for (const std::string &a : r.args) line += " " + a;
    EXPECT_EQ(got.status, r.status) << line;
    EXPECT_EQ(got.out, r.out) << line;
  }

  std::string input;
};

TEST_F(Options, LinesAndStatuses) {
  // A rejected option is quoted as it was typed, with its cluster or "=value". Abbreviations work
  // while they fit one option: "--vers" is enough for --version, and "--verb" is accepted but
  // still ends in the usage line because no input follows. After "--", even "--help" is a file
  // name.
  const Row rows[] = {
      {{"--version"}, 0, "hdralign " HDRALIGN_VERSION "\n"},
      {{"--vers"}, 0, "hdralign " HDRALIGN_VERSION "\n"},
      {{"--"}, 1, Usage},
      {{"--check"}, 1, Usage},
      {{"-n"}, 1, Usage},
      {{"--frob", "in.dat"}, 1, Unknown("--frob")},
      {{"-x", "in.dat"}, 1, Unknown("-x")},
      {{"-nx", "in.dat"}, 1, Unknown("-nx")},
      {{"-xn", "in.dat"}, 1, Unknown("-xn")},
      {{"--frob=3", "in.dat"}, 1, Unknown("--frob=3")},
      {{"--help=yes"}, 1, Unknown("--help=yes")},
      // An abbreviation of two options names both, in the order of --help.
      {{"--ver", "in.dat"}, 1, Say.Ambiguous("--ver", "--verbose, --version")},
      {{"--v=1", "in.dat"}, 1, Say.Ambiguous("--v=1", "--verbose, --version")},
      {{"--verb"}, 1, Usage},
      {{"--", "--help"}, 2, "hdralign: cannot open input file \"--help\"\n"},
      {{"--", "-x.dat"}, 2, "hdralign: cannot open input file \"-x.dat\"\n"},
      {{"in.dat", "out.mod", "--frob", "-x"}, 0, ""},
      {{"-n", "--", "in.dat", "o2.mod"}, 0, ""},
      // -v of a run that fails prints only the failure's line.
      {{"-v", "missing.dat", "o3.mod"}, 2, Say.CannotOpen("missing.dat")},
      {{"-v", "in.dat", "/dev/full"}, 3, Say.CannotWrite("/dev/full", "No space left on device")},
  };
  for (const Row &r : rows) Check(r);
}

TEST_F(Options, HelpNamesEveryOptionAndTheManual) {
  Result got = Hdralign({"--help"});
  EXPECT_EQ(got.status, 0);
  // The usage line has to come first, not just somewhere. If the output is shorter than Usage,
  // substr returns what there is and the comparison fails without throwing.
  EXPECT_EQ(got.out.substr(0, Usage.size()), Usage);
  for (const char *option : {"-b, --block-size=N", "-n, --no-clobber", "--check", "--progress",
                             "--sync", "--help", "--version", "hdralign(1)", "(default 512)"})
    EXPECT_NE(got.out.find(option), std::string::npos) << option;
}

TEST_F(Options, OutputPathAfterTheInputIsAPathWhateverItLooksLike) {
  // Once the input has been given, "-n" is no longer an option but the name of the output file.
  // The run below gives no output, so the name comes from the input with its extension replaced:
  // -x.dat becomes -x.mod.
  Check({{"in.dat", "-n"}, 0, ""});
  EXPECT_EQ(Read(dir / "-n"), Expected(input));
  Write(dir / "-x.dat", input);
  Check({{"--", "-x.dat"}, 0, ""});
  EXPECT_EQ(Read(dir / "-x.mod"), Expected(input));
}

TEST_F(Options, ManualPageIsOfThisVersion) {
  std::ifstream man(HDRALIGN_SOURCE_DIR "/man/hdralign.1");
  std::string th;
  // Only the first line of the page is searched, for the name and version inside double quotes. If
  // the page can't be opened, th stays empty and the test fails.
  std::getline(man, th);
  EXPECT_NE(th.find("\"hdralign " HDRALIGN_VERSION "\""), std::string::npos) << th;
}

// The long options in text, as "--name", or "--name=" where a value follows.
std::set<std::string> LongOptions(const std::string &text, bool withEquals = false) {
  std::set<std::string> found;
  // For "--block-size=N" this finds "--block-size", or "--block-size=" with withEquals; the value
  // is left out either way, as capitals are not in the class. The regex needs a name of its own
  // because the iterator keeps a pointer to it.
  const std::regex option(withEquals ? "--[a-z0-9-]+=?" : "--[a-z0-9-]+");
  for (std::sregex_iterator i(text.begin(), text.end(), option), end; i != end; ++i)
    found.insert(i->str());
  return found;
}

// A section of the manual page, from ".SH name" to the next ".SH", with "\-"
// read as "-".
std::string ManualSection(const std::string &name) {
  std::ifstream man(HDRALIGN_SOURCE_DIR "/man/hdralign.1");
  std::string section;
  bool in = false;
  for (std::string line; std::getline(man, line);) {
    // Every ".SH" line decides anew: the wanted heading turns copying on and any other turns it
    // off. The heading itself is copied, so an empty result means that the page or the section was
    // not found.
    if (line.rfind(".SH", 0) == 0) in = line == ".SH " + name;
    if (in) section += line + "\n";
  }
  // Without this, an option written as "\-\-check" in the page would not match the pattern in
  // LongOptions.
  return std::regex_replace(section, std::regex(R"(\\-)"), "-");
}

TEST_F(Options, HelpAndTheManualNameTheSameLongOptions) {
  Result got = Hdralign({"--help"});
  ASSERT_EQ(got.status, 0);
  const std::set<std::string> help = LongOptions(got.out);
  // The loops below would pass on an empty set, so a lower bound makes sure that names were really
  // found in the help.
  EXPECT_GE(help.size(), 11u);
  const std::string synopsis = ManualSection("SYNOPSIS"), options = ManualSection("OPTIONS");
  ASSERT_FALSE(synopsis.empty());
  ASSERT_FALSE(options.empty());
  // An option of the help may appear in either section, while the opposite check below takes names
  // from OPTIONS alone.
  const std::set<std::string> man = LongOptions(synopsis + options);
  for (const std::string &o : help) EXPECT_EQ(man.count(o), 1u) << o << " is not in the manual";
  for (const std::string &o : LongOptions(options))
    EXPECT_EQ(help.count(o), 1u) << o << " is not in --help";
}

TEST_F(Options, HelpFitsIn80ColumnsAfterItsUsageLines) {
  Result got = Hdralign({"--help"});
  ASSERT_EQ(got.status, 0);
  std::istringstream help(got.out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(help, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0] + "\n", Usage);
  // Counts the usage line and the "or:" lines directly after it. The width limit below covers
  // these too; only the search for stray "or:" and "Usage:" starts after them.
  size_t forms = 1;
  while (forms < lines.size() && lines[forms].rfind("  or:  hdralign ", 0) == 0) forms++;
  EXPECT_GE(forms, 2u);
  for (size_t n = 0; n < lines.size(); n++) {
    EXPECT_LE(lines[n].size(), 80u) << lines[n];
    if (n >= forms) {
      EXPECT_EQ(lines[n].find("or:"), std::string::npos) << lines[n];
      EXPECT_EQ(lines[n].find("Usage:"), std::string::npos) << lines[n];
    }
  }
}

// Each long option of --help, with its "=" where it takes a value, so that a
// new one is not forgotten in the bash completion.
TEST_F(Options, CompletionNamesEveryLongOptionOfHelp) {
  Result got = Hdralign({"--help"});
  ASSERT_EQ(got.status, 0);
  const std::string script = Read(HDRALIGN_SOURCE_DIR "/completion/hdralign");
  ASSERT_FALSE(script.empty());
  // The script is searched as text, not run. Keeping the "=" means that an option with a value
  // must appear with it in the script too; extra names there are accepted.
  const std::set<std::string> named = LongOptions(script, true);
  for (const std::string &o : LongOptions(got.out, true))
    EXPECT_EQ(named.count(o), 1u) << o << " is not in completion/hdralign";
}

TEST_F(Options, BlockSizes) {
  // 768 lies between accepted sizes but is not a power of two, and 2M is refused where 1M is
  // accepted. A missing value is reported like an empty one. When -b is repeated the last one
  // counts, so last.mod is compared with blocks of 512.
  const Row rows[] = {
      {{"-b", "0", "in.dat"}, 1, InvalidBlock("0")},
      {{"-b", "511", "in.dat"}, 1, InvalidBlock("511")},
      {{"-b", "768", "in.dat"}, 1, InvalidBlock("768")},
      {{"-b", "2M", "in.dat"}, 1, InvalidBlock("2M")},
      {{"-b", "abc", "in.dat"}, 1, InvalidBlock("abc")},
      {{"-b", "4KiB", "in.dat"}, 1, InvalidBlock("4KiB")},
      {{"-b", "+512", "in.dat"}, 1, InvalidBlock("+512")},
      {{"-b", " 512", "in.dat"}, 1, InvalidBlock(" 512")},
      {{"-b", "0x200", "in.dat"}, 1, InvalidBlock("0x200")},
      {{"-b", "18446744073709551616", "in.dat"}, 1, InvalidBlock("18446744073709551616")},
      // 2^64 + 512: wrapped around in 64 bits, the digits would read as 512.
      {{"-b", "18446744073709552128", "in.dat"}, 1, InvalidBlock("18446744073709552128")},
      {{"--block-size=", "in.dat"}, 1, InvalidBlock("")},
      {{"-b"}, 1, InvalidBlock("")},
      {{"-b", "4k", "in.dat", "4k.mod"}, 0, ""},
      {{"-b", "4K", "in.dat", "4K.mod"}, 0, ""},
      {{"-b4K", "in.dat", "b4K.mod"}, 0, ""},
      {{"--block-size=4096", "in.dat", "4096.mod"}, 0, ""},
      {{"--block-size", "1M", "in.dat", "1M.mod"}, 0, ""},
      {{"-b", "1048576", "in.dat", "1048576.mod"}, 0, ""},
      {{"-b", "1M", "-b", "512", "in.dat", "last.mod"}, 0, ""},
  };
  for (const Row &r : rows) Check(r);
  for (const char *name : {"4k.mod", "4K.mod", "b4K.mod", "4096.mod"})
    EXPECT_TRUE(SameBytes(Read(dir / name), Expected(input, 4096))) << name;
  for (const char *name : {"1M.mod", "1048576.mod"})
    EXPECT_TRUE(SameBytes(Read(dir / name), Expected(input, 1 << 20))) << name;
  EXPECT_TRUE(SameBytes(Read(dir / "last.mod"), Expected(input)));
}

// A batch run with a name collision must not destroy a file.
TEST_F(Options, NoClobberLeavesAnExistingFile) {
  Write(dir / "old.mod", "kept");
  // The link's target doesn't exist, yet the name is taken, so the run must refuse it. Writing
  // through the link would create "nowhere", which is checked at the end.
  fs::create_symlink("nowhere", dir / "dangling.mod");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The order matters: the first run without an output name creates in.mod, and the same command
  // is then refused because of it. /dev/null exists too but is accepted despite -n.
  const Row rows[] = {
      {{"-n", "in.dat", "old.mod"}, 2, "hdralign: output file \"old.mod\" exists\n"},
      {{"--no-clobber", "in.dat", "dangling.mod"},
       2,
       "hdralign: output file \"dangling.mod\" exists\n"},
      {{"-n", "in.dat", "in.dat"}, 2, "hdralign: output file \"in.dat\" is the input file\n"},
      {{"-n", "in.dat", "/dev/null"}, 0, ""},
      {{"-n", "in.dat"}, 0, ""},
      {{"-n", "in.dat"}, 2, "hdralign: output file \"in.mod\" exists\n"},
  };
  for (const Row &r : rows) Check(r);
  EXPECT_EQ(Read(dir / "old.mod"), "kept");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_TRUE(SameBytes(Read(dir / "in.mod"), Expected(input)));
  EXPECT_EQ(Read(dir / "in.dat"), input);
}

std::string NotAligned(const std::string &file, size_t offset) {
  return Say.NotAligned(file, offset);
}

TEST_F(Options, CheckTellsWhetherAligningWouldChangeAFile) {
  fs::copy(HDRALIGN_SOURCE_DIR "/examples/frames.dat", dir / "frames.dat");
  // Creates frames.mod, which the rows below use as an aligned file.
  Check({{"frames.dat"}, 0, ""});
  // A header whose keyword straddles the end of the first window, after an
  // aligned one.
  std::string edge = Expected("headerid}" + std::string(ReadSize + 2000, '.'));
  // The keyword starts three bytes before ReadSize + TailSize, so "Hea" lies before that point and
  // "derID" after it. The reported offset is that of the keyword's first letter, not of the brace.
  const size_t at = ReadSize + TailSize - 3;
  edge.replace(at, 9, "HeaderID}");
  Write(dir / "edge.dat", edge);
  Write(dir / "aligned4k.dat", Expected(input, 4096));
  // A file aligned to 4096 also passes at 512, since 4094 % 512 is 510, but frames.mod fails at
  // 4K. With several inputs, a missing one doesn't stop the later ones from being checked, and its
  // status 2 takes precedence over 4.
  const Row rows[] = {
      {{"--check", "frames.mod"}, 0, ""},
      {{"--check", "frames.dat"}, 4, NotAligned("frames.dat", 0)},
      {{"--check", "edge.dat"}, 4, NotAligned("edge.dat", at)},
      {{"--check", "aligned4k.dat"}, 0, ""},
      {{"--check", "aligned4k.dat", "-b"}, 2, "hdralign: cannot open input file \"-b\"\n"},
      {{"-b", "4K", "--check", "aligned4k.dat", "frames.mod"}, 4, NotAligned("frames.mod", 0)},
      {{"--check", "frames.mod", "edge.dat", "aligned4k.dat", "frames.dat"},
       4,
       NotAligned("edge.dat", at) + NotAligned("frames.dat", 0)},
      {{"--check", "frames.mod", "missing.dat", "frames.dat"},
       2,
       "hdralign: cannot open input file \"missing.dat\"\n" + NotAligned("frames.dat", 0)},
      {{"--check", "--", "-x"}, 2, "hdralign: cannot open input file \"-x\"\n"},
  };
  for (const Row &r : rows) Check(r);
  EXPECT_TRUE(SameBytes(Read(dir / "edge.dat"), edge));  // written nothing
  EXPECT_FALSE(fs::exists(dir / "edge.mod"));
}

// Aligning hdralign's own output gives the same bytes, and --check passes it.
TEST_F(Options, AlignedOutputIsAFixedPoint) {
  // Covers an empty file, one shorter than the eight-letter keyword, and sizes up to 3 MiB; substr
  // cuts the sample to exactly n bytes. A brace already at 510 modulo 512 needs no spaces, so a
  // second pass has nothing to add.
  for (size_t n : {0ul, 7ul, 600ul, 70000ul, 3ul << 20}) {
    Write(dir / "a.dat", Sample(n).substr(0, n));
    ASSERT_EQ(Hdralign({"a.dat", "once.mod"}).status, 0);
    ASSERT_EQ(Hdralign({"once.mod", "twice.mod"}).status, 0);
    EXPECT_TRUE(SameBytes(Read(dir / "once.mod"), Read(dir / "twice.mod"))) << n;
    Check({{"--check", "once.mod", "twice.mod"}, 0, ""});
  }
}

TEST_F(Options, CheckReadsStandardInput) {
  Write(dir / "aligned.mod", Expected(input));
  // Lets the shell script start the program as ./hdralign, which is also the name that its message
  // begins with.
  fs::create_symlink(HDRALIGN_BIN, dir / "hdralign");
  Result got =
      Exec({"sh", "-c", "./hdralign --check - < aligned.mod && ./hdralign --check - < in.dat"},
           "/bin/sh");
  // The "&&" runs the second check only if the first returned 0, so status 4 together with this
  // single line shows that the aligned input passed silently and in.dat did not.
  EXPECT_EQ(got.status, 4);
  EXPECT_EQ(got.out, "./hdralign: -: header at offset 2 is not aligned\n");
}

}  // namespace
