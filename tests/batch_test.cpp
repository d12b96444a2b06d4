// Many inputs in one run: -t DIR, --files0-from, -v, the usage errors of the
// batch options, and a batch that a signal ends in its second input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "oracle.h"
#include "run.h"
#include "same_bytes.h"
#include "says.h"

namespace {

namespace fs = std::filesystem;

const std::string Self = "./hdralign";
const Says Say(Self);
const std::string Usage = Say.Usage();
const std::string WithOperands = Say.WithOperands();
const std::string NeedsBatch = Say.NeedsBatch();
const std::string MemRead = Say.CannotRead("/proc/self/mem", "Input/output error");

// -v's line for an input aligned into out.
std::string Verbose(const std::string &in, const std::string &out, const std::string &bytes,
                    size_t block = 512) {
  return Says::Told(in, out, HeadersIn(bytes), Expected(bytes, block).size() - bytes.size());
}

// -v's line for a file that --check finds aligned.
std::string Checked(const std::string &file, const std::string &bytes) {
  return Says::ToldChecked(file, HeadersIn(bytes));
}

std::string NotAligned(const std::string &file, const std::string &bytes) {
  return Say.NotAligned(file, FirstUnaligned(bytes));
}

struct Row {
  const char *script;
  int status;
  std::string out, err;
  // Files the run must leave holding these bytes; every other file of the
  // fixture must be as it was, and out/ must hold nothing else.
  std::vector<std::pair<std::string, std::string>> files = {};
  std::vector<std::string> absent = {};
};

class Batch : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    fixture = {
        {"a.dat", Sample(3000)},
        {"b.dat", Sample(2500)},
        {"aligned.dat", Expected(Sample(1800))},
        {"one.dat", "headerid }\ndata"},
        {"none.dat", "no keyword here }\n"},
        {"noext", Sample(700)},
        {"x.mod", Sample(1300)},
        {"y.mod", Sample(900)},
        {"a/x.dat", Sample(1500)},
        {"b/x.dat", Sample(1200)},
        {"c/x.dat", Sample(1000)},
        {"a/y.dat", Sample(1100)},
        {"c/b.c.d", Sample(800)},
        {"ab.lst", std::string("a.dat\0b.dat\0", 12)},
        {"open.lst", std::string("a.dat\0b.dat", 11)},
        {"empty.lst", ""},
        {"gap.lst", std::string("a.dat\0\0b.dat\0", 13)},
        {"miss.lst", std::string("a.dat\0missing.dat\0b.dat\0", 24)},
        {"dash.lst", std::string("-\0", 2)},
        {"x.lst", std::string("a/x.dat\0b/x.dat\0", 16)},
        {"y.lst", std::string("a/y.dat\0y.mod\0", 14)},
        {"check.lst", std::string("aligned.dat\0a.dat\0", 18)},
        {"n", Sample(400)},
        {"short.lst", std::string("a.dat\0n", 7)},
        {"tail.lst", std::string("aligned.dat\0\0", 13)},
    };
  }

  const std::string &In(const std::string &name) const {
    for (const auto &[n, bytes] : fixture)
      if (n == name) return bytes;
    ADD_FAILURE() << "no fixture file " << name;
    return fixture[0].second;
  }

  // Each row starts from the same files: the fixture, an empty out/, and
  // ./hdralign, a link to the program.
  void Fresh() {
    for (const auto &e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    for (const auto &[name, bytes] : fixture) {
      fs::create_directories((dir / name).parent_path());
      Write(dir / name, bytes);
    }
    fs::create_directory(dir / "out");
    const char *jobs = std::getenv("HDRALIGN_TEST_JOBS");
    fs::create_symlink(jobs && *jobs ? HDRALIGN_JOBS_WRAPPER : HDRALIGN_BIN, dir / "hdralign");
  }

  // Runs script with sh in dir.
  Result Shell(const std::string &script) { return Exec({"sh", "-c", script}, "/bin/sh"); }

  void Check(const Row &r) {
    Fresh();
    Result got = Shell(r.script);
    EXPECT_EQ(got.status, r.status) << r.script;
    EXPECT_EQ(got.out, r.out) << r.script;
    EXPECT_EQ(got.err, r.err) << r.script;
    std::set<std::string> listed;
    for (const auto &[name, bytes] : r.files) {
      listed.insert(name);
      EXPECT_TRUE(fs::is_regular_file(dir / name)) << r.script << ": " << name;
      EXPECT_TRUE(SameBytes(Read(dir / name), bytes)) << r.script << ": " << name;
    }
    for (const auto &[name, bytes] : fixture)
      if (!listed.count(name)) {
        EXPECT_TRUE(SameBytes(Read(dir / name), bytes)) << r.script << ": " << name;
      }
    for (const std::string &name : r.absent)
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << r.script << ": " << name;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir / "out", ec))
      EXPECT_TRUE(listed.count("out/" + e.path().filename().string()))
          << r.script << ": stray " << e.path().filename();
  }

  std::vector<std::pair<std::string, std::string>> fixture;
};

