// --progress on the built binary: where the line goes and where it doesn't,
// how often a terminal's is redrawn, and the total where the size is known.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "oracle.h"
#include "run.h"
#include "same_bytes.h"
#include "terminal.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double MiB = 1 << 20;

// Each test runs the program as ./hdralign, the name its lines start with.
class ProgressLine : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    fs::create_symlink(HDRALIGN_BIN, dir / "hdralign");
  }

  Result Hdralign(std::vector<std::string> args) {
    args.insert(args.begin(), "./hdralign");
    return Exec(args);
  }

  Result Terminal(const std::string &command) { return OnTerminal(command, dir); }
};

// On a terminal the line is drawn at the start and cleared at the end; in a
// file a short run shows none.
TEST_F(ProgressLine, GoesToStandardErrorOnly) {
  const std::string big = Sample(8 << 20);
  Write(dir / "big.dat", big);
  Result file = Hdralign({"--progress", "big.dat", "out2.mod"});
  EXPECT_EQ(file.status, 0);
  EXPECT_EQ(file.out + file.err, "");
  EXPECT_TRUE(SameBytes(Read(dir / "out2.mod"), Expected(big)));

  if (Script().empty()) GTEST_SKIP() << NoScript;
  Result tty = Terminal("./hdralign --progress big.dat out.mod 2>&1 >/dev/null");
  EXPECT_EQ(tty.status, 0) << tty.out;
  char first[100];
  std::snprintf(first, sizeof first,
                "\r./hdralign: 0.0 MiB of %.1f MiB (0%%), 0.0 MiB/s, 0 headers",
                big.size() / 1048576.0);
  EXPECT_NE(tty.out.find(first), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("\r\033[K"), std::string::npos) << tty.out;
  EXPECT_TRUE(SameBytes(Read(dir / "out.mod"), Expected(big)));
}

// A FIFO fed a 1 MiB chunk, each with a header, every 10 ms for a second: the
// pass reports after every chunk, a hundred times a second, and the terminal
// must still see at most five redraws a second. The test takes that second,
// the least in which the rate shows.
TEST_F(ProgressLine, TerminalIsRedrawnInPlaceAtMostFiveTimesASecond) {
  if (Script().empty()) GTEST_SKIP() << NoScript;
  const fs::path fifo = dir / "in.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string chunk = "headerid}" + std::string((1 << 20) - 9, '\0');
  size_t chunks = 0;
  std::thread writer([&] {
    // Should the program never open the FIFO, the test opens it below to free
    // this open; the writes then fail with EPIPE, SIGPIPE being blocked here.
    BlockPipeSignal();
    int fd = open(fifo.c_str(), O_WRONLY);
    const Clock::time_point start = Clock::now();
    while (fd >= 0 && Clock::now() - start < std::chrono::seconds(1)) {
      if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
      chunks++;
      std::this_thread::sleep_until(start + chunks * std::chrono::milliseconds(10));
    }
    if (fd >= 0) close(fd);
  });
  const Clock::time_point begin = Clock::now();
  Result tty = Terminal("./hdralign --progress in.fifo /dev/null");
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  int unblock = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (unblock >= 0) close(unblock);
  writer.join();

  EXPECT_EQ(tty.status, 0);
  std::vector<Shown> shown;
  ASSERT_TRUE(ReadProgress(tty.out, Form::Terminal, shown));
  EXPECT_GE(seconds, 1.0);
  EXPECT_LE(shown.size(), 5 * seconds + 2) << "redraws in " << seconds << " s";
  EXPECT_GE(shown.size(), 3u) << "the start and two redraws, in " << seconds << " s";
  for (size_t n = 0; n < shown.size(); n++) {
    const Shown &s = shown[n];
    EXPECT_EQ(s.total, -1) << "a FIFO has no size, line " << n;
    EXPECT_EQ(s.percent, -1) << "line " << n;
    EXPECT_LE(s.mib, chunks + 0.05) << "line " << n;
    EXPECT_LE(s.headers, static_cast<long long>(chunks)) << "line " << n;
    if (n == 0) continue;
    EXPECT_GE(s.mib, shown[n - 1].mib) << "line " << n;
    EXPECT_GE(s.headers, shown[n - 1].headers) << "line " << n;
  }
  EXPECT_GT(shown.back().mib, 0) << Excerpt(tty.out);
}

