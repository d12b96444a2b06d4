// The program on the standard streams, as a shell hands them over, and ended
// part way by a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "oracle.h"
#include "run.h"
#include "same_bytes.h"

namespace {

namespace fs = std::filesystem;

// The output of input written where the output file already holds offset
// bytes: braces go to the blocks of the whole file.
std::string AlignedAt(size_t offset, const std::string &input, size_t block = 512) {
  const std::string before(offset % block, '.');
  return Expected(before + input, block).substr(before.size());
}

class Streams : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    for (size_t n = 0; n < 3; n++) {
      inputs[n] = Sample(2000 + 700 * n);
      Write(dir / (std::string(1, 'a' + n) + ".dat"), inputs[n]);
    }
    fs::create_symlink(HDRALIGN_BIN, dir / "hdralign");
  }

  // Runs script with sh in dir, where ./hdralign is the program.
  Result Shell(const std::string &script) { return Exec({"sh", "-c", script}, "/bin/sh"); }

  std::string inputs[3];
};

TEST_F(Streams, StandardOutputIsWrittenWhereItStands) {
  const std::string &a = inputs[0], &b = inputs[1], &c = inputs[2];
  const std::string ab = AlignedAt(0, a) + AlignedAt(AlignedAt(0, a).size(), b);
  const struct {
    const char *script;
    std::string file;
    const char *path = "f";  // the file that holds it
  } rows[] = {
      {"echo log > f; ./hdralign a.dat /dev/stdout >> f", "log\n" + AlignedAt(4, a)},
      {"echo log > f; ./hdralign a.dat - >> f", "log\n" + AlignedAt(4, a)},
      {"{ echo pre; ./hdralign a.dat /dev/stdout; echo post; } > f",
       "pre\n" + AlignedAt(4, a) + "post\n"},
      {"for x in a b c; do ./hdralign $x.dat -; done > f", ab + AlignedAt(ab.size(), c)},
      {"./hdralign - < a.dat | cat > f", AlignedAt(0, a)},
      {"cat a.dat | ./hdralign - - > f", AlignedAt(0, a)},
      {"echo 0123456789 > f; ./hdralign a.dat /dev/stdout 1<>f", AlignedAt(0, a)},
      {"ln -s f g; : > f; ./hdralign a.dat g >> f", AlignedAt(0, a)},
      {": > f; { echo pre; ./hdralign a.dat f; } 1<>f", "pre\n" + AlignedAt(4, a)},
      // Standard output open only for reading can't take the data: the path
      // is opened for writing.
      {": > f; ./hdralign a.dat f 1<f", AlignedAt(0, a)},
      // "-" is standard input only as the input.
      {"./hdralign - o.mod < a.dat", AlignedAt(0, a), "o.mod"},
      // A derived name is a file of its own, opened and truncated by its path
      // even when it is standard output.
      {"printf %0100000d 0 > a.mod; ./hdralign a.dat >> a.mod", AlignedAt(0, a), "a.mod"},
  };
  for (const auto &r : rows) {
    Result got = Shell(r.script);
    EXPECT_EQ(got.status, 0) << r.script;
    EXPECT_EQ(got.err, "") << r.script;
    EXPECT_TRUE(SameBytes(got.out, "")) << r.script;  // the data, when it went there
    EXPECT_TRUE(SameBytes(Read(dir / r.path), r.file)) << r.script;
    for (const char *name : {"f", "g", r.path}) fs::remove(dir / name);
  }
}

// Runs args (args[0] the program's name) in dir with standard output on fd,
// where it stands, and standard error in a file; gives the status and the
// messages.
Result RunOnto(int fd, std::vector<std::string> args, const fs::path &dir) {
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const fs::path errPath = dir / "stderr";
  pid_t pid = fork();
  if (pid == 0) {
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || dup2(fd, 1) != 1 || dup2(err, 2) != 2) _exit(127);
    alarm(RunTimeout);
    if (chdir(dir.c_str()) == 0) execv(HDRALIGN_BIN, argv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  std::string err = Read(errPath);
  fs::remove(errPath);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, "", err};
}