// Each usage error is found before anything is opened, the first of their
// list where several apply; the two long names come in a fixed order,
// whatever the order of the options.
TEST_F(Batch, UsageErrorsInTheirOrder) {
  const std::string targetInPlace = Say.Combined("--target-directory", "--in-place"),
                    checkTarget = Say.Combined("--check", "--target-directory"),
                    checkInPlace = Say.Combined("--check", "--in-place"),
                    inPlaceNoClobber = Say.Combined("--in-place", "--no-clobber");
  const Row rows[] = {
      {"./hdralign -t out -i a.dat", 1, targetInPlace, ""},
      {"./hdralign --in-place --target-directory=out a.dat", 1, targetInPlace, ""},
      {"./hdralign --check -t out a.dat", 1, checkTarget, ""},
      {"./hdralign -t out --check a.dat", 1, checkTarget, ""},
      {"./hdralign -i --check a.dat", 1, checkInPlace, ""},
      {"./hdralign -n -i a.dat", 1, inPlaceNoClobber, ""},
      {"./hdralign --in-place --no-clobber a.dat", 1, inPlaceNoClobber, ""},
      {"./hdralign -i -n -t out a.dat", 1, targetInPlace, ""},
      {"./hdralign -n --check -i a.dat", 1, checkInPlace, ""},
      // Neither the directory nor the list is looked at.
      {"./hdralign -t nodir -i --files0-from=nolist a.dat", 1, targetInPlace, ""},
      {"./hdralign --files0-from=ab.lst -t out -i", 1, targetInPlace, ""},
      {"./hdralign -t out --files0-from=ab.lst a.dat", 1, WithOperands, ""},
      {"./hdralign --files0-from=nolist a.dat", 1, WithOperands, ""},
      {"./hdralign --files0-from=ab.lst", 1, NeedsBatch, ""},
      {"./hdralign -n --files0-from ab.lst", 1, NeedsBatch, ""},
      {"./hdralign -t out", 1, Usage, ""},
      {"./hdralign -t nodir", 1, Usage, ""},
      {"./hdralign -v -n -t out", 1, Usage, ""},
      {"./hdralign -i", 1, Usage, ""},
      {"./hdralign -i -t out", 1, targetInPlace, ""},
      {"./hdralign -t out -i --check a.dat", 1, targetInPlace, ""},
      {"./hdralign -t out --files0-from", 1, Usage, ""},
      // An option that lacks its value is a usage error, not an unknown one.
      {"./hdralign -t", 1, Usage, ""},
      {"./hdralign a.dat --files0-from", 1, Say.After("--files0-from"), ""},
      // An argument that is "-" or names standard output sends the line to
      // standard error.
      {"./hdralign -t out -i -", 1, "", targetInPlace},
      {"./hdralign -t out -i a.dat >> a.dat", 1, "", targetInPlace},
      {"./hdralign --files0-from=ab.lst >> ab.lst", 1, "", NeedsBatch},
      // --version and --verbose begin alike.
      {"./hdralign --ver a.dat", 1, Say.Ambiguous("--ver", "--verbose, --version"), ""},
      // The number of jobs: decimal digits, 0 to 256, and only for a batch,
      // refused after the conflicts and the list's operands, before the
      // list's own rule.
      {"./hdralign -j x -t out a.dat", 1, Say.InvalidJobs("x"), ""},
      {"./hdralign -j 257 -t out a.dat", 1, Say.InvalidJobs("257"), ""},
      {"./hdralign --jobs=-1 -t out a.dat", 1, Say.InvalidJobs("-1"), ""},
      {"./hdralign -j +2 -i a.dat", 1, Say.InvalidJobs("+2"), ""},
      {"./hdralign -j 0x2 -i a.dat", 1, Say.InvalidJobs("0x2"), ""},
      {"./hdralign -t out -j", 1, Say.InvalidJobs(""), ""},
      {"./hdralign --jobs= -t out a.dat", 1, Say.InvalidJobs(""), ""},
      {"./hdralign -j 2 a.dat", 1, Say.JobsNeedBatch(), ""},
      {"./hdralign -j 1 a.dat out.mod", 1, Say.JobsNeedBatch(), ""},
      {"./hdralign -j 2 --files0-from=ab.lst", 1, Say.JobsNeedBatch(), ""},
      {"./hdralign -j 2 -t out -i a.dat", 1, targetInPlace, ""},
      {"./hdralign -j 2 --files0-from=ab.lst a.dat", 1, WithOperands, ""},
      {"./hdralign -j 2 -t out", 1, Usage, ""},
      // --parents: only beside -t, refused after the conflicts and the
      // list's operands, before -j's rule; "--p" is no longer --progress.
      {"./hdralign --parents a.dat", 1, Say.ParentsNeedTarget(), ""},
      {"./hdralign --parents -i a.dat", 1, Say.ParentsNeedTarget(), ""},
      {"./hdralign --check --parents a.dat", 1, Say.ParentsNeedTarget(), ""},
      {"./hdralign --parents -j 2 --files0-from=ab.lst", 1, Say.ParentsNeedTarget(), ""},
      {"./hdralign --parents -t out -i a.dat", 1, targetInPlace, ""},
      {"./hdralign --parents --files0-from=ab.lst a.dat", 1, WithOperands, ""},
      {"./hdralign --p -t out a.dat", 1, Say.Ambiguous("--p", "--progress, --parents"), ""},
  };
  for (const Row &r : rows) Check(r);
}

// Spelled as a batch option, the output operand or an argument after it
// would otherwise be a path, or be ignored: the run is refused. Other
// arguments there are ignored as they always were.
TEST_F(Batch, BatchOptionAfterTheFilesIsRefused) {
  const Row rows[] = {
      {"./hdralign a.dat b.dat -t out", 1, Say.After("-t"), ""},
      {"./hdralign a.dat b.dat -tout", 1, Say.After("-tout"), ""},
      {"./hdralign a.dat b.dat --target-directory=out", 1, Say.After("--target-directory=out"), ""},
      {"./hdralign a.dat -t", 1, Say.After("-t"), "", {}, {"-t"}},
      {"./hdralign a.dat -i", 1, Say.After("-i"), "", {}, {"-i"}},
      {"./hdralign a.dat o.mod --in-place", 1, Say.After("--in-place"), "", {}, {"o.mod"}},
      {"./hdralign a.dat o.mod --files0-from=ab.lst",
       1,
       Say.After("--files0-from=ab.lst"),
       "",
       {},
       {"o.mod"}},
      {"./hdralign -n a.dat o.mod -x -i -t out", 1, Say.After("-i"), "", {}, {"o.mod"}},
      {"./hdralign a.dat - -t out", 1, "", Say.After("-t")},
      {"./hdralign a.dat o.mod -v -n --check", 0, "", "", {{"o.mod", Expected(In("a.dat"))}}},
      {"./hdralign -t out a.dat -j 2", 1, Say.After("-j"), "", {}, {"out/a.mod"}},
      {"./hdralign -i a.dat --jobs=2", 1, Say.After("--jobs=2"), "", {}, {}},
      {"./hdralign -t out a.dat -vj2", 1, Say.After("-vj2"), "", {}, {"out/a.mod"}},
      {"./hdralign -t out a.dat --parents", 1, Say.After("--parents"), "", {}, {"out/a.mod"}},
      {"./hdralign -t out a.dat --pa", 1, Say.After("--pa"), "", {}, {"out/a.mod"}},
      {"./hdralign -j 0 -t out a.dat -- -j",
       2,
       Say.CannotOpen("-j"),
       "",
       {{"out/a.mod", Expected(In("a.dat"))}}},
      // The first "--" among a batch's files ends the look for options, and
      // is no file; a later one is. A -b that takes the rest as its value
      // does not read as -t.
      {"./hdralign -t out a.dat -- b.dat",
       0,
       "",
       "",
       {{"out/a.mod", Expected(In("a.dat"))}, {"out/b.mod", Expected(In("b.dat"))}}},
      {"cp b.dat ./-x.dat && ./hdralign -t out a.dat -- -x.dat",
       0,
       "",
       "",
       {{"-x.dat", In("b.dat")},
        {"out/a.mod", Expected(In("a.dat"))},
        {"out/-x.mod", Expected(In("b.dat"))}}},
      {"cp b.dat ./-x.dat && ./hdralign -t out -- a.dat -x.dat",
       0,
       "",
       "",
       {{"-x.dat", In("b.dat")},
        {"out/a.mod", Expected(In("a.dat"))},
        {"out/-x.mod", Expected(In("b.dat"))}}},
      {"cp b.dat ./-x.dat && ./hdralign -i -- a.dat -x.dat",
       0,
       "",
       "",
       {{"-x.dat", Expected(In("b.dat"))}, {"a.dat", Expected(In("a.dat"))}}},
      {"./hdralign -t out a.dat -- -- b.dat",
       2,
       Say.CannotOpen("--"),
       "",
       {{"out/a.mod", Expected(In("a.dat"))}, {"out/b.mod", Expected(In("b.dat"))}}},
      {"./hdralign a.dat --", 0, "", "", {{"--", Expected(In("a.dat"))}}},
      {"./hdralign -t out a.dat -nbt",
       2,
       Say.CannotOpen("-nbt"),
       "",
       {{"out/a.mod", Expected(In("a.dat"))}}},
      // --check has no output operand: every argument is a file to check.
      {"./hdralign --check aligned.dat -i", 2, Say.CannotOpen("-i"), ""},
  };
  for (const Row &r : rows) Check(r);
}