// A regular file, by name or on standard input, has a size; a pipe has none.
TEST_F(ProgressLine, TotalAndPercentOnlyWhereTheSizeIsKnown) {
  if (Script().empty()) GTEST_SKIP() << NoScript;
  const size_t size = (3 << 20) + (300 << 10);  // 3.29 MiB: shown as 3.3
  const std::string input = Sample(size).substr(0, size);
  Write(dir / "in.dat", input);
  const std::string aligned = Expected(input);
  Write(dir / "aligned.mod", aligned);
  struct Case {
    const char *command;
    double total;   // what the line shows, -1 for nothing
    int files = 0;  // --check shows a batch's "file 1 of 1"
  };
  const double in = std::round(size / MiB * 10) / 10,
               out = std::round(aligned.size() / MiB * 10) / 10;
  const Case cases[] = {
      {"./hdralign --progress in.dat out.mod", in},
      {"./hdralign --progress - out.mod < in.dat", in},
      {"cat in.dat | ./hdralign --progress - out.mod", -1},
      {"./hdralign --progress --check aligned.mod", out, 1},
      {"cat aligned.mod | ./hdralign --progress --check -", -1, 1},
  };
  ASSERT_EQ(in, 3.3);
  for (const Case &c : cases) {
    Result tty = Terminal(c.command);
    EXPECT_EQ(tty.status, 0) << c.command;
    std::vector<Shown> shown;
    ASSERT_TRUE(ReadProgress(tty.out, Form::Terminal, shown)) << c.command;
    ASSERT_GE(shown.size(), 1u) << c.command;
    EXPECT_EQ(shown[0].mib, 0) << c.command;
    EXPECT_EQ(shown[0].headers, 0) << c.command;
    for (const Shown &s : shown) {
      EXPECT_EQ(s.total, c.total) << c.command;
      EXPECT_EQ(s.files, c.files) << c.command;
      EXPECT_EQ(s.file, c.files) << c.command;
      if (c.total < 0)
        EXPECT_EQ(s.percent, -1) << c.command;
      else
        EXPECT_TRUE(PercentOf(s)) << c.command;
    }
  }
}

// Without --progress a terminal on standard error gets nothing, not even the
// clear.
TEST_F(ProgressLine, NothingWithoutTheOption) {
  if (Script().empty()) GTEST_SKIP() << NoScript;
  Write(dir / "in.dat", Sample(3 << 20));
  for (const char *command :
       {"./hdralign in.dat out.mod", "./hdralign --check out.mod",
        "cat in.dat | ./hdralign - piped.mod", "./hdralign in.dat - > stdout.mod"}) {
    Result tty = Terminal(command);
    EXPECT_EQ(tty.status, 0) << command;
    EXPECT_EQ(tty.out, "") << command;
  }
}

// A file that fits the window is read once in place, by the check, and
// aligned from there: its line, redrawn after its -v line, is at 100%.
TEST_F(ProgressLine, FileReadOnceInPlaceEndsAtAllDone) {
  if (Script().empty()) GTEST_SKIP() << NoScript;
  Write(dir / "in.dat", Sample(4096));
  Result tty = Terminal("./hdralign -v --progress -i in.dat");
  EXPECT_EQ(tty.status, 0);
  const size_t told = tty.out.find("in.dat: ");
  ASSERT_NE(told, std::string::npos) << Excerpt(tty.out);
  const size_t redraw = tty.out.find("\r./hdralign: file 1 of 1, ", told);
  ASSERT_NE(redraw, std::string::npos) << Excerpt(tty.out);
  EXPECT_NE(tty.out.find("(100%)", redraw), std::string::npos) << Excerpt(tty.out);
}

// An empty file is all done from the start: 100%, cleared at the end.
TEST_F(ProgressLine, EmptyFileIsAllDone) {
  if (Script().empty()) GTEST_SKIP() << NoScript;
  Write(dir / "empty.dat", "");
  Result tty = Terminal("./hdralign --progress empty.dat out.mod");
  EXPECT_EQ(tty.status, 0);
  EXPECT_TRUE(SameBytes(
      tty.out, "\r./hdralign: 0.0 MiB of 0.0 MiB (100%), 0.0 MiB/s, 0 headers\033[K\r\033[K"));
  EXPECT_EQ(Read(dir / "out.mod"), "");
}

// The name the program was run by may be as long as a path; the line holds
// it whole, and nothing else of the process's memory.
TEST_F(ProgressLine, LongProgramNameIsShownWhole) {
  if (Script().empty()) GTEST_SKIP() << NoScript;
  const std::string name(250, 'h');
  fs::create_symlink(HDRALIGN_BIN, dir / name);
  Write(dir / "in.dat", Sample(4096));
  Result tty = Terminal("./" + name + " --progress in.dat out.mod");
  EXPECT_EQ(tty.status, 0);
  EXPECT_TRUE(SameBytes(
      tty.out, "\r./" + name + ": 0.0 MiB of 0.0 MiB (0%), 0.0 MiB/s, 0 headers\033[K\r\033[K"));
}

