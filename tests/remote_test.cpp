// The README's and the manual page's recipes for many machines, run for
// real: GNU parallel logs in over ssh to an sshd of the test's own on
// 127.0.0.1, whose sessions start in a folder of their own, as if on another
// machine. Both recipes, with the files shared and with them sent and
// returned, align every file exactly, and a file that fails there is seen
// here: its line and parallel's status. Skipped where sshd, ssh, parallel or
// rsync is missing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "oracle.h"
#include "run.h"
#include "same_bytes.h"

namespace {

namespace fs = std::filesystem;

const char Shared[] = "parallel -S host1,host2 --workdir . hdralign {} out/{/.}.mod ::: runs/*.dat";
const char Sent[] =
    "parallel -S host1,host2 --transferfile {} --return {.}.mod --cleanup hdralign {} {.}.mod "
    "::: runs/*.dat";

// Whether an indented line of README.md, or a line of an example of the
// manual page, its escapes read, is text.
bool InReadme(const std::string &text) {
  std::ifstream in(HDRALIGN_SOURCE_DIR "/README.md");
  for (std::string line; std::getline(in, line);)
    if (line == "    " + text) return true;
  return false;
}

bool InManual(const std::string &text) {
  std::ifstream in(HDRALIGN_SOURCE_DIR "/man/hdralign.1");
  for (std::string line; std::getline(in, line);) {
    for (size_t at; (at = line.find("\\-")) != std::string::npos;) line.replace(at, 2, "-");
    if (line == text) return true;
  }
  return false;
}

std::string Where(const std::string &name) {
  std::string found = FindInPath(name);
  if (found.empty() && access(("/usr/sbin/" + name).c_str(), X_OK) == 0)
    found = "/usr/sbin/" + name;
  return found;
}

// A port free on 127.0.0.1 a moment ago.
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

bool Listening(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool up = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(s);
  return up;
}

// An sshd on 127.0.0.1 with a throwaway host key and user key in the test's
// folder, no password login, and sessions that start in remote/ with the
// test's hdralign first on PATH. here/ is where the recipes run.
class Remote : public TempFolder {
 protected:
  void SetUp() override {
    for (const char *tool : {"sshd", "ssh", "ssh-keygen", "parallel", "rsync"})
      if (Where(tool).empty()) GTEST_SKIP() << tool << " is not installed: the recipes not run";
    TempFolder::SetUp();
    for (const char *d : {"ssh", "remote", "bin", "here", "here/runs", "here/out"})
      fs::create_directory(dir / d);
    fs::create_symlink(HDRALIGN_BIN, dir / "bin/hdralign");
    const fs::path ssh = dir / "ssh";
    for (const char *key : {"host_key", "user_key"})
      ASSERT_EQ(Exec({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (ssh / key).string()},
                     Where("ssh-keygen").c_str())
                    .status,
                0);
    fs::copy_file(ssh / "user_key.pub", ssh / "authorized_keys");
    const int port = FreePort();
    ASSERT_GT(port, 0);
    Write(ssh / "sshd_config",
          "ListenAddress 127.0.0.1\nPort " + std::to_string(port) + "\nHostKey " +
              (ssh / "host_key").string() + "\nAuthorizedKeysFile " +
              (ssh / "authorized_keys").string() +
              "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
              "PubkeyAuthentication yes\nStrictModes no\nUsePAM no\nPidFile none\n"
              "MaxStartups 100\nMaxSessions 100\nSetEnv PATH=" +
              (dir / "bin").string() + ":/usr/bin:/bin HOME=" + (dir / "remote").string() +
              "\nForceCommand cd \"$HOME\" && eval \"$SSH_ORIGINAL_COMMAND\"\n");
    Write(ssh / "config", "Host *\n  HostName 127.0.0.1\n  Port " + std::to_string(port) +
                              "\n  IdentityFile " + (ssh / "user_key").string() +
                              "\n  UserKnownHostsFile /dev/null\n  StrictHostKeyChecking no\n"
                              "  LogLevel ERROR\n  BatchMode yes\n");
    sshd = fork();
    ASSERT_GE(sshd, 0);
    if (sshd == 0) {
      int log = open((ssh / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(log, 2);
      const std::string path = Where("sshd"), config = (ssh / "sshd_config").string();
      execl(path.c_str(), path.c_str(), "-D", "-e", "-f", config.c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    }
    const bool up =
        Within(5000, [&] { return Listening(port) || waitpid(sshd, nullptr, WNOHANG) == sshd; }) &&
        Listening(port);
    if (!up) {
      Stop();
      GTEST_SKIP() << "sshd did not start: " << Read(ssh / "sshd.log");
    }
  }

  void TearDown() override {
    Stop();
    TempFolder::TearDown();
  }

  void Stop() {
    if (sshd <= 0) return;
    kill(sshd, SIGTERM);
    waitpid(sshd, nullptr, 0);
    sshd = -1;
  }

  // Runs command with sh in here/, parallel's ssh pointed at the test's sshd.
  Result Here(const std::string &command) {
    const std::string ssh = "ssh -F " + (dir / "ssh/config").string();
    return Exec({"sh", "-c", "cd here && export PARALLEL_SSH='" + ssh + "' && " + command},
                "/bin/sh");
  }

  pid_t sshd = -1;
};

const std::string Frames = Read(HDRALIGN_SOURCE_DIR "/examples/frames.dat");

// The regular files under folder, its subfolders' too.
size_t FilesUnder(const fs::path &folder) {
  size_t n = 0;
  for (const auto &e : fs::recursive_directory_iterator(folder)) n += e.is_regular_file();
  return n;
}

TEST_F(Remote, RecipesAlignEveryFileThereAndReportAFailureHere) {
  const struct {
    const char *command;
    std::string output;  // of runs/NAME.dat, with NAME for the name
  } recipes[] = {{Shared, "out/NAME.mod"}, {Sent, "runs/NAME.mod"}};
  for (const auto &r : recipes) {
    SCOPED_TRACE(r.command);
    EXPECT_TRUE(InReadme(r.command)) << "README.md gives no such recipe";
    EXPECT_TRUE(InManual(r.command)) << "the manual page gives no such recipe";
    std::vector<std::string> names, inputs;
    for (size_t n = 0; n < 4; n++) {
      names.push_back("img_000" + std::to_string(n + 1));
      inputs.push_back(Frames.substr(n * 700));  // each from another frame on
      Write(dir / "here/runs" / (names[n] + ".dat"), inputs[n]);
    }
    auto output = [&](size_t n) {
      std::string o = r.output;
      return dir / "here" / o.replace(o.find("NAME"), 4, names[n]);
    };
    Result got = Here(r.command);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "");
    for (size_t n = 0; n < names.size(); n++) {
      EXPECT_TRUE(SameBytes(Read(output(n)), Expected(inputs[n]))) << output(n);
      EXPECT_TRUE(SameBytes(Read(dir / "here/runs" / (names[n] + ".dat")), inputs[n]));
    }
    EXPECT_EQ(FilesUnder(dir / "remote"), 0u) << "left on the other machine";

    // An input that can't be opened there: its line and a status of 1, the
    // number of jobs that failed, reach this side; the other files are done.
    for (size_t n = 0; n < names.size(); n++) fs::remove(output(n));
    fs::create_directory(dir / "here/runs/bad.dat");
    got = Here(r.command);
    EXPECT_EQ(got.status, 1) << got.err;
    EXPECT_EQ(got.out, "hdralign: cannot open input file \"runs/bad.dat\"\n");
    for (size_t n = 0; n < names.size(); n++)
      EXPECT_TRUE(SameBytes(Read(output(n)), Expected(inputs[n]))) << output(n);
    fs::remove_all(dir / "here/runs");
    fs::remove_all(dir / "here/out");
    fs::remove_all(dir / "remote");
    for (const char *d : {"remote", "here/runs", "here/out"}) fs::create_directory(dir / d);
  }
}

}  // namespace