// Each input's output is DIR, one slash, and the name a single run derives;
// it is opened by its path, never taken for standard output.
TEST_F(Batch, TargetDirectoryGetsTheDerivedNames) {
  const std::string a = Expected(In("a.dat")), b = Expected(In("b.dat"));
  const Row rows[] = {
      {"./hdralign -t out a.dat b.dat", 0, "", "", {{"out/a.mod", a}, {"out/b.mod", b}}},
      {"./hdralign -t out/ a.dat", 0, "", "", {{"out/a.mod", a}}},
      {"./hdralign -tout// a.dat", 0, "", "", {{"out/a.mod", a}}},
      {"./hdralign --target-directory=out a.dat", 0, "", "", {{"out/a.mod", a}}},
      {"./hdralign --target-directory out a.dat", 0, "", "", {{"out/a.mod", a}}},
      {"./hdralign -t . a.dat", 0, "", "", {{"a.mod", a}}},
      {"./hdralign -t a b.dat", 0, "", "", {{"a/b.mod", b}}},
      {"./hdralign -t out c/b.c.d noext a/x.dat",
       0,
       "",
       "",
       {{"out/b.c.mod", Expected(In("c/b.c.d"))},
        {"out/noext.mod", Expected(In("noext"))},
        {"out/x.mod", Expected(In("a/x.dat"))}}},
      {"./hdralign -b 4K -t out a.dat", 0, "", "", {{"out/a.mod", Expected(In("a.dat"), 4096)}}},
      {"ln -s out link; ./hdralign -t link a.dat", 0, "", "", {{"out/a.mod", a}}},
      {"ln -s a.dat link.dat; ./hdralign -t out link.dat", 0, "", "", {{"out/link.mod", a}}},
      {"printf %0100000d 0 > out/a.mod; ./hdralign -t out a.dat >> out/a.mod",
       0,
       "",
       "",
       {{"out/a.mod", a}}},
      // Given twice, the last counts.
      {"./hdralign -t nodir -t out a.dat", 0, "", "", {{"out/a.mod", a}}},
      {"./hdralign -t out -t nodir a.dat", 2, Say.NotDir("nodir"), ""},
      {"./hdralign -t nodir missing.dat a.dat", 2, Say.NotDir("nodir"), ""},
      {"./hdralign -t a.dat b.dat", 2, Say.NotDir("a.dat"), ""},
  };
  for (const Row &r : rows) Check(r);
}

// A refused input gets its line and the run goes on with the next one.
TEST_F(Batch, RefusedInputsAndOutputs) {
  const std::string a = Expected(In("a.dat")), b = Expected(In("b.dat")),
                    ax = Expected(In("a/x.dat"));
  const Row rows[] = {
      {"./hdralign -t out - a.dat < b.dat", 2, Say.NotRegular("-"), "", {{"out/a.mod", a}}},
      {"./hdralign -t out a b.dat", 2, Say.NotRegular("a"), "", {{"out/b.mod", b}}},
      // A file with other links is read, not replaced: -t takes it.
      {"ln b.dat h.dat && ./hdralign -t out h.dat",
       0,
       "",
       "",
       {{"out/h.mod", b}, {"h.dat", In("b.dat")}}},
      {"./hdralign -t out /dev/null a.dat", 2, Say.NotRegular("/dev/null"), "", {{"out/a.mod", a}}},
      // A directory is refused as a file that can't be opened, also by
      // --check, which opens what it is given.
      {"./hdralign --check c aligned.dat", 2, Say.CannotOpen("c"), ""},
      {"./hdralign c out/c.mod", 2, Say.CannotOpen("c"), ""},
      // An output name that links to another input is that input, followed.
      {"ln -s ../b.dat out/a.mod && ./hdralign -t out a.dat b.dat",
       2,
       Say.InputOfTheRun("out/a.mod"),
       "",
       {{"out/a.mod", In("b.dat")}, {"out/b.mod", b}}},
      // The not-a-directory line keeps out of an input on standard output.
      {"./hdralign -t notdir a.dat >> a.dat", 2, "", Say.NotDir("notdir")},
      {"mkfifo f; timeout 10 ./hdralign -t out f a.dat",
       2,
       Say.NotRegular("f"),
       "",
       {{"out/a.mod", a}}},
      {"./hdralign -t out missing.dat a.dat",
       2,
       Say.CannotOpen("missing.dat"),
       "",
       {{"out/a.mod", a}}},
      {"mkdir c/a.mod; ./hdralign -t c a.dat b.dat",
       2,
       Say.CannotOpenOut("c/a.mod"),
       "",
       {{"c/b.mod", b}}},
      {"./hdralign -t . x.mod", 2, Say.IsTheInput("./x.mod"), ""},
      // y.mod is read by the run: nothing may truncate it first.
      {"./hdralign -t . a/y.dat y.mod", 2, Say.InputOfTheRun("./y.mod") + Say.IsTheInput("./y.mod"),
       ""},
      {"./hdralign -t . y.mod a/y.dat", 2, Say.IsTheInput("./y.mod") + Say.InputOfTheRun("./y.mod"),
       ""},
      {"ln -s y.mod link; ./hdralign -t . a/y.dat link",
       2,
       Say.InputOfTheRun("./y.mod"),
       "",
       {{"link.mod", Expected(In("y.mod"))}}},
      // An output name that is a link: to a file, which is replaced and the
      // link kept; to a missing file, which is made; to a directory, or in a
      // loop, which can't be opened. A hard link of the input is the input.
      {"mkdir t else && printf old > else/t.mod && ln -s ../else/t.mod t/a.mod && "
       "./hdralign -t t a.dat && readlink t/a.mod",
       0,
       "../else/t.mod\n",
       "",
       {{"else/t.mod", a}}},
      {"mkdir t else && ln -s ../else/new.mod t/a.mod && ./hdralign -t t a.dat",
       0,
       "",
       "",
       {{"else/new.mod", a}}},
      {"mkdir t else && ln -s ../else t/a.mod && ./hdralign -t t a.dat b.dat",
       2,
       Say.CannotOpenOut("t/a.mod"),
       "",
       {{"t/b.mod", b}}},
      {"mkdir t && ln -s x.mod t/a.mod && ln -s a.mod t/x.mod && ./hdralign -t t a.dat b.dat",
       2,
       Say.CannotOpenOut("t/a.mod"),
       "",
       {{"t/b.mod", b}}},
      {"mkdir t && ln a.dat t/a.mod && ./hdralign -t t a.dat b.dat",
       2,
       Say.IsTheInput("t/a.mod"),
       "",
       {{"a.dat", In("a.dat")}, {"t/b.mod", b}}},
      // Two inputs that derive one output: the first keeps it.
      {"./hdralign -t out a/x.dat b/x.dat",
       2,
       Say.AlsoOutput("out/x.mod", "a/x.dat"),
       "",
       {{"out/x.mod", ax}}},
      {"./hdralign -t out a/x.dat b/x.dat c/x.dat",
       2,
       Say.AlsoOutput("out/x.mod", "a/x.dat") + Say.AlsoOutput("out/x.mod", "a/x.dat"),
       "",
       {{"out/x.mod", ax}}},
      {"./hdralign -t out a.dat ./a.dat",
       2,
       Say.AlsoOutput("out/a.mod", "a.dat"),
       "",
       {{"out/a.mod", a}}},
      {"./hdralign -n -t out a/x.dat b/x.dat",
       2,
       Say.AlsoOutput("out/x.mod", "a/x.dat"),
       "",
       {{"out/x.mod", ax}}},
      // An existing output is replaced whole, by a new file with its
      // permission bits: its other names keep the old bytes, and two names of
      // one file are two outputs.
      {"printf old > out/a.mod && chmod 604 out/a.mod && ln out/a.mod keep && "
       "./hdralign -t out a.dat && stat -c %a out/a.mod",
       0,
       "604\n",
       "",
       {{"out/a.mod", a}, {"keep", "old"}}},
      {"printf old > out/a.mod && ln out/a.mod out/b.mod && ./hdralign -t out a.dat b.dat",
       0,
       "",
       "",
       {{"out/a.mod", a}, {"out/b.mod", b}}},
      {"printf old > out/x.mod && ./hdralign -t out a/x.dat b/x.dat",
       2,
       Say.AlsoOutput("out/x.mod", "a/x.dat"),
       "",
       {{"out/x.mod", ax}}},
      // A file this run did not write is no collision.
      {"printf old > out/x.mod; ./hdralign -n -t out a/x.dat b/x.dat",
       2,
       Say.Exists("out/x.mod") + Say.Exists("out/x.mod"),
       "",
       {{"out/x.mod", "old"}}},
      {"printf old > out/a.mod; ./hdralign -n -t out a.dat b.dat",
       2,
       Say.Exists("out/a.mod"),
       "",
       {{"out/a.mod", "old"}, {"out/b.mod", b}}},
  };
  for (const Row &r : rows) Check(r);
}