// Standard error that is the terminal the data goes to gets no line: it would
// land in the data. The input's bytes hold no "MiB" and no escape, and no
// newline, which the terminal would turn into "\r\n": all the terminal shows
// is the data.
TEST_F(ProgressLine, NothingWhereTheTerminalAlsoTakesTheData) {
  if (Script().empty()) GTEST_SKIP() << NoScript;
  const std::string text =
      "# headerid n=1 }" + std::string(2000, 'x') + "HEADERID n=2 }" + std::string(1500, 'y');
  Write(dir / "text.dat", text);
  const std::string aligned = Expected(text);
  for (const char *command :
       {"./hdralign --progress text.dat -", "./hdralign --progress text.dat /dev/stdout",
        "./hdralign --progress - - < text.dat"}) {
    Result tty = Terminal(command);
    EXPECT_EQ(tty.status, 0) << command;
    EXPECT_EQ(tty.out.find("MiB"), std::string::npos) << command;
    EXPECT_EQ(tty.out.find("\033[K"), std::string::npos) << command;
    EXPECT_TRUE(SameBytes(tty.out, aligned)) << command;
  }
  // With the data in a pipe, the same terminal shows the line.
  Result piped = Terminal("./hdralign --progress text.dat - | cat > copy.mod");
  EXPECT_EQ(piped.status, 0);
  std::vector<Shown> shown;
  EXPECT_TRUE(ReadProgress(piped.out, Form::Terminal, shown));
  EXPECT_GE(shown.size(), 1u);
  EXPECT_TRUE(SameBytes(Read(dir / "copy.mod"), aligned));
}

}  // namespace

namespace {

// A batch has one line for the whole run, naming the file at hand: it is
// drawn on the run's clock, not once a file, and cleared around each message
// so that the message stands on a line of its own. A file that never opens
// gets no line: the next one that opens is drawn.
TEST_F(ProgressLine, OneLineForABatch) {
  if (Script().empty()) GTEST_SKIP() << NoScript;
  fs::create_directory(dir / "out");
  std::string command = "./hdralign --progress -t out";
  for (int n = 0; n < 200; n++) {
    Write(dir / ("f" + std::to_string(n) + ".dat"), Sample(600));
    command += " f" + std::to_string(n) + ".dat" + (n == 99 ? " missing.dat" : "");
  }
  Result tty = Terminal(command);
  EXPECT_EQ(tty.status, 2);
  const std::string message = "./hdralign: cannot open input file \"missing.dat\"\r\n";
  const std::string first = "\r./hdralign: file 1 of 201, ";
  EXPECT_EQ(tty.out.compare(0, first.size(), first), 0) << Excerpt(tty.out);
  size_t at = tty.out.find(message);
  ASSERT_NE(at, std::string::npos) << Excerpt(tty.out);
  EXPECT_EQ(tty.out.compare(at - 4, 4, "\r\033[K"), 0) << Excerpt(tty.out);
  EXPECT_EQ(tty.out.find("\r./hdralign: file 101 of 201, "), std::string::npos) << Excerpt(tty.out);
  const std::string next = "\r./hdralign: file 102 of 201, ";
  EXPECT_EQ(tty.out.compare(at + message.size(), next.size(), next), 0) << Excerpt(tty.out);
  EXPECT_EQ(tty.out.substr(tty.out.size() - 4), "\r\033[K");
  size_t draws = 0;
  for (size_t p = 0; (p = tty.out.find("\r./hdralign: file", p)) != std::string::npos; p++) draws++;
  EXPECT_LE(draws, 4u) << Excerpt(tty.out);  // a short run: the first, and one after the line

  // One file is a batch too. Where an input of the batch is the terminal
  // that standard error is, the batch shows no line at all: decided once for
  // the run, it would land in that file before it is read.
  Result one = Terminal("./hdralign --progress -t out f0.dat");
  const std::string firstOfOne = "\r./hdralign: file 1 of 1, ";
  EXPECT_EQ(one.out.compare(0, firstOfOne.size(), firstOfOne), 0) << Excerpt(one.out);
  // --check has the batch's one line too, cleared around each message.
  Result checked = Terminal("./hdralign --progress --check f0.dat f1.dat");
  EXPECT_EQ(checked.status, 4);
  const std::string firstOfTwo = "\r./hdralign: file 1 of 2, ";
  EXPECT_EQ(checked.out.compare(0, firstOfTwo.size(), firstOfTwo), 0) << Excerpt(checked.out);
  const std::string unaligned = "\r\033[K./hdralign: f0.dat: header at offset ";
  EXPECT_NE(checked.out.find(unaligned), std::string::npos) << Excerpt(checked.out);
  EXPECT_EQ(checked.out.substr(checked.out.size() - 4), "\r\033[K");
  Result last = Terminal("./hdralign --progress -t out f0.dat \"$(tty)\"");
  EXPECT_EQ(last.status, 2);
  EXPECT_EQ(last.out.find("\r./hdralign: file"), std::string::npos) << Excerpt(last.out);
  EXPECT_EQ(last.out.find("\033[K"), std::string::npos) << Excerpt(last.out);
  // So where an output of the batch is that terminal: only the data shows.
  Write(dir / "nobrace.dat", "no keyword\n");
  Result data =
      Terminal("ln -sf \"$(tty)\" out/nobrace.mod && ./hdralign --progress -t out nobrace.dat");
  EXPECT_EQ(data.status, 0);
  EXPECT_EQ(data.out, "no keyword\r\n") << Excerpt(data.out);
  // In a log a short batch shows nothing, as a short single run.
  Result log = Hdralign({"--progress", "-t", "out", "f0.dat", "f1.dat"});
  EXPECT_EQ(log.status, 0);
  EXPECT_EQ(log.out + log.err, "");
}

}  // namespace
