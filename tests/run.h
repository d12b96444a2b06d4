// Helpers for the tests that run a built program: run it in a folder with its
// standard output in a pipe (hdralign under HDRALIGN_EMULATOR where that is
// set), read and write whole files, make sample inputs, and a fixture that
// gives each test a fresh temporary folder.
#ifndef HDRALIGN_RUN_H
#define HDRALIGN_RUN_H

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

struct Result {
  int status;
  std::string out, err;
};

// A run that hangs is ended by SIGALRM after this many seconds, and fails.
constexpr unsigned RunTimeout = 120;

// The words that run hdralign where it was built for another processor, from
// HDRALIGN_EMULATOR, such as "qemu-aarch64 -L /usr/aarch64-linux-gnu"; none
// where it is not set, and hdralign runs itself.
inline std::vector<std::string> Emulator() {
  const char *words = std::getenv("HDRALIGN_EMULATOR");
  std::vector<std::string> emulator;
  std::stringstream in(words ? words : "");
  for (std::string w; in >> w;) emulator.push_back(w);
  return emulator;
}

// Whether path, as found from dir, is the hdralign built here, by its own
// name or through a link such as a test folder's ./hdralign.
inline bool IsHdralign(const char *path, const std::string &dir) {
  std::string found = path[0] == '/' ? path : dir + "/" + path;
  struct stat at, built;
  return stat(found.c_str(), &at) == 0 && stat(HDRALIGN_BIN, &built) == 0 &&
         at.st_dev == built.st_dev && at.st_ino == built.st_ino;
}

// A child starts with SIGPIPE as a shell gives it, whatever the test runner
// had: the tests of a pipe whose reader has gone ask for it ignored
// themselves (trap '' PIPE). Called in the child, after fork.
inline void DefaultPipeSignal() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &pipeSignal, nullptr);
}

// Runs the program at path with argv in dir and hands each piece of its
// standard output to sink as it comes; its standard error goes to the file
// errPath when one is given. The exit status: 127 when the program could not
// be started, -1 when it did not exit.
inline int RunStreaming(const char *path, char *const argv[], const std::string &dir,
                        const std::function<void(const char *, size_t)> &sink,
                        const std::string &errPath = "") {
  // Under an emulator, hdralign is run as the emulator's words, then -0 and
  // argv[0], so that the program gets the name it was given, which its lines
  // start with, then path and the rest of argv. An empty argv, which qemu-user
  // can't hand over, is run as it is. The words are made before the fork: a
  // child of a process that has threads must not allocate.
  std::vector<std::string> words;
  if (argv[0] && IsHdralign(path, dir)) words = Emulator();
  if (!words.empty()) {
    words.insert(words.end(), {"-0", argv[0], path});
    for (size_t i = 1; argv[i]; i++) words.push_back(argv[i]);
  }
  std::vector<char *> emulated;
  for (std::string &w : words) emulated.push_back(w.data());
  emulated.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);  // fewer switches for long outputs; may be refused
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    int err = errPath.empty() ? 2 : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err != 2) dup2(err, 2);
    DefaultPipeSignal();
    alarm(RunTimeout);
    if (chdir(dir.c_str()) == 0) {
      if (words.empty())
        execv(path, argv);
      else
        execvp(emulated[0], emulated.data());
    }
    _exit(127);
  }
  close(fds[1]);
  std::vector<char> buf(1 << 20);
  ssize_t n;
  while ((n = read(fds[0], buf.data(), buf.size())) > 0) sink(buf.data(), n);
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::string Read(const std::filesystem::path &p);

