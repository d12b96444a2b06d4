// A sparse input of 4.5 GiB with headers before, across and past the 4 GiB
// offset, run into a pipe that the test reads as it comes, keeping only the
// bytes around the places it checks; the progress line's counts past 2 GiB
// and 4 GiB; --check finding a header past them; the progress line's log
// line after 10 s, kept out of the files of the run, and into a pipe whose
// reader has gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "oracle.h"
#include "run.h"
#include "same_bytes.h"
#include "says.h"
#include "strace.h"
#include "terminal.h"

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

class LargeFile : public TempFolder {};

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
    EXPECT_GT(pad, 0u) << Excerpt(p.text);  // else the header checks nothing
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

// ---- the progress line past 2 GiB and 4 GiB

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Writes a sparse file of size bytes, zeros but for the texts at their offsets.
::testing::AssertionResult MakeSparse(const fs::path &path, uint64_t size,
                                      const std::vector<std::pair<uint64_t, std::string>> &texts) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  bool ok = fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0;
  for (const auto &[offset, text] : texts)
    ok = ok && pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset)) ==
                   static_cast<ssize_t>(text.size());
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "cannot write " << path << ": " << std::strerror(errno);
}

// 4608.1 MiB, so that the total shows a decimal.
constexpr uint64_t ProgressSize = 4 * GiB + GiB / 2 + 100 * 1024;
constexpr double ProgressMiB = 4608.1;

// Headers already aligned, their brace at 510 of a block: the output is the
// input, and the count of headers grows past 2 GiB and 4 GiB.
const uint64_t HeaderAt[] = {GiB + 502, 3 * GiB + 502, 4 * GiB + 200 * MiB + 502};

// Reads a FIFO to its end in a thread of its own: as fast as it comes up to
// offset from, and from there on at no more than rate bytes a second, so that
// a pass into the FIFO spends as long as the test needs past that offset.
class PacedReader {
 public:
  PacedReader(fs::path fifo, uint64_t from, double rate) : fifo_(std::move(fifo)) {
    thread_ = std::thread([this, from, rate] {
      int fd = open(fifo_.c_str(), O_RDONLY);
      if (fd < 0) return;
      fcntl(fd, F_SETPIPE_SZ, 1 << 20);  // fewer switches; may be refused
      std::vector<char> buf(1 << 20);
      Clock::time_point paced;
      uint64_t got = 0;
      for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) {
        if (got <= from && got + n > from) paced = Clock::now();
        got += static_cast<uint64_t>(n);
        if (got > from)
          std::this_thread::sleep_until(paced +
                                        std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>((got - from) / rate)));
      }
      close(fd);
      bytes_ = got;
    });
  }
  // The bytes read. Where the program never opened the FIFO, an open here
  // frees the reader's.
  uint64_t Finish() {
    int unblock = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    if (unblock >= 0) close(unblock);
    thread_.join();
    return bytes_;
  }

 private:
  fs::path fifo_;
  std::thread thread_;
  std::atomic<uint64_t> bytes_{0};
};

class LargeProgress : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    std::vector<std::pair<uint64_t, std::string>> headers;
    for (uint64_t at : HeaderAt) headers.push_back({at, "headerid}"});
    ASSERT_TRUE(MakeSparse(dir / "in.dat", ProgressSize, headers));
    ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0600), 0);
    fs::create_symlink(HDRALIGN_BIN, dir / "hdralign");
  }

  // Checks the lines shown: each shows the input's total and the percent of
  // its bytes, the bytes never go back, and the headers are no more than
  // those whose brace the bytes have passed, nor fewer than those they have
  // passed by two windows (a line comes after a read, before its window is
  // scanned). Returns how many lines show more than 4 GiB.
  size_t CheckLines(const std::vector<Shown> &shown) {
    size_t pastFour = 0;
    for (size_t n = 0; n < shown.size(); n++) {
      const Shown &s = shown[n];
      EXPECT_EQ(s.total, ProgressMiB) << "line " << n;
      EXPECT_TRUE(PercentOf(s)) << "line " << n;
      EXPECT_LE(s.mib, s.total) << "line " << n;
      long long least = 0, most = 0;
      for (uint64_t at : HeaderAt) {
        least += at + 8 + 2 * MiB < (s.mib - 0.05) * MiB;
        most += at + 8 < (s.mib + 0.05) * MiB;
      }
      EXPECT_GE(s.headers, least) << "line " << n << ", " << s.mib << " MiB";
      EXPECT_LE(s.headers, most) << "line " << n << ", " << s.mib << " MiB";
      if (n > 0) {
        EXPECT_GE(s.mib, shown[n - 1].mib) << "line " << n;
      }
      pastFour += s.mib > 4096;
    }
    return pastFour;
  }
};