// 3 when an output was left incomplete, else 2 when an input was refused or
// could not be opened; the incomplete output is removed, the run goes on.
// Reading /proc/self/mem at offset 0 fails: nothing is mapped there.
TEST_F(Batch, StatusIsTheWorstOfTheRun) {
  const std::string a = Expected(In("a.dat")), b = Expected(In("b.dat"));
  const Row rows[] = {
      {"./hdralign -t out missing.dat a.dat b.dat",
       2,
       Say.CannotOpen("missing.dat"),
       "",
       {{"out/a.mod", a}, {"out/b.mod", b}}},
      {"./hdralign -t out a.dat /proc/self/mem b.dat",
       3,
       MemRead,
       "",
       {{"out/a.mod", a}, {"out/b.mod", b}}},
      {"./hdralign -t out /proc/self/mem missing.dat a.dat",
       3,
       MemRead + Say.CannotOpen("missing.dat"),
       "",
       {{"out/a.mod", a}}},
      {"./hdralign -t out missing.dat /proc/self/mem a.dat",
       3,
       Say.CannotOpen("missing.dat") + MemRead,
       "",
       {{"out/a.mod", a}}},
  };
  for (const Row &r : rows) Check(r);
}

// One line after each input aligned, none for one that failed; the output as
// messages name it.
TEST_F(Batch, VerboseLines) {
  const std::string &a = In("a.dat"), &b = In("b.dat"), &aligned = In("aligned.dat");
  const std::string one = "one.dat -> out/one.mod: 1 headers, 501 spaces\n",
                    none = "none.dat -> out/none.mod: 0 headers, 0 spaces\n";
  const Row rows[] = {
      {"./hdralign -v a.dat", 0, Verbose("a.dat", "a.mod", a), "", {{"a.mod", Expected(a)}}},
      {"./hdralign --verbose a.dat o.mod",
       0,
       Verbose("a.dat", "o.mod", a),
       "",
       {{"o.mod", Expected(a)}}},
      {"./hdralign --verb - o.mod < b.dat",
       0,
       Verbose("-", "o.mod", b),
       "",
       {{"o.mod", Expected(b)}}},
      {"./hdralign -v a.dat -", 0, Expected(a), Verbose("a.dat", "-", a)},
      {"./hdralign -v a.dat >> a.mod",
       0,
       "",
       Verbose("a.dat", "a.mod", a),
       {{"a.mod", Expected(a)}}},
      {"./hdralign -v -t out a.dat one.dat none.dat aligned.dat",
       0,
       Verbose("a.dat", "out/a.mod", a) + one + none +
           Verbose("aligned.dat", "out/aligned.mod", aligned),
       "",
       {{"out/a.mod", Expected(a)},
        {"out/one.mod", Expected(In("one.dat"))},
        {"out/none.mod", In("none.dat")},
        {"out/aligned.mod", aligned}}},
      {"./hdralign -v -t out// a.dat",
       0,
       Verbose("a.dat", "out/a.mod", a),
       "",
       {{"out/a.mod", Expected(a)}}},
      {"./hdralign -v -t . a.dat", 0, Verbose("a.dat", "./a.mod", a), "", {{"a.mod", Expected(a)}}},
      {"./hdralign -v -t ./out/ a.dat",
       0,
       Verbose("a.dat", "./out/a.mod", a),
       "",
       {{"out/a.mod", Expected(a)}}},
      {"./hdralign -v -b 4K -t out a.dat",
       0,
       Verbose("a.dat", "out/a.mod", a, 4096),
       "",
       {{"out/a.mod", Expected(a, 4096)}}},
      {"./hdralign -v -t out missing.dat a.dat /proc/self/mem",
       3,
       Say.CannotOpen("missing.dat") + Verbose("a.dat", "out/a.mod", a) + MemRead,
       "",
       {{"out/a.mod", Expected(a)}}},
      {"./hdralign -v --check aligned.dat a.dat none.dat", 4,
       Checked("aligned.dat", aligned) + NotAligned("a.dat", a) + "none.dat: 0 headers, aligned\n",
       ""},
      {"./hdralign -v --check - < aligned.dat", 0, Checked("-", aligned), ""},
  };
  for (const Row &r : rows) Check(r);
}

// The place is chosen once, from every input and output of the run: standard
// output unless it is one of them.
TEST_F(Batch, MessagesKeepOutOfTheRunsFiles) {
  const std::string &a = In("a.dat"), &b = In("b.dat");
  const std::string lines = Verbose("a.dat", "out/a.mod", a) + Verbose("b.dat", "out/b.mod", b);
  const std::pair<std::string, std::string> outA = {"out/a.mod", Expected(a)},
                                            outB = {"out/b.mod", Expected(b)};
  const Row rows[] = {
      {"./hdralign -v -t out a.dat b.dat > log", 0, "", "", {{"log", lines}, outA, outB}},
      {"./hdralign -v -t out missing.dat a.dat > log",
       2,
       "",
       "",
       {{"log", Say.CannotOpen("missing.dat") + Verbose("a.dat", "out/a.mod", a)}, outA}},
      {"printf %0100000d 0 > out/b.mod; ./hdralign -v -t out a.dat b.dat >> out/b.mod",
       0,
       "",
       lines,
       {outA, outB}},
      {"./hdralign -v -t out a.dat missing.dat b.dat 1<>b.dat",
       2,
       "",
       Verbose("a.dat", "out/a.mod", a) + Say.CannotOpen("missing.dat") +
           Verbose("b.dat", "out/b.mod", b),
       {outA, outB}},
      // A quiet run looks at its inputs before its first line: one read
      // before it, and replaced in place, is seen as it is opened.
      {"./hdralign -t out missing.dat a.dat >> a.dat",
       2,
       "",
       Say.CannotOpen("missing.dat"),
       {outA}},
      {"./hdralign -i a.dat missing.dat >> a.dat",
       2,
       "",
       Say.CannotOpen("missing.dat"),
       {{"a.dat", Expected(a)}}},
      // The names of a list, and their outputs, count as operands do.
      {"./hdralign -v --files0-from=ab.lst -t out >> out/b.mod", 0, "", lines, {outA, outB}},
      {"./hdralign -v --files0-from=ab.lst -t out 1<>a.dat", 0, "", lines, {outA, outB}},
      // The list itself on standard output: it stays as it is.
      {"./hdralign --files0-from=miss.lst -t out >> miss.lst",
       2,
       "",
       Say.CannotOpen("missing.dat"),
       {outA, outB}},
      {"./hdralign --check --files0-from=miss.lst >> miss.lst", 2, "",
       NotAligned("a.dat", a) + Say.CannotOpen("missing.dat") + NotAligned("b.dat", b)},
  };
  for (const Row &r : rows) Check(r);
}

