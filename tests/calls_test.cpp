// What a batch costs for each file, in system calls, and what the fewer calls
// must still refuse: inputs that are no regular file, opened without waiting
// and closed again.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "run.h"
#include "says.h"
#include "strace.h"

namespace {

namespace fs = std::filesystem;

const Says Say("./hdralign");

// A file that needs spaces: its brace is far from the end of a block.
const std::string Frame = "{headerid n=1}" + std::string(498, 'x');

class PerFile : public TempFolder {
 protected:
  void SetUp() override {
    if (!Strace().unusable.empty()) GTEST_SKIP() << Strace().unusable;
    TempFolder::SetUp();
    fs::create_symlink(HDRALIGN_BIN, dir / "hdralign");
  }

  // n files of the frame in folder, their names in order: folder/folderN.dat,
  // so that two folders give no output name twice.
  std::vector<std::string> Frames(const std::string &folder, int n) {
    fs::create_directories(dir / folder);
    std::vector<std::string> names;
    for (int f = 0; f < n; f++) {
      names.push_back(folder + "/" + folder + std::to_string(f) + ".dat");
      Write(dir / names.back(), Frame);
    }
    return names;
  }

  // The calls of a run of the program with args and then names, standard
  // output a pipe or, with sink "> log", a file, counted by strace -c over
  // its processes.
  long long CallsOf(const std::vector<std::string> &args, const std::vector<std::string> &names,
                    const std::string &sink = "| cat > /dev/null") {
    std::string line = Strace().path + " -c -f -o trace ./hdralign";
    for (const std::string &a : args) line += " " + a;
    for (const std::string &n : names) line += " " + n;
    Result r = Exec({"/bin/sh", "-c", line + " " + sink}, "/bin/sh");
    EXPECT_EQ(r.status, 0) << line << "\n" << r.out << r.err;
    std::stringstream lines(Read(dir / "trace"));
    for (std::string l; std::getline(lines, l);)
      if (l.find(" total") != std::string::npos) {
        std::stringstream fields(l);
        std::string percent, seconds, usecs;
        long long calls = -1;
        fields >> percent >> seconds >> usecs >> calls;
        return calls;
      }
    ADD_FAILURE() << "no total in the trace of " << line;
    return -1;
  }
};

// The calls each file of a batch makes: a run of 200 files less a run of 100,
// so that the start and the end count for nothing, over 100, standard output
// a pipe and a file (where the look before the first line reads each
// folder of inputs). These are the counts of the code as it stands, so that
// no change raises them unseen: lower them here when a change saves a call.
// bench/README.md lists each call.
TEST_F(PerFile, CallsOfEachMode) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator maps memory of its own for each file";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer's allocator maps memory of its own for each file";
#endif
#endif
  const std::vector<std::string> few = Frames("a", 100), many = Frames("b", 200);
  const std::vector<std::string> none, intoOut = {"-t", "out"}, inPlace = {"-i"};
  const struct {
    const char *mode;
    std::vector<std::string> before, args;  // before: a run over the same files first
    long long most;
  } rows[] = {
      {"-t into an empty folder", none, intoOut, 9},
      {"-t over its outputs", intoOut, intoOut, 12},
      {"-i of files that need spaces", none, inPlace, 14},
      {"-i of aligned files", inPlace, inPlace, 4},
      {"--check of aligned files", inPlace, {"--check"}, 4},
  };
  for (const auto &r : rows)
    for (const std::string sink : {"| cat > /dev/null", "> log"}) {
      SCOPED_TRACE(r.mode + (" " + sink));
      fs::remove_all(dir / "out");
      fs::create_directory(dir / "out");
      // -i changes its inputs: each row starts from files that need spaces.
      for (const std::string &n : few) Write(dir / n, Frame);
      for (const std::string &n : many) Write(dir / n, Frame);
      if (!r.before.empty()) CallsOf(r.before, few), CallsOf(r.before, many);
      const long long ofFew = CallsOf(r.args, few, sink);
      const long long perFile = (CallsOf(r.args, many, sink) - ofFew) / 100;
      EXPECT_LE(perFile, r.most);
      EXPECT_GT(perFile, 2);  // an open, a read and a close at the least
    }
}