inline std::string TempDir() {
  const char *tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// Runs the program with its standard output in a pipe and its standard error
// in a temporary file, and returns both.
// With HDRALIGN_TEST_JOBS set, the program runs each batch on that many
// workers, through a wrapper that adds -j.
inline Result RunProgram(const char *path, char *const argv[], const std::string &dir) {
#ifdef HDRALIGN_JOBS_WRAPPER
  if (std::getenv("HDRALIGN_TEST_JOBS") && std::strcmp(path, HDRALIGN_BIN) == 0)
    path = HDRALIGN_JOBS_WRAPPER;
#endif
  std::string out, errPath = TempDir() + "/hdralign-stderr-XXXXXX";
  int fd = mkstemp(errPath.data());
  if (fd >= 0) close(fd);
  int status = RunStreaming(
      path, argv, dir, [&](const char *p, size_t n) { out.append(p, n); }, errPath);
  std::string err = Read(errPath);
  unlink(errPath.c_str());
  return {status, out, err};
}

// The pids of the children of the process whose /proc folder is proc, of all
// its threads; empty once it has ended.
inline std::vector<pid_t> Children(const std::string &proc) {
  std::vector<pid_t> pids;
  DIR *tasks = opendir((proc + "/task").c_str());
  if (!tasks) return pids;
  while (const dirent *t = readdir(tasks)) {
    if (t->d_name[0] == '.') continue;
    std::ifstream list(proc + "/task/" + t->d_name + "/children");
    for (pid_t p; list >> p;) pids.push_back(p);
  }
  closedir(tasks);
  return pids;
}

// The files with no name yet in folder that this process's descendants
// hold open, each by its name under /proc, which names such a file
// "FOLDER/#INODE (deleted)": a new output before it is linked in. /proc
// names it so until its close, linked or not: a file with a link (the
// output before, linked and not yet closed) is none of them.
inline std::vector<std::string> UnnamedIn(const std::filesystem::path &folder) {
  std::error_code ec;
  const std::string prefix = std::filesystem::canonical(folder, ec).string() + "/#",
                    deleted = " (deleted)";
  std::vector<std::string> found;
  for (std::vector<pid_t> todo = Children("/proc/self"); !ec && !todo.empty();) {
    const std::string proc = "/proc/" + std::to_string(todo.back());
    todo.pop_back();
    for (pid_t c : Children(proc)) todo.push_back(c);
    DIR *fds = opendir((proc + "/fd").c_str());
    while (const dirent *e = fds ? readdir(fds) : nullptr) {
      const std::string fd = proc + "/fd/" + e->d_name;
      char to[4096];
      const ssize_t n = readlink(fd.c_str(), to, sizeof to);
      const std::string t(to, n > 0 ? n : 0);
      struct stat st;
      if (t.rfind(prefix, 0) == 0 && t.size() > deleted.size() &&
          t.compare(t.size() - deleted.size(), deleted.size(), deleted) == 0 &&
          stat(fd.c_str(), &st) == 0 && st.st_nlink == 0)
        found.push_back(fd);
    }
    if (fds) closedir(fds);
  }
  return found;
}

inline Result RunArgv(char *const argv[], const std::string &dir) {
  return RunProgram(HDRALIGN_BIN, argv, dir);
}

inline std::string Read(const std::filesystem::path &p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void Write(const std::filesystem::path &p, const std::string &s) {
  std::ofstream(p, std::ios::binary) << s;
}

// Headers in several letter cases among binary bytes, over a few windows when
// n is large, with braces also outside headers.
inline std::string Sample(size_t n) {
  std::string s;
  uint32_t x = 7;
  for (int h = 0; s.size() < n; h++) {
    s += h % 2 ? "HEADERID n=" : "# headerId n=";
    s += std::to_string(h) + " }";
    size_t data = 100 + (h * 7919) % (n / 4 + 1);
    for (size_t b = 0; b < data; b++) {
      x = x * 1103515245 + 12345;
      s += static_cast<char>(x >> 23);
    }
  }
  return s;
}

// The program called name in PATH, or "" where there is none.
inline std::string FindInPath(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    std::string p = (d.empty() ? "." : d) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Asks done every millisecond until it holds or ms milliseconds have passed.
inline bool Within(int ms, const std::function<bool()> &done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A thread that writes to a FIFO the run may never open blocks SIGPIPE for
// itself, so that its writes fail with EPIPE once the test frees its open.
inline void BlockPipeSignal() {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
}

// A pipe whose reader has gone: a program that takes fd as a standard
// stream gets SIGPIPE, or EPIPE where it ignores the signal, at its first
// write there. The descriptor is inherited by the test's children, so that a
// script names it by its number.
class BrokenPipe {
 public:
  BrokenPipe() {
    int fds[2];
    if (pipe(fds) != 0) return;
    close(fds[0]);
    fd = fds[1];
  }
  ~BrokenPipe() {
    if (fd >= 0) close(fd);
  }
  BrokenPipe(const BrokenPipe &) = delete;
  BrokenPipe &operator=(const BrokenPipe &) = delete;
  int fd = -1;
};

// Each test gets its own folder under TMPDIR, or /tmp.
class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = TempDir() + "/hdralign-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << tmpl;
    dir = tmpl;
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // Runs the program at path (hdralign when not given) with args in dir.
  Result Exec(std::vector<std::string> args, const char *path = HDRALIGN_BIN) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return RunProgram(path, argv.data(), dir);
  }

  std::filesystem::path dir;
};

#endif