// A block device on standard output is written where it stands too, its
// blocks counted from its start. A loop device over a file of the test's
// shows what reached the device; without one the test is skipped.
TEST_F(Streams, BlockDeviceOnStandardOutputCountsFromItsStart) {
  Write(dir / "disk.img", std::string(1 << 20, '\0'));
  Result attach = Shell("losetup -f --show disk.img");
  if (attach.status != 0 || attach.out.empty())
    GTEST_SKIP() << "no loop device here: " << attach.out << attach.err;
  const std::string dev = attach.out.substr(0, attach.out.find('\n'));
  Result got = Shell("{ printf pre; ./hdralign a.dat -; } 1<>" + dev);
  Result detach = Shell("losetup -d " + dev);
  ASSERT_EQ(detach.status, 0) << detach.err;
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out + got.err, "");
  const std::string want = "pre" + AlignedAt(3, inputs[0]);
  EXPECT_TRUE(SameBytes(Read(dir / "disk.img").substr(0, want.size()), want));
}

// An offset past 2 GiB, or 4 GiB, fits no 32 bits, signed or not. The output
// file is sparse up to its offset, and only the part written is read back.
TEST_F(Streams, StandardOutputFarIntoAFile) {
  const struct {
    int64_t offset;
    int block;
  } rows[] = {
      {(int64_t{2} << 30) + 3, 512},
      {(int64_t{4} << 30) + 5, 512},
      {(int64_t{4} << 30) + 2600, 4096},
      {1000, 4096},
  };
  for (const auto &r : rows) {
    const std::string what = "at " + std::to_string(r.offset) + " -b " + std::to_string(r.block);
    int fd = open((dir / "f").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, r.offset, SEEK_SET), r.offset);
    Result got = RunOnto(fd, {"hdralign", "-b", std::to_string(r.block), "a.dat", "-"}, dir);
    EXPECT_EQ(got.status, 0) << what;
    EXPECT_EQ(got.err, "") << what;
    const std::string want = AlignedAt(r.offset, inputs[0], r.block);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, r.offset + static_cast<int64_t>(want.size())) << what;
    std::string written(want.size(), '\0');
    EXPECT_EQ(pread(fd, written.data(), written.size(), r.offset),
              static_cast<ssize_t>(want.size()))
        << what;
    close(fd);
    EXPECT_TRUE(SameBytes(written, want)) << what;
    int headers = 0;
    for (size_t p = 0; p + 8 <= written.size(); p++) {
      if (!KeywordAt(written, p)) continue;
      size_t brace = written.find('}', p);
      ASSERT_NE(brace, std::string::npos) << what;
      EXPECT_EQ((r.offset + static_cast<int64_t>(brace)) % r.block, r.block - 2)
          << what << ", header at " << p;
      headers++;
      p = brace;
    }
    EXPECT_GE(headers, 3) << what;
  }
}

// When standard output carries the data, or is the input, a message goes to
// standard error; the data holds nothing but data.
TEST_F(Streams, MessagesKeepOutOfTheData) {
  const struct {
    const char *script;
    int status;
    std::string err;
  } rows[] = {
      {"./hdralign a.dat - 1<>a.dat", 2, "./hdralign: output file \"-\" is the input file\n"},
      {"./hdralign a.dat /dev/stdout 1<>a.dat", 2,
       "./hdralign: output file \"/dev/stdout\" is the input file\n"},
      {"./hdralign - < a.dat 1<>a.dat", 2, "./hdralign: output file \"-\" is the input file\n"},
      {"./hdralign missing.dat -", 2, "./hdralign: cannot open input file \"missing.dat\"\n"},
      {"./hdralign a.dat - > /dev/full", 3,
       "./hdralign: cannot write output file \"-\": No space left on device\n"},
      {"./hdralign /dev/stdout nodir/x 1<>a.dat", 2,
       "./hdralign: cannot open output file \"nodir/x\"\n"},
  };
  for (const auto &r : rows) {
    Result got = Shell(r.script);
    EXPECT_EQ(got.status, r.status) << r.script;
    EXPECT_EQ(got.err, r.err) << r.script;
    EXPECT_EQ(got.out, "") << r.script;
    EXPECT_TRUE(SameBytes(Read(dir / "a.dat"), inputs[0])) << r.script;
  }
}

std::string Octal(unsigned mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", mode);
  return text;
}

// A new output's mode is 0666 less the umask, as a shell's ">" gives.
TEST_F(Streams, NewOutputHasTheModeTheUmaskLeaves) {
  const struct { const char *umask, *mode; } rows[] = {{"0", "666"}, {"027", "640"}};
  fs::create_directory(dir / "out");
  for (const auto &r : rows) {
    // A single run's output, and -t's, which a hidden file becomes.
    for (const char *run : {"./hdralign a.dat o.mod", "./hdralign -t out a.dat"}) {
      const fs::path o =
          std::string(run).find("-t") != std::string::npos ? dir / "out/a.mod" : dir / "o.mod";
      Result got = Shell(std::string("umask ") + r.umask + "; " + run);
      EXPECT_EQ(got.status, 0) << r.umask << run;
      EXPECT_EQ(got.out + got.err, "") << r.umask << run;
      struct stat st;
      ASSERT_EQ(stat(o.c_str(), &st), 0) << r.umask << run;
      EXPECT_EQ(Octal(st.st_mode & 07777), r.mode) << "umask " << r.umask << ", " << run;
      EXPECT_TRUE(SameBytes(Read(o), AlignedAt(0, inputs[0]))) << r.umask << run;
      fs::remove(o);
    }
  }
}