// On a terminal, a redraw every 0.2 s: the output is read slowly past 4 GiB,
// 400 MiB a second, so that the line is redrawn there several times.
TEST_F(LargeProgress, TerminalCountsPastFourGiB) {
  if (Script().empty()) GTEST_SKIP() << NoScript;
  PacedReader reader(dir / "out.fifo", 4 * GiB, 400 * MiB);
  Result tty = OnTerminal("./hdralign --progress in.dat out.fifo", dir);
  EXPECT_EQ(reader.Finish(), ProgressSize);
  EXPECT_EQ(tty.status, 0);
  std::vector<Shown> shown;
  ASSERT_TRUE(ReadProgress(tty.out, Form::Terminal, shown));
  ASSERT_GE(shown.size(), 1u);
  EXPECT_EQ(shown[0].mib, 0);
  EXPECT_GE(CheckLines(shown), 2u) << Excerpt(tty.out);
}

// In a log, a line every 10 s: the output is read at a pace that makes the
// pass last 11 s, long enough for one line and at least a second past it.
TEST_F(LargeProgress, LogGetsALineEveryTenSeconds) {
  constexpr double Seconds = 11;
  PacedReader reader(dir / "out.fifo", 0, ProgressSize / Seconds);
  const Clock::time_point begin = Clock::now();
  Result got = Exec({"./hdralign", "--progress", "in.dat", "out.fifo"});
  const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  EXPECT_EQ(reader.Finish(), ProgressSize);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "");
  std::vector<Shown> shown;
  ASSERT_TRUE(ReadProgress(got.err, Form::Log, shown));
  EXPECT_GE(wall, Seconds);
  EXPECT_GE(shown.size(), 1u) << "in " << wall << " s";
  EXPECT_LE(shown.size(), static_cast<size_t>(wall / 10))
      << "in " << wall << " s: " << Excerpt(got.err);
  CheckLines(shown);
}

// ---- --check past 2 GiB and 4 GiB

// Writes the bytes of a sparse file of size bytes into a FIFO in a thread of
// its own, as cat would from the file but without the page cache's cost of
// gigabytes of zeros: zeros but for the texts at their offsets. It stops where
// the reader closes the FIFO.
class SparseWriter {
 public:
  SparseWriter(fs::path fifo, uint64_t size, std::vector<std::pair<uint64_t, std::string>> texts)
      : fifo_(std::move(fifo)) {
    thread_ = std::thread([this, size, texts] {
      // Writes after the reader has gone fail with EPIPE, SIGPIPE being
      // blocked here.
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
      int fd = open(fifo_.c_str(), O_WRONLY);
      if (fd < 0) return;
      fcntl(fd, F_SETPIPE_SZ, 1 << 20);  // fewer switches; may be refused
      std::vector<char> buf(MiB);
      for (uint64_t at = 0; at < size;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(MiB, size - at));
        std::fill(buf.begin(), buf.end(), '\0');
        for (const auto &[offset, text] : texts)
          for (size_t q = 0; q < text.size(); q++)
            if (offset + q >= at && offset + q < at + n) buf[offset + q - at] = text[q];
        ssize_t w = write(fd, buf.data(), n);
        if (w <= 0) break;
        at += static_cast<uint64_t>(w);
      }
      close(fd);
    });
  }
  // Where the program never opened the FIFO, an open here frees the writer's.
  void Finish() {
    int unblock = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    if (unblock >= 0) close(unblock);
    thread_.join();
  }

 private:
  fs::path fifo_;
  std::thread thread_;
};

std::string NotAligned(const std::string &file, uint64_t offset) {
  return Says("./hdralign").NotAligned(file, offset);
}