// Inputs that many share a directory with are looked at by one read of it:
// standard output appended to one of them, or to the file that a link among
// them names, is still found, and every line goes to standard error.
TEST_F(Batch, MessagesKeepOutOfInputsAmongMany) {
  const std::string &a = In("a.dat"), &b = In("b.dat");
  std::vector<std::string> names;
  std::string list;
  for (int n = 0; n < 100; n++) names.push_back("many/f" + std::to_string(n) + ".dat");
  names.push_back("many/link.dat");
  for (const std::string &name : names) list += name + '\0';
  const struct {
    const char *mode, *into;
  } rows[] = {{"-t out", "many/f70.dat"},  {"-t out", "b.dat"},
              {"-i", "many/f70.dat"},      {"-i", "b.dat"},
              {"--check", "many/f70.dat"}, {"--check", "b.dat"}};
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(r.mode) + " >> " + r.into);
    Fresh();
    fs::create_directory(dir / "many");
    for (size_t n = 0; n + 1 < names.size(); n++) Write(dir / names[n], a);
    fs::create_symlink("../b.dat", dir / "many/link.dat");
    Write(dir / "many.lst", list);
    const std::string mode = r.mode;
    std::string lines;
    for (const std::string &name : names) {
      const std::string &bytes = name == "many/link.dat" ? b : a;
      const std::string out = "out/" + fs::path(name).stem().string() + ".mod";
      lines += mode == "-i"       ? Says::ToldInPlace(name, HeadersIn(bytes),
                                                      Expected(bytes).size() - bytes.size())
               : mode == "-t out" ? Verbose(name, out, bytes)
                                  : NotAligned(name, bytes);
    }
    const Result got =
        Shell("./hdralign -v " + mode + " --files0-from=many.lst >> " + std::string(r.into));
    EXPECT_EQ(got.status, mode == "--check" ? 4 : 0);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, lines);
    const std::string &was = std::string(r.into) == "b.dat" ? b : a;
    EXPECT_TRUE(SameBytes(Read(dir / r.into), mode == "-i" ? Expected(was) : was));
  }
}

// The refusals hold however far apart in a list the two names stand: two
// inputs that give one output, thousands of names apart, and an output that
// is an input of the run, standing before it and after it. One file under
// two names far apart is two inputs like any others, each with its output.
TEST_F(Batch, RefusalsAcrossThousandsOfNames) {
  Fresh();
  std::string fillers;
  for (int n = 0; n < 3000; n++) {
    const std::string name = "f" + std::to_string(n) + ".dat";
    Write(dir / name, "aligned, no header\n");
    fillers += name + std::string(1, '\0');
  }
  const std::string &x = In("a/x.dat");
  ASSERT_EQ(link((dir / "a/x.dat").c_str(), (dir / "twin.dat").c_str()), 0);
  auto list = [&](const std::string &first, const std::string &last) {
    return first + std::string(1, '\0') + fillers + last + std::string(1, '\0');
  };
  const struct {
    std::string list;
    int status;
    std::string out, mod;  // the lines, and what the output named holds
    const char *output;
  } rows[] = {
      {list("a/x.dat", "b/x.dat"), 2, Say.AlsoOutput("out/x.mod", "a/x.dat"), Expected(x),
       "out/x.mod"},
      {list("a.dat", "out/a.mod"), 2, Say.InputOfTheRun("out/a.mod") + Say.IsTheInput("out/a.mod"),
       "kept", "out/a.mod"},
      {list("out/a.mod", "a.dat"), 2, Say.IsTheInput("out/a.mod") + Say.InputOfTheRun("out/a.mod"),
       "kept", "out/a.mod"},
      {list("a/x.dat", "twin.dat"), 0, "", Expected(x), "out/twin.mod"},
      {list("twin.dat", "a/x.dat"), 0, "", Expected(x), "out/x.mod"},
  };
  for (const auto &r : rows) {
    Write(dir / "far.lst", r.list);
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    Write(dir / "out/a.mod", "kept");
    Result got = Shell("./hdralign --files0-from=far.lst -t out");
    EXPECT_EQ(got.status, r.status);
    EXPECT_EQ(got.out, r.out);
    EXPECT_EQ(got.err, "");
    EXPECT_TRUE(SameBytes(Read(dir / r.output), r.mod));
    EXPECT_TRUE(SameBytes(Read(dir / "out/f2999.mod"), "aligned, no header\n"));
  }
}

// A list longer than the first 64 KiB read of it is read whole; a named
// input needs no standard input, closed or not.
TEST_F(Batch, LongListsAndAClosedStandardInput) {
  std::string list, lines;
  Fresh();
  for (int n = 0; n < 3000; n++) {
    const std::string name = "aligned-copy-with-a-long-name-" + std::to_string(n) + ".dat";
    fs::copy_file(dir / "aligned.dat", dir / name);
    list += name + std::string(1, '\0');
  }
  ASSERT_GT(list.size(), 65536u);
  Write(dir / "long.lst", list);
  Result got = Shell(
      "./hdralign --check --files0-from=long.lst && ./hdralign -t out --files0-from=long.lst");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out + got.err, "");
  size_t outputs = 0;
  for (const auto &e : fs::directory_iterator(dir / "out")) outputs += e.is_regular_file();
  EXPECT_EQ(outputs, 3000u);
  EXPECT_TRUE(
      SameBytes(Read(dir / "out/aligned-copy-with-a-long-name-2999.mod"), In("aligned.dat")));

  for (const char *script : {"./hdralign a.dat o.mod <&-", "./hdralign -t out b.dat <&-"}) {
    got = Shell(script);
    EXPECT_EQ(got.status, 0) << script;
    EXPECT_EQ(got.out + got.err, "") << script;
  }
  EXPECT_TRUE(SameBytes(Read(dir / "o.mod"), Expected(In("a.dat"))));
  EXPECT_TRUE(SameBytes(Read(dir / "out/b.mod"), Expected(In("b.dat"))));
}

