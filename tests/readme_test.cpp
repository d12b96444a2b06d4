// The README's examples, run as the README gives them. Each row names a
// command of the README's indented code blocks by its exact text, which must
// be there; the README's line is run with sh in a folder of copies of
// examples/frames.dat, and what it prints and writes is compared with the
// oracle's output. An example changed in the README fails here until its row
// is changed too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "oracle.h"
#include "run.h"
#include "same_bytes.h"

namespace {

namespace fs = std::filesystem;

using Files = std::vector<std::pair<std::string, std::string>>;  // path, bytes

struct Row {
  std::string name;     // the test's name
  std::string command;  // a README line's command, its trailing comment left out
  Files given;          // files laid beside the inputs before the run
  int status;
  std::string out;
  Files want;                   // files the run must leave, and their bytes
  const char *needs = nullptr;  // a program the command runs, skipped where missing
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.command; }

// The README's line whose command, its comment left out, is command; "" where
// there is none.
std::string ReadmeLine(const std::string &command) {
  std::ifstream readme(HDRALIGN_SOURCE_DIR "/README.md");
  for (std::string line; std::getline(readme, line);) {
    if (line.compare(0, 4, "    ") != 0) continue;
    line.erase(0, 4);
    std::string c = line.substr(0, line.find("  #"));
    c.erase(c.find_last_not_of(' ') + 1);
    if (c == command) return line;
  }
  return "";
}

const std::string Frames = Read(HDRALIGN_SOURCE_DIR "/examples/frames.dat");
// Copies of the sample, each from another frame on, so that a swap of two
// shows.
const std::string Img1 = Frames, Img2 = Frames.substr(756);
const std::string A = Frames, B = Frames.substr(756), C = Frames.substr(1823);

const Files Inputs = {{"runs/img_0001.dat", Img1},
                      {"runs/img_0002.dat", Img2},
                      {"in.dat", Frames},
                      {"log.dat", Frames},
                      {"a.dat", A},
                      {"b.dat", B},
                      {"c.dat", C}};

// A run's output appended to a file holding old: its blocks are those of the
// whole file.
std::string Appended(const std::string &old, const std::string &in) {
  return old + Expected(std::string(old.size(), '.') + in).substr(old.size());
}

std::string InPlaceLine(const std::string &path, const std::string &in) {
  return path + ": " + std::to_string(HeadersIn(in)) + " headers, " +
         std::to_string(Expected(in).size() - in.size()) + " spaces\n";
}

const Files Aligned = {{"aligned/img_0001.mod", Expected(Img1)},
                       {"aligned/img_0002.mod", Expected(Img2)}};

const std::vector<Row> Rows = {
    {"OneFile", "hdralign runs/img_0001.dat", {}, 0, "", {{"img_0001.mod", Expected(Img1)}}},
    {"OneFileAndItsOutput",
     "hdralign runs/img_0001.dat out.dat",
     {},
     0,
     "",
     {{"out.dat", Expected(Img1)}, {"runs/img_0001.dat", Img1}}},
    {"Pipe", "producer | hdralign - | consumer", {}, 0, Expected(Frames), {}},
    {"Append", "hdralign in.dat - >> log.dat", {}, 0, "", {{"log.dat", Appended(Frames, Frames)}}},
    {"LoopIntoOneFile",
     "for f in a.dat b.dat c.dat; do hdralign \"$f\" -; done > all.mod",
     {},
     0,
     "",
     {{"all.mod", Appended(Appended(Appended("", A), B), C)}}},
    {"TargetDirectory", "hdralign -t aligned runs/*.dat", {}, 0, "", Aligned},
    {"Jobs", "hdralign -j 0 -t aligned runs/*.dat", {}, 0, "", Aligned},
    {"InPlace",
     "hdralign -i -v runs/*.dat",
     {},
     0,
     InPlaceLine("runs/img_0001.dat", Img1) + InPlaceLine("runs/img_0002.dat", Img2),
     {{"runs/img_0001.dat", Expected(Img1)}, {"runs/img_0002.dat", Expected(Img2)}}},
    {"FindPrint0",
     "find runs -name '*.dat' -print0 | hdralign --files0-from=- -t aligned",
     {},
     0,
     "",
     Aligned},
    {"FindPrint0Parents",
     "find runs -name '*.dat' -print0 | hdralign --files0-from=- --parents -t aligned",
     {{"runs/b/img_0001.dat", Img2}},
     0,
     "",
     {{"aligned/runs/img_0001.mod", Expected(Img1)},
      {"aligned/runs/img_0002.mod", Expected(Img2)},
      {"aligned/runs/b/img_0001.mod", Expected(Img2)}}},
    {"Parallel",
     "parallel hdralign {} out/{/.}.mod ::: runs/*.dat",
     {},
     0,
     "",
     {{"out/img_0001.mod", Expected(Img1)}, {"out/img_0002.mod", Expected(Img2)}},
     "parallel"},
    {"CheckAligned", "hdralign --check aligned/*.mod && echo \"all aligned\"", Aligned, 0,
     "all aligned\n", Aligned},
    {"CheckUnaligned",
     "hdralign --check aligned/*.mod && echo \"all aligned\"",
     {{"aligned/img_0001.mod", Expected(Img1)}, {"aligned/img_0002.mod", Img2}},
     4,
     "hdralign: aligned/img_0002.mod: header at offset " + std::to_string(FirstUnaligned(Img2)) +
         " is not aligned\n",
     {{"aligned/img_0002.mod", Img2}}},
};

class Readme : public TempFolder, public ::testing::WithParamInterface<Row> {};

TEST_P(Readme, ExampleDoesWhatItSays) {
  const Row &r = GetParam();
  if (r.needs && FindInPath(r.needs).empty())
    GTEST_SKIP() << r.needs << " is not installed: \"" << r.command << "\" not run";
  std::string line = ReadmeLine(r.command);
  ASSERT_FALSE(line.empty()) << "no example in README.md reads: " << r.command;

  for (const char *d : {"runs", "aligned", "out", "bin"}) fs::create_directory(dir / d);
  fs::create_symlink(HDRALIGN_BIN, dir / "bin" / "hdralign");
  for (const Files *files : {&Inputs, &r.given})
    for (const auto &[path, bytes] : *files) {
      fs::create_directories((dir / path).parent_path());
      Write(dir / path, bytes);
    }
  // The README's placeholders: the producer and the consumer of a pipe.
  Result got = Exec({"sh", "-c",
                     "PATH=\"$PWD/bin:$PATH\"\n"
                     "producer() { cat in.dat; }\n"
                     "consumer() { cat; }\n" +
                         line},
                    "/bin/sh");
  EXPECT_EQ(got.status, r.status) << line;
  EXPECT_TRUE(SameBytes(got.out, r.out)) << line;
  EXPECT_EQ(got.err, "") << line;
  for (const auto &[path, bytes] : r.want) EXPECT_TRUE(SameBytes(Read(dir / path), bytes)) << path;
}

INSTANTIATE_TEST_SUITE_P(Examples, Readme, ::testing::ValuesIn(Rows),
                         [](const ::testing::TestParamInfo<Row> &info) { return info.param.name; });

}  // namespace