// The first unaligned header, past 2 GiB or past 4 GiB, after aligned ones,
// one of them across 4 GiB: found with its offset in a pipe on standard
// input, whose bytes the pass counts itself.
TEST_F(LargeFile, CheckFindsAHeaderPastTwoAndFourGiBInAPipe) {
  fs::create_symlink(HDRALIGN_BIN, dir / "hdralign");
  const std::string across = "HEADERID" + std::string(506, ' ') + "}";  // brace at 4 GiB + 510
  const uint64_t offsets[] = {2 * GiB + 123, 4 * GiB + 4096 + 77};
  for (uint64_t at : offsets) {
    std::vector<std::pair<uint64_t, std::string>> texts = {
        {502, "headerId}"}, {2 * GiB - 10, "headerid}"}, {at, "HeaderID n=1 }"}};
    if (at > 4 * GiB) texts.push_back({4 * GiB - 4, across});
    const fs::path fifo = dir / "in.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    SparseWriter writer(fifo, at + MiB, texts);
    Result got = Exec({"sh", "-c", "./hdralign --check - < in.fifo"}, "/bin/sh");
    writer.Finish();
    EXPECT_EQ(got.status, 4) << at;
    EXPECT_EQ(got.out, NotAligned("-", at));
    EXPECT_EQ(got.err, "");
    fs::remove(fifo);
  }
}

}  // namespace

namespace {

// With standard error closed at the start, the output must not take its
// number: a progress line, due only after 10 s in a log, would land in the
// data. Slow rather than large, so labelled with the large tests.
TEST_F(LargeFile, ProgressOnClosedStandardErrorKeepsOutOfTheOutput) {
  fs::create_symlink(HDRALIGN_BIN, dir / "hdralign");
  const std::string script =
      "{ printf '# headerid one}'; sleep 10.5; printf 'HEADERID two}'; } |"
      " ./hdralign --progress - out.mod 2>&-";
  Result got = Exec({"sh", "-c", script}, "/bin/sh");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "");
  std::string want = "# headerid one" + std::string(510 - 14, ' ') + "}HEADERID two";
  want += std::string(512 + 510 - want.size(), ' ') + "}";
  EXPECT_TRUE(SameBytes(Read(dir / "out.mod"), want));
}

// The log line after 10 s would land in a file that standard error appends
// to and that the run handles later, and be aligned into its output or its
// replaced file: the progress line is off for the whole run instead, as it is
// where standard error is the input or the output at hand. A read of the
// first input held past 10 s by strace stands for a big input: its second,
// the one that finds its end; under -i its last, counted in a dry run (it
// fits the window, and is aligned from there after the check).
TEST_F(LargeFile, ProgressKeepsOutOfTheFilesOfTheRun) {
  if (!Strace().unusable.empty()) GTEST_SKIP() << Strace().unusable;
  fs::create_symlink(HDRALIGN_BIN, dir / "hdralign");
  fs::create_directory(dir / "out");
  const std::string a = Sample(5000), later = Sample(4000);
  const std::string traced = (fs::canonical(dir) / "a.dat").string();
  // LeakSanitizer can't run under ptrace: an ASan build's exit would fail.
  const char *asan = std::getenv("ASAN_OPTIONS");
  const std::string env = std::string("ASAN_OPTIONS=") +
                          (asan && *asan ? asan + std::string(":") : "") + "detect_leaks=0";
  auto run = [&](const std::string &args, const std::string &inject) {
    Write(dir / "a.dat", a);
    Write(dir / "later.dat", later);
    const std::string script =
        "exec " + Strace().path + " -E " + env + " -o trace -e trace=read -P " + traced +
        (inject.empty() ? "" : " -e inject=read:" + inject) + " ./hdralign --progress " + args;
    return Exec({"sh", "-c", script}, "/bin/sh");
  };
  Result dry = run("-i a.dat later.dat", "");
  ASSERT_EQ(dry.status, 0);
  // A small file is read whole in one read; the last read is held.
  const size_t reads = Calls(Read(dir / "trace")).size();
  ASSERT_GE(reads, 1u);
  const std::string held = "delay_exit=10500000:when=";
  const std::string last = std::to_string(reads);
  const struct {
    std::string args, inject;
    const char *file;  // where the bytes must be
    std::string want;
  } rows[] = {
      {"-t out a.dat later.dat 2>>later.dat", held + last, "out/later.mod", Expected(later)},
      {"-i a.dat later.dat 2>>later.dat", held + std::to_string(reads), "later.dat",
       Expected(later)},
      {"-t out a.dat 2>out/a.mod", held + last, "out/a.mod", Expected(a)},
      {"a.dat o.mod 2>>a.dat", held + last, "a.dat", a},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.args);
    Result got = run(r.args, r.inject);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "");
    EXPECT_NE(Read(dir / "trace").find("(DELAYED)"), std::string::npos);
    EXPECT_TRUE(SameBytes(Read(dir / r.file), r.want));
  }
}