// A list is read whole first, and then its names are handled as operands
// would be.
TEST_F(Batch, InputsFromAList) {
  const std::string a = Expected(In("a.dat")), b = Expected(In("b.dat"));
  const std::pair<std::string, std::string> outA = {"out/a.mod", a}, outB = {"out/b.mod", b};
  const Row rows[] = {
      {"./hdralign --files0-from=ab.lst -t out", 0, "", "", {outA, outB}},
      {"./hdralign -t out --files0-from open.lst", 0, "", "", {outA, outB}},
      {"./hdralign --files0-from=- -t out < ab.lst", 0, "", "", {outA, outB}},
      {"printf 'a.dat\\0b.dat' | ./hdralign --files0-from=- -t out", 0, "", "", {outA, outB}},
      {"./hdralign --files0-from=empty.lst -t out", 0, "", ""},
      {"./hdralign --files0-from=- -t out < /dev/null", 0, "", ""},
      {"./hdralign --check --files0-from=empty.lst", 0, "", ""},
      {"./hdralign --files0-from=gap.lst -t out", 2, Say.EmptyName("gap.lst"), "", {outA, outB}},
      {"./hdralign --files0-from=- -t out < gap.lst", 2, Say.EmptyName("-"), "", {outA, outB}},
      {"./hdralign --files0-from=miss.lst -t out",
       2,
       Say.CannotOpen("missing.dat"),
       "",
       {outA, outB}},
      // In a list "-" is a file of that name.
      {"cp b.dat ./-; ./hdralign --files0-from=dash.lst -t out < a.dat",
       0,
       "",
       "",
       {{"out/-.mod", b}, {"-", In("b.dat")}}},
      {"cp b.dat ./-; ./hdralign --files0-from=- -t out < dash.lst",
       0,
       "",
       "",
       {{"out/-.mod", b}, {"-", In("b.dat")}}},
      {"./hdralign --files0-from=nolist -t out", 2, Say.CannotOpenList("nolist"), ""},
      {"./hdralign --files0-from=a -t out", 2, Say.CannotOpenList("a"), ""},
      {"./hdralign --files0-from=short.lst -t out",
       0,
       "",
       "",
       {outA, {"out/n.mod", Expected(In("n"))}}},
      {"./hdralign --check --files0-from=tail.lst", 2, Say.EmptyName("tail.lst"), ""},
      {"./hdralign --files0-from=/proc/self/mem -t out", 3,
       Say.CannotReadList("/proc/self/mem", "Input/output error"), ""},
      {"./hdralign --files0-from=x.lst -t out",
       2,
       Say.AlsoOutput("out/x.mod", "a/x.dat"),
       "",
       {{"out/x.mod", Expected(In("a/x.dat"))}}},
      {"./hdralign --files0-from=y.lst -t .", 2,
       Say.InputOfTheRun("./y.mod") + Say.IsTheInput("./y.mod"), ""},
      {"./hdralign --check --files0-from=check.lst", 4, NotAligned("a.dat", In("a.dat")), ""},
      {"./hdralign --check --files0-from=- < check.lst", 4, NotAligned("a.dat", In("a.dat")), ""},
      {"./hdralign -v --check --files0-from=check.lst", 4,
       Checked("aligned.dat", In("aligned.dat")) + NotAligned("a.dat", In("a.dat")), ""},
  };
  for (const Row &r : rows) Check(r);
}

// A name in a list is its bytes up to the NUL: spaces, newlines, bytes that
// are no UTF-8, a leading "-".
TEST_F(Batch, ListNamesAreTakenByteForByte) {
  Fresh();
  const std::string names[] = {"a b.dat", "new\nline.dat", "\xff\xfe.dat", "-x.dat"};
  const std::string outputs[] = {"a b.mod", "new\nline.mod", "\xff\xfe.mod", "-x.mod"};
  std::string list, lines;
  for (size_t n = 0; n < std::size(names); n++) {
    Write(dir / names[n], Sample(900 + 200 * n));
    list += names[n] + '\0';
    lines += Verbose(names[n], "out/" + outputs[n], Sample(900 + 200 * n));
  }
  Write(dir / "odd.lst", list);
  const std::vector<std::string> runs[] = {
      {"./hdralign", "-v", "--files0-from=odd.lst", "-t", "out"},
      {"sh", "-c", "exec ./hdralign -v --files0-from=- -t out < odd.lst"},
  };
  for (const std::vector<std::string> &run : runs) {
    SCOPED_TRACE(run.back());
    for (const std::string &o : outputs) fs::remove(dir / "out" / o);
    Result got = Exec(run, run[0] == "sh" ? "/bin/sh" : (dir / "hdralign").c_str());
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, lines);
    EXPECT_EQ(got.err, "");
    for (size_t n = 0; n < std::size(names); n++)
      EXPECT_TRUE(SameBytes(Read(dir / "out" / outputs[n]), Expected(Sample(900 + 200 * n))))
          << outputs[n];
  }
}