// Inputs that are no regular file are refused with the line of such a file,
// under -t and -i, and none of them blocks the run: a FIFO with no writer, a
// character device, a folder. Each is closed where it is refused: after 40
// of them under a limit of 16 descriptors, the regular files that follow
// are opened and aligned.
TEST_F(PerFile, InputsThatAreNoRegularFileAreRefusedWithoutWaiting) {
  fs::create_directory(dir / "odd");
  fs::create_directory(dir / "out");
  std::vector<std::string> names;
  for (int n = 0; n < 40; n++) {
    const std::string name = "odd/" + std::to_string(n);
    if (n % 3 == 0) {
      ASSERT_EQ(mkfifo((dir / name).c_str(), 0644), 0);
    } else if (n % 3 == 1) {
      fs::create_symlink("/dev/null", dir / name);
    } else {
      fs::create_directory(dir / name);
    }
    names.push_back(name);
  }
  std::string expected;
  for (const std::string &n : names) expected += Say.NotRegular(n);
  const std::vector<std::string> frames = Frames("ok", 3);
  names.insert(names.end(), frames.begin(), frames.end());
  for (const std::string mode : {"-t out", "-i"}) {
    SCOPED_TRACE(mode);
    // A run that waits for a writer ends by timeout's status, 124.
    std::string line = "ulimit -n 16 && exec timeout 20 ./hdralign " + mode;
    for (const std::string &n : names) line += " " + n;
    Result r = Exec({"/bin/sh", "-c", line}, "/bin/sh");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    for (const std::string &f : frames) {
      const std::string out = mode == "-i" ? f : "out/" + fs::path(f).stem().string() + ".mod";
      EXPECT_EQ(Read(dir / out).size(), 1009u) << out;
    }
  }
}

}  // namespace

namespace {

// --check of a named FIFO waits for its writer, as a reader of a FIFO does,
// and reads it to its end: a writer that starts a second late and sends an
// aligned file of 3 MiB in pieces of 64 KiB has every header checked.
TEST_F(PerFile, CheckWaitsForAFifosWriter) {
  std::string frames;
  for (int n = 0; n < 6144; n++) frames += Frame;
  Write(dir / "in.dat", frames);
  ASSERT_EQ(Exec({"./hdralign", "in.dat", "aligned.mod"}).status, 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  const std::string writer =
      "(sleep 1; exec timeout 10 dd if=aligned.mod of=fifo bs=64k) > /dev/null 2>&1 & "
      "exec timeout 20 ./hdralign -v --check fifo";
  Result r = Exec({"/bin/sh", "-c", writer}, "/bin/sh");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_GT(Read(dir / "aligned.mod").size(), 3u << 20);
  EXPECT_EQ(r.out, Says::ToldChecked("fifo", 6144));
}

// A name that an earlier input of the batch wrote is refused as the output
// of the next input of that name, and nothing is made for that input: the
// look's word on a name is its first input's, and that input's output took
// it. The name free at the look, and taken there by an old file that the
// first input replaces.
TEST_F(PerFile, SecondInputOfOneNameMakesNoFile) {
  fs::create_directory(dir / "a");
  fs::create_directory(dir / "b");
  for (const bool old : {false, true}) {
    SCOPED_TRACE(old ? "taken at the look" : "free at the look");
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    if (old) Write(dir / "out/f.mod", "old");
    Write(dir / "a/f.dat", Frame);
    Write(dir / "b/f.dat", Frame);
    TraceOf how;
    how.calls = "openat";
    TracedRun r = RunTraced(dir, how, {"-t", "out", "a/f.dat", "b/f.dat"});
    EXPECT_EQ(r.run.status, 2);
    EXPECT_EQ(r.run.out, Say.AlsoOutput("out/f.mod", "a/f.dat"));
    EXPECT_EQ(r.run.err, "");
    int creates = 0;
    for (const TracedCall &c : Calls(r.text)) creates += Creates(c);
    EXPECT_EQ(creates, 1) << r.text;
    EXPECT_EQ(fs::file_size(dir / "out/f.mod"), 1009u);  // the frame and its spaces
  }
}

// A quiet batch with standard output on a file looks at its inputs only
// before a line, for a line must not land in one: where every file goes
// well, the folder of its 100 inputs is never read; a missing input's line
// comes after that look, and goes to the file.
TEST_F(PerFile, QuietBatchLooksAtItsInputsOnlyBeforeALine) {
  const std::vector<std::string> names = Frames("a", 100);
  for (const char *mode : {"-t", "-i"})
    for (const bool missing : {false, true}) {
      SCOPED_TRACE(std::string(mode) + (missing ? ", an input missing" : ""));
      fs::remove_all(dir / "out");
      fs::create_directory(dir / "out");
      fs::remove(dir / "log");
      for (const std::string &n : names) Write(dir / n, Frame);
      std::vector<std::string> args = {mode};
      if (std::string(mode) == "-t") args.push_back("out");
      args.insert(args.end(), names.begin(), names.begin() + 10);
      if (missing) args.push_back("missing.dat");
      args.insert(args.end(), names.begin() + 10, names.end());
      TraceOf how;
      how.calls = "openat";
      how.appendTo = "log";
      TracedRun r = RunTraced(dir, how, args);
      EXPECT_EQ(r.run.status, missing ? 2 : 0);
      EXPECT_EQ(Read(dir / "log"), missing ? Say.CannotOpen("missing.dat") : "");
      bool read = false;  // -i holds the folder by an O_PATH open, which reads nothing
      for (const TracedCall &c : Calls(r.text))
        read |= (c.path == "a" || c.path == "a/") &&
                c.line.find("O_DIRECTORY") != std::string::npos &&
                c.line.find("O_PATH") == std::string::npos;
      EXPECT_EQ(read, missing) << r.text;
    }
}

}  // namespace