// The log line after 10 s, on a standard error that is a pipe whose reader
// has gone, while an output is open: its SIGPIPE ends the run as SIGTERM
// would, removing the output (or -i's new file), and the run dies by it.
// With SIGPIPE ignored the line is dropped and the run ends as it would
// without it. strace holds a read of the input past 10 s in the pass that
// writes: the last, the one that finds the end of standard input, the one
// read that brings a small named file whole; the input of -i is past the
// window, so that it is read again once its new file is made. strace's own standard
// error stays out of the pipe: it runs sh, which puts the pipe on the
// program's.
TEST_F(LargeFile, ProgressIntoAPipeWithNoReader) {
  if (!Strace().unusable.empty()) GTEST_SKIP() << Strace().unusable;
  fs::create_symlink(HDRALIGN_BIN, dir / "hdralign");
  const std::string a = Sample(5000), b = Sample(3000), big = Sample(3 << 20);
  const char *asan = std::getenv("ASAN_OPTIONS");
  const std::string env = std::string("ASAN_OPTIONS=") +
                          (asan && *asan ? asan + std::string(":") : "") + "detect_leaks=0";
  BrokenPipe pipe;
  ASSERT_GE(pipe.fd, 0);
  auto run = [&](const std::string &prefix, const std::string &traced, const std::string &args,
                 const std::string &when) {
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    fs::remove(dir / "out.mod");
    Write(dir / "a.dat", a);
    Write(dir / "b.dat", b);
    Write(dir / "big.dat", big);
    const std::string script =
        prefix + Strace().path + " -E " + env + " -o trace -e trace=read -P " +
        (fs::canonical(dir) / traced).string() +
        (when.empty() ? "" : " -e inject=read:delay_exit=11000000:when=" + when) +
        " sh -c 'exec ./hdralign --progress " + args + " 2>&" + std::to_string(pipe.fd) +
        "'; echo $? >status";
    return Exec({"sh", "-c", script}, "/bin/sh");
  };
  ASSERT_EQ(run("", "big.dat", "-i big.dat", "").out, "");
  ASSERT_EQ(Read(dir / "status"), "0\n");
  const size_t reads = Calls(Read(dir / "trace")).size();
  ASSERT_GE(reads, 3u);  // the check's, then the pass's from the start
  auto hidden = [&] {
    for (const auto &e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind(".big.dat.hdralign-", 0) == 0) return true;
    return false;
  };
  const struct {
    std::string args, traced, when;
    std::vector<std::pair<std::string, std::string>> done;  // with SIGPIPE ignored
  } rows[] = {
      {"- out.mod <a.dat", "a.dat", "2", {{"out.mod", Expected(a)}}},
      {"-t out a.dat b.dat",
       "a.dat",
       "1",
       {{"out/a.mod", Expected(a)}, {"out/b.mod", Expected(b)}}},
      {"-i big.dat", "big.dat", std::to_string(reads), {{"big.dat", Expected(big)}}},
  };
  for (const auto &r : rows) {
    for (bool ignored : {false, true}) {
      SCOPED_TRACE(r.args + (ignored ? ", SIGPIPE ignored" : ", SIGPIPE caught"));
      Result got = run(ignored ? "trap '' PIPE; " : "", r.traced, r.args, r.when);
      EXPECT_EQ(got.out, "");
      const std::string trace = Read(dir / "trace");
      EXPECT_NE(trace.find("(DELAYED)"), std::string::npos) << Excerpt(trace);
      EXPECT_FALSE(hidden());
      if (ignored) {
        EXPECT_EQ(Read(dir / "status"), "0\n");
        for (const auto &[file, bytes] : r.done) EXPECT_TRUE(SameBytes(Read(dir / file), bytes));
        continue;
      }
      EXPECT_EQ(Read(dir / "status"), "141\n");
      EXPECT_NE(trace.find("+++ killed by SIGPIPE +++"), std::string::npos) << Excerpt(trace);
      EXPECT_FALSE(fs::exists(dir / "out.mod"));
      EXPECT_TRUE(fs::is_empty(dir / "out"));
      EXPECT_TRUE(SameBytes(Read(dir / "big.dat"), big));
    }
  }
}

}  // namespace