TEST_F(Batch, HelpNamesTheBatchOptions) {
  Fresh();
  Result got = Exec({"./hdralign", "--help"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "");
  for (const char *option : {"-t, --target-directory=DIR", "-i, --in-place", "-j, --jobs=N",
                             "--files0-from=F", "-v, --verbose"})
    EXPECT_NE(got.out.find(option), std::string::npos) << option;
}

// A run over many files keeps no descriptor of a file it is done with, on
// every way through it: with 16 descriptors, 40 files take all it has.
TEST_F(Batch, ManyInputsWithFewDescriptors) {
  Fresh();
  std::string names;
  for (int n = 0; n < 40; n++) {
    const std::string name = "m" + std::to_string(n) + ".dat";
    Write(dir / name, In("a.dat"));
    Write(dir / ("m" + std::to_string(n) + ".al"), In("aligned.dat"));
    names += " " + name;
  }
  const struct {
    std::string script;
    int status;
    size_t lines;  // on standard output, one per input refused
  } rows[] = {
      {"./hdralign -t out" + names, 0, 0},
      {"./hdralign -n -t out" + names, 2, 40},  // each output exists by now
      {"./hdralign -i m*.al", 0, 0},            // aligned: nothing to write
      {"./hdralign -i" + names, 0, 0},
      {"./hdralign --check m*.al", 0, 0},
  };
  for (const auto &r : rows) {
    Result got = Shell("ulimit -n 16 && " + r.script);
    EXPECT_EQ(got.status, r.status) << r.script << "\n" << Excerpt(got.out);
    EXPECT_EQ(static_cast<size_t>(std::count(got.out.begin(), got.out.end(), '\n')), r.lines)
        << Excerpt(got.out);
    EXPECT_EQ(got.out.find("cannot open"), std::string::npos) << Excerpt(got.out);
  }
  EXPECT_TRUE(SameBytes(Read(dir / "m39.dat"), Expected(In("a.dat"))));
  EXPECT_TRUE(SameBytes(Read(dir / "out/m39.mod"), Expected(In("a.dat"))));
}

// A reader that stops after the first -v line (head -1) ends the run by
// SIGPIPE at its next line, and every -v line comes once its file is done:
// each output is whole, no new file of -i is left, and the files done are
// the first ones (one process's; workers finish theirs in any order). The lines are more than a
// pipe holds, so the run can't end before head does. With SIGPIPE ignored a line that can't be
// written is status 3.
TEST_F(Batch, VerboseUnderHeadLeavesEveryFileWhole) {
  Fresh();
  constexpr int Files = 2000;
  fs::create_directory(dir / "many");
  std::vector<std::string> inputs;
  for (int n = 0; n < Files; n++) {
    char name[64];
    std::snprintf(name, sizeof name, "a_frame_with_a_long_name_%04d.dat", n);
    inputs.push_back(name);
    Write(dir / "many" / name, Sample(600 + n % 7));
  }
  for (const char *mode : {"-t ../out", "-i"}) {
    SCOPED_TRACE(mode);
    const bool inPlace = std::string(mode) == "-i";
    Result got = Shell(std::string("cd many && { ../hdralign -v ") + mode +
                       " a_*.dat; echo $? >../status; } | head -1");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(Read(dir / "status"), "141\n");  // SIGPIPE, before the last file
    EXPECT_EQ(std::count(got.out.begin(), got.out.end(), '\n'), 1) << Excerpt(got.out);
    int done = 0;
    for (int n = 0; n < Files; n++) {
      const std::string bytes = Sample(600 + n % 7);
      const fs::path out = inPlace
                               ? dir / "many" / inputs[n]
                               : dir / "out" / (inputs[n].substr(0, inputs[n].size() - 4) + ".mod");
      const bool whole = inPlace ? Read(out) == Expected(bytes) : fs::exists(out);
      if (!whole) {
        if (inPlace) {
          EXPECT_TRUE(SameBytes(Read(out), bytes)) << inputs[n];
        }
        continue;
      }
      // Workers finish their files in any order; one process in input order.
      if (!std::getenv("HDRALIGN_TEST_JOBS")) {
        EXPECT_EQ(done, n) << "done out of order: " << inputs[n];
      }
      done++;
      if (!inPlace) {
        EXPECT_TRUE(SameBytes(Read(out), Expected(bytes))) << out;
      }
    }
    EXPECT_GT(done, 0);
    EXPECT_LT(done, Files);
    for (const auto &e : fs::directory_iterator(dir / "many"))
      EXPECT_EQ(e.path().filename().string().find(".hdralign-"), std::string::npos)
          << e.path().filename();
  }
  BrokenPipe pipe;
  ASSERT_GE(pipe.fd, 0);
  Result ignored =
      Shell("trap '' PIPE; ./hdralign -v -t out a.dat b.dat >&" + std::to_string(pipe.fd));
  EXPECT_EQ(ignored.status, 3);
  EXPECT_EQ(ignored.err, Say.CannotWrite("-", "Broken pipe") + Say.CannotWrite("-", "Broken pipe"));
  EXPECT_TRUE(SameBytes(Read(dir / "out/a.mod"), Expected(In("a.dat"))));
  EXPECT_TRUE(SameBytes(Read(dir / "out/b.mod"), Expected(In("b.dat"))));
}

// 2,000 inputs over 500 directories under a limit of 32 descriptors: every
// directory a run opens (a link followed to another directory, the directory
// of the input replaced last, one opened to be synced) is closed again, for
// -t, -t --sync, -i and -i --sync. Every 7th output name under -t is a link
// into another directory, and every 7th input of -i is named through a link.
TEST_F(Batch, ManyDirectoriesWithFewDescriptors) {
  Fresh();
  fs::create_directory(dir / "links");
  constexpr int Dirs = 500, PerDir = 4;
  std::vector<std::string> names, bytes;
  std::string list, inPlace;
  for (int d = 0; d < Dirs; d++) {
    fs::create_directories(dir / "in" / ("d" + std::to_string(d)));
    fs::create_directories(dir / "elsewhere" / ("d" + std::to_string(d % 50)));
    for (int f = 0; f < PerDir; f++) {
      const std::string base = "f" + std::to_string(d) + "_" + std::to_string(f);
      const std::string name = "in/d" + std::to_string(d) + "/" + base + ".dat";
      names.push_back(name);
      bytes.push_back(Sample(300 + (d * PerDir + f) % 200));
      Write(dir / name, bytes.back());
      list += name + '\0';
      const bool linked = (d * PerDir + f) % 7 == 0;
      if (linked) {
        fs::create_symlink("../elsewhere/d" + std::to_string(d % 50) + "/" + base + ".mod",
                           dir / "out" / (base + ".mod"));
        fs::create_symlink("../" + name, dir / "links" / base);
      }
      inPlace += (linked ? "links/" + base : name) + '\0';
    }
  }
  Write(dir / "all.lst", list);
  Write(dir / "inplace.lst", inPlace);
  for (const char *run : {"-t out", "--sync -t out", "-i", "--sync -i"}) {
    SCOPED_TRACE(run);
    const bool t = std::string(run).find("-t") != std::string::npos;
    Result got = Shell(std::string("ulimit -n 32 && ./hdralign ") + run +
                       " --files0-from=" + (t ? "all.lst" : "inplace.lst"));
    EXPECT_EQ(got.status, 0) << Excerpt(got.out);
    EXPECT_EQ(got.out, "");
    for (size_t n = 0; n < names.size(); n++) {
      const std::string base = fs::path(names[n]).stem();
      const fs::path file = t ? dir / "out" / (base + ".mod") : dir / names[n];
      ASSERT_TRUE(SameBytes(Read(file), Expected(bytes[n]))) << file;
    }
    if (!t)
      for (size_t n = 0; n < names.size(); n++) Write(dir / names[n], bytes[n]);
  }
}

// A file size limit below an output's size: the write past it fails with
// "File too large", status 3, the partial output or new file removed, and a
// batch goes on to its next input.
TEST_F(Batch, FileSizeLimitIsAFailingWrite) {
  const std::string a = In("a.dat");
  std::string big;
  for (int n = 0; n < 200; n++) big += a;
  const std::string tooLarge = "File too large";
  const struct {
    std::string script;
    std::string out;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> absent;
  } rows[] = {
      {"./hdralign big.dat big.mod", Say.CannotWrite("big.mod", tooLarge), {}, {"big.mod"}},
      {"./hdralign -t out big.dat b.dat",
       Say.CannotWrite("out/big.mod", tooLarge),
       {{"out/b.mod", Expected(In("b.dat"))}},
       {"out/big.mod"}},
      {"./hdralign -i big.dat b.dat",
       Say.CannotWrite("big.dat", tooLarge),
       {{"b.dat", Expected(In("b.dat"))}},
       {}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.script);
    Fresh();
    Write(dir / "big.dat", big);
    Result got = Shell("ulimit -f 200 && " + r.script);
    EXPECT_EQ(got.status, 3);
    EXPECT_EQ(got.out, r.out);
    EXPECT_EQ(got.err, "");
    EXPECT_TRUE(SameBytes(Read(dir / "big.dat"), big));
    for (const auto &[name, bytes] : r.files) EXPECT_TRUE(SameBytes(Read(dir / name), bytes));
    for (const std::string &name : r.absent) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const auto &e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find(".hdralign-"), std::string::npos);
  }
}

