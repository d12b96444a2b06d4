// The program on the standard streams, as a shell hands them over, and ended
// part way by a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

class Streams : public Run {
 protected:
  void SetUp() override {
    Run::SetUp();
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
  for (const auto &r : rows) {
    Result got = Shell(std::string("umask ") + r.umask + "; ./hdralign a.dat o.mod");
    EXPECT_EQ(got.status, 0) << r.umask;
    EXPECT_EQ(got.out + got.err, "") << r.umask;
    struct stat st;
    ASSERT_EQ(stat((dir / "o.mod").c_str(), &st), 0) << r.umask;
    EXPECT_EQ(Octal(st.st_mode & 07777), r.mode) << "umask " << r.umask;
    EXPECT_TRUE(SameBytes(Read(dir / "o.mod"), AlignedAt(0, inputs[0]))) << r.umask;
    fs::remove(dir / "o.mod");
  }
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

// A sparse input that takes seconds to align, all of it zeros.
class Ended : public Run {
 protected:
  void SetUp() override {
    Run::SetUp();
    int fd = open((dir / "in.dat").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, int64_t{64} << 30), 0);
    close(fd);
  }
};

TEST_F(Ended, BySignalLeavesNoOutput) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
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

// nohup starts the program with hangups ignored; they stay ignored.
TEST_F(Ended, HangupUnderNohupIsIgnored) {
  ASSERT_EQ(truncate((dir / "in.dat").c_str(), 1 << 30), 0);
  pid_t pid = Start({"nohup", HDRALIGN_BIN, "in.dat", "out.mod"}, dir);
  ASSERT_TRUE(Started(dir / "out.mod"));
  kill(pid, SIGHUP);
  int st = Wait(pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(fs::file_size(dir / "out.mod"), 1u << 30);
}

}  // namespace