// Drains a FIFO in a thread of its own until its writer closes it. The FIFO
// is opened at once, without waiting for a writer, so that a run that never
// opens it hangs nothing: once the run has ended, Join leaves a FIFO that
// stays silent.
class FifoReader {
 public:
  // keep: hold what is read, for Join to give.
  explicit FifoReader(const fs::path &fifo, bool keep = true)
      : keep_(keep), fd_(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ >= 0) thread_ = std::thread([this] { Drain(); });
  }
  ~FifoReader() { Join(); }

  size_t Bytes() const { return bytes_; }

  // To be called once the run has ended.
  std::string Join() {
    ended_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return got_;
  }

 private:
  void Drain() {
    std::vector<char> buf(1 << 16);
    for (;;) {
      pollfd p = {fd_, POLLIN, 0};
      int ready = poll(&p, 1, 10);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (ready == 0 && ended_)) return;
      if (ready == 0) continue;
      ssize_t n = read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) return;  // the writer closed it
      if (keep_) got_.append(buf.data(), static_cast<size_t>(n));
      bytes_ += static_cast<size_t>(n);
    }
  }

  const bool keep_;
  int fd_;
  std::atomic<bool> ended_{false};
  std::atomic<size_t> bytes_{0};
  std::string got_;
  std::thread thread_;
};

// -n refuses an existing path, but a FIFO is written as without it.
TEST_F(Streams, NoClobberWritesAFifo) {
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  FifoReader reader(dir / "fifo");
  Result got = Exec({"hdralign", "-n", "a.dat", "fifo"});
  const std::string read = reader.Join();
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out + got.err, "");
  EXPECT_TRUE(SameBytes(read, AlignedAt(0, inputs[0])));
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
}

// Starts args (args[0] found in PATH) in dir with standard output on
// /dev/null, and gives the process id.
pid_t Start(std::vector<std::string> args, const fs::path &dir) {
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    alarm(RunTimeout);
    // The signals the tests send end the run, even where the test runner
    // ignores one (SIGINT in a background job).
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    DefaultPipeSignal();
    if (chdir(dir.c_str()) == 0) execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits until the run has written some of its output.
bool Started(const fs::path &output) {
  for (int n = 0; n < 20000; n++) {
    std::error_code ec;
    if (fs::file_size(output, ec) > 0 && !ec) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

int Wait(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return st;
}

// The wait status of pid once it has ended, within ms milliseconds; else
// pid is killed and -1 given.
int EndedWithin(pid_t pid, int ms) {
  int st = 0;
  if (Within(ms, [&] { return waitpid(pid, &st, WNOHANG) == pid; })) return st;
  kill(pid, SIGKILL);
  Wait(pid);
  return -1;
}

// Whether pid sleeps with its input open: the run can sleep only in the
// output's open then, where a FIFO waits for a reader.
bool WaitsToOpenTheOutput(pid_t pid, const std::string &input) {
  const std::string proc = "/proc/" + std::to_string(pid);
  bool open = false;
  std::error_code ec;
  for (const auto &fd : fs::directory_iterator(proc + "/fd", ec))
    open = open || fs::read_symlink(fd.path(), ec).filename() == input;
  if (!open) return false;
  const std::string stat = Read(proc + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.compare(paren, 4, ") S ") == 0;
}

// A sparse input that takes seconds to align, all of it zeros.
class Ended : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    int fd = open((dir / "in.dat").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, int64_t{64} << 30), 0);
    close(fd);
  }
};

TEST_F(Ended, BySignalLeavesNoOutput) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    pid_t pid = Start({HDRALIGN_BIN, "in.dat", "out.mod"}, dir);
    ASSERT_TRUE(Started(dir / "out.mod")) << strsignal(sig);
    kill(pid, sig);
    int st = Wait(pid);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << strsignal(sig) << " " << st;
    EXPECT_FALSE(fs::exists(dir / "out.mod")) << strsignal(sig);
  }
}