// An existing output that the user may not write is refused as its open
// would be, though its directory would let a new file be renamed over it.
TEST_F(Batch, OutputTheUserMayNotWriteIsRefused) {
  const std::string setpriv = FindInPath("setpriv");
  if (geteuid() != 0 || setpriv.empty()) GTEST_SKIP() << "needs root and setpriv";
  Fresh();
  chmod(dir.c_str(), 0755);
  ASSERT_EQ(Shell("printf old > out/a.mod && chmod 444 out/a.mod && chmod 777 out").status, 0);
  Result got = Exec({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "./hdralign",
                     "-t", "out", "a.dat", "b.dat"},
                    setpriv.c_str());
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.out, Say.CannotOpenOut("out/a.mod"));
  EXPECT_EQ(Read(dir / "out/a.mod"), "old");
  EXPECT_TRUE(SameBytes(Read(dir / "out/b.mod"), Expected(In("b.dat"))));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), {}), 2);
}

// A list too long for the memory the run may have: read whole, it leaves no
// room for the look at its files, and the run says so before anything is
// written. Two million names of two bytes take some 12 MiB to read and 72
// MiB to look at. A sanitizer's shadow memory takes no address-space limit.
TEST_F(Batch, ListTooLongForMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
  Fresh();
  std::string list;
  for (int n = 0; n < 2000000; n++) list.append("a\0", 2);
  Write(dir / "list", list);
  Result got = Shell("ulimit -v 50000 && ./hdralign -t out --files0-from=list");
  EXPECT_EQ(got.status, 3);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, Say.OutOfMemory());
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

// A finished output is the user's: a signal that ends the run while the next
// output's open waits for a reader (a FIFO) leaves it whole.
TEST_F(Batch, SignalAfterAFinishedOutputKeepsIt) {
  Fresh();
  ASSERT_EQ(mkfifo((dir / "out/b.mod").c_str(), 0600), 0);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(RunTimeout);
    char *const argv[] = {const_cast<char *>("hdralign"), const_cast<char *>("-t"),
                          const_cast<char *>("out"),      const_cast<char *>("a.dat"),
                          const_cast<char *>("b.dat"),    nullptr};
    if (chdir(dir.c_str()) == 0) execv(HDRALIGN_BIN, argv);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // The second input is open once the run waits in the second output's open.
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  const bool waiting = Within(10000, [&] {
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(fds, ec))
      if (fs::read_symlink(e.path(), ec).filename() == "b.dat") return true;
    return false;
  });
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(waiting) << "the run never opened its second input";
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << "wait status " << st;
  EXPECT_TRUE(SameBytes(Read(dir / "out/a.mod"), Expected(In("a.dat"))));
}

// Sparse inputs of GiBs, each a header and zeros; the second is too long to
// be done before the signal.
using BatchLarge = TempFolder;

// Two runs at once into one directory, each with 2,000 inputs under the same
// names and of other bytes and sizes: into an empty directory, then again
// over the outputs. Every output is one run's whole output.
TEST_F(BatchLarge, TwoRunsIntoTheSameNamesLeaveWholeOutputs) {
  constexpr int Files = 2000;
  fs::create_directories(dir / "A");
  fs::create_directories(dir / "B");
  fs::create_directories(dir / "out");
  fs::create_symlink(HDRALIGN_BIN, dir / "hdralign");
  std::vector<std::string> a(Files), b(Files);
  for (int n = 0; n < Files; n++) {
    const std::string name = "f" + std::to_string(n) + ".dat";
    a[n] = Sample(500 + n % 300);
    b[n] = "headerid B }" + Sample(900 + n % 500);
    Write(dir / "A" / name, a[n]);
    Write(dir / "B" / name, b[n]);
  }
  for (int round = 1; round <= 2; round++) {
    SCOPED_TRACE(round == 1 ? "into an empty directory" : "over the outputs");
    Result got = Exec({"sh", "-c",
                       "./hdralign -t out A/*.dat & ./hdralign -t out B/*.dat & "
                       "wait %1; s1=$?; wait %2; echo $s1 $?"},
                      "/bin/sh");
    EXPECT_EQ(got.out, "0 0\n") << got.err;
    int mixed = 0;
    for (int n = 0; n < Files; n++) {
      const std::string out = Read(dir / "out" / ("f" + std::to_string(n) + ".mod"));
      mixed += out != Expected(a[n]) && out != Expected(b[n]);
    }
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), {}), Files);
  }
}

TEST_F(BatchLarge, SigtermInTheSecondInputKeepsTheFirstOutput) {
  constexpr off_t GiB = off_t{1} << 30;
  const std::string header = "headerid first}";
  const struct {
    const char *name;
    off_t size;
  } inputs[] = {{"a.dat", GiB}, {"b.dat", 64 * GiB}, {"c.dat", 2 * GiB}};
  for (const auto &in : inputs) {
    int fd = open((dir / in.name).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, header.data(), header.size()), static_cast<ssize_t>(header.size()));
    ASSERT_EQ(ftruncate(fd, in.size), 0);
    close(fd);
  }
  fs::create_directory(dir / "out");
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    alarm(RunTimeout);
    char *const argv[] = {const_cast<char *>("hdralign"),
                          const_cast<char *>("-t"),
                          const_cast<char *>("out"),
                          const_cast<char *>("a.dat"),
                          const_cast<char *>("b.dat"),
                          const_cast<char *>("c.dat"),
                          nullptr};
    if (chdir(dir.c_str()) == 0) execv(HDRALIGN_BIN, argv);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Waits until the second output grows, a file with no name until it
  // takes b.mod once whole (the first has its name by then), or the run
  // ends first.
  int st = 0;
  bool ended = false;
  const bool second = Within(60000, [&] {
    ended = waitpid(pid, &st, WNOHANG) == pid;
    std::error_code ec;
    if (fs::exists(dir / "out/a.mod", ec))
      for (const std::string &fd : UnnamedIn(dir / "out"))
        if (fs::file_size(fd, ec) > 0 && !ec) return true;
    return ended;
  });
  ASSERT_FALSE(ended) << "the run ended before its second output grew, wait status " << st;
  kill(pid, second ? SIGTERM : SIGKILL);
  if (!Within(10000, [&] { return waitpid(pid, &st, WNOHANG) == pid; })) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    FAIL() << "the run did not end within 10 s of the signal";
  }
  ASSERT_TRUE(second) << "the second output did not grow within 60 s";
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << "wait status " << st;
  std::set<std::string> left;
  for (const auto &e : fs::directory_iterator(dir / "out")) left.insert(e.path().filename());
  EXPECT_EQ(left, std::set<std::string>{"a.mod"});

  // The header's brace padded to offset 510, then the input's zeros.
  const size_t pad = 510 - header.find('}');
  const std::string start = header.substr(0, header.size() - 1) + std::string(pad, ' ') + "}";
  std::error_code ec;
  EXPECT_EQ(fs::file_size(dir / "out/a.mod", ec), static_cast<uintmax_t>(GiB) + pad);
  int fd = open((dir / "out/a.mod").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<char> buf(1 << 20), zeros(buf.size());
  ASSERT_EQ(read(fd, buf.data(), start.size()), static_cast<ssize_t>(start.size()));
  EXPECT_EQ(std::string(buf.data(), start.size()), start);
  off_t at = static_cast<off_t>(start.size());
  for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0; at += n)
    if (std::memcmp(buf.data(), zeros.data(), static_cast<size_t>(n)) != 0) {
      ADD_FAILURE() << "a byte other than zero in the MiB from offset " << at;
      break;
    }
  close(fd);
}

}  // namespace