// The file removed is the one the link names; the link is left as it is.
TEST_F(Ended, OutputThroughLinkRemovesTheTarget) {
  fs::create_symlink("target.mod", dir / "link.mod");
  pid_t pid = Start({HDRALIGN_BIN, "in.dat", "link.mod"}, dir);
  ASSERT_TRUE(Started(dir / "target.mod"));
  kill(pid, SIGTERM);
  EXPECT_EQ(WTERMSIG(Wait(pid)), SIGTERM);
  EXPECT_FALSE(fs::exists(dir / "target.mod"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.mod"));
}

TEST_F(Ended, FileThatReplacedTheOutputStays) {
  pid_t pid = Start({HDRALIGN_BIN, "in.dat", "out.mod"}, dir);
  ASSERT_TRUE(Started(dir / "out.mod"));
  Write(dir / "other", "another process's file");
  fs::rename(dir / "other", dir / "out.mod");
  kill(pid, SIGTERM);
  EXPECT_EQ(WTERMSIG(Wait(pid)), SIGTERM);
  EXPECT_EQ(Read(dir / "out.mod"), "another process's file");
}

// A symbolic link put under the output's name is another file, even where it
// leads to the file the run wrote: neither is removed.
TEST_F(Ended, LinkThatReplacedTheOutputStays) {
  pid_t pid = Start({HDRALIGN_BIN, "in.dat", "out.mod"}, dir);
  ASSERT_TRUE(Started(dir / "out.mod"));
  fs::rename(dir / "out.mod", dir / "moved.mod");
  fs::create_symlink("moved.mod", dir / "out.mod");
  kill(pid, SIGTERM);
  EXPECT_EQ(WTERMSIG(Wait(pid)), SIGTERM);
  EXPECT_TRUE(fs::is_symlink(dir / "out.mod"));
  EXPECT_TRUE(fs::exists(dir / "moved.mod"));
}

// A FIFO is no file of the run's to remove: SIGTERM ends the run, while it
// writes and while its open waits for a reader, and leaves the FIFO.
TEST_F(Ended, BySigtermWhileWritingOrOpeningAFifo) {
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  {
    FifoReader reader(dir / "fifo", false);
    pid_t pid = Start({HDRALIGN_BIN, "in.dat", "fifo"}, dir);
    bool started = Within(10000, [&] { return reader.Bytes() > 0; });
    kill(pid, started ? SIGTERM : SIGKILL);
    int st = EndedWithin(pid, 2000);
    reader.Join();
    ASSERT_TRUE(started);
    EXPECT_TRUE(st != -1 && WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << "writing: " << st;
    ASSERT_TRUE(fs::is_fifo(dir / "fifo")) << "removed";
  }
  pid_t pid = Start({HDRALIGN_BIN, "in.dat", "fifo"}, dir);
  bool waits = Within(10000, [&] { return WaitsToOpenTheOutput(pid, "in.dat"); });
  kill(pid, waits ? SIGTERM : SIGKILL);
  int st = EndedWithin(pid, 2000);
  ASSERT_TRUE(waits);
  EXPECT_TRUE(st != -1 && WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << "opening: " << st;
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
}

// nohup starts the program with hangups ignored; they stay ignored. The
// answer comes once the run, after the hangup, is still alive and has
// written a few MiB more: then it is killed, by its pid, for nohup execs the
// program.
TEST_F(Ended, HangupUnderNohupIsIgnored) {
  ASSERT_EQ(truncate((dir / "in.dat").c_str(), 1 << 30), 0);
  pid_t pid = Start({"nohup", HDRALIGN_BIN, "in.dat", "out.mod"}, dir);
  ASSERT_TRUE(Started(dir / "out.mod"));
  auto size = [&] {
    std::error_code ec;
    uintmax_t n = fs::file_size(dir / "out.mod", ec);
    return ec ? int64_t{-1} : static_cast<int64_t>(n);
  };
  kill(pid, SIGHUP);
  const int64_t sent = size();
  int st = 0;
  bool ended = false, grew = false;
  Within(400, [&] {
    ended = waitpid(pid, &st, WNOHANG) == pid;
    grew = sent >= 0 && size() > sent + (4 << 20);
    return ended || grew;
  });
  if (!ended) {
    ended = waitpid(pid, &st, WNOHANG) == pid;  // a hangup handled in the last write
    if (!ended) kill(pid, SIGKILL), st = Wait(pid);
  }
  EXPECT_TRUE(grew) << "the output stopped growing after the hangup";
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL)
      << "ended before the kill, wait status " << st;
}

}  // namespace
