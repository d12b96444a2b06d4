// A batch on workers (-j): its lines in input order whatever finishes first,
// the work held back while lines wait, a failing read or fork, a signal
// mid-batch, and a tree of collisions that must come out as one process
// makes it.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "oracle.h"
#include "run.h"
#include "same_bytes.h"
#include "says.h"
#include "strace.h"
#include "terminal.h"

namespace {

namespace fs = std::filesystem;

const Says Say("./hdralign");

class Workers : public TempFolder {
 protected:
  void SetUp() override {
    if (!Strace().unusable.empty()) GTEST_SKIP() << Strace().unusable;
    TempFolder::SetUp();
    fs::create_symlink(HDRALIGN_BIN, dir / "hdralign");
    fs::create_directory(dir / "out");
  }
  void TearDown() override {
    unsetenv("HDRALIGN_TEST_HELD_CAP");
    TempFolder::TearDown();
  }

  // n small frame files in folder, each of its own size; their names.
  std::vector<std::string> Small(const std::string &folder, int n) {
    fs::create_directories(dir / folder);
    std::vector<std::string> names;
    for (int f = 0; f < n; f++) {
      char name[64];
      std::snprintf(name, sizeof name, "%s/f%04d.dat", folder.c_str(), f);
      names.push_back(name);
      Write(dir / name, Sample(600 + f % 50));
    }
    return names;
  }

  static std::string ModOf(const std::string &in) {
    const std::string base = fs::path(in).filename().string();
    return "out/" + base.substr(0, base.rfind('.')) + ".mod";
  }

  std::string ToldOf(const std::string &in) {
    const std::string bytes = Read(dir / in);
    return Says::Told(in, ModOf(in), HeadersIn(bytes), Expected(bytes).size() - bytes.size());
  }
};

std::vector<std::string> Args(std::vector<std::string> head, const std::vector<std::string> &tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

size_t Entries(const fs::path &folder) {
  std::error_code ec;
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder, ec), {}));
}

// A large input first, its second read held for three seconds, then many
// small ones: the workers finish the small ones first, and every -v line
// still comes in input order. With the lines held past a tiny cap, the
// batch hands out no more work while the first input is held: few outputs
// are made meanwhile, and the rest follow once it is done.
TEST_F(Workers, LinesComeInInputOrder) {
  Write(dir / "big.dat", Sample(3 << 20));
  const std::vector<std::string> small = Small("in", 300);
  std::string told = ToldOf("big.dat");
  for (const std::string &in : small) told += ToldOf(in);
  for (bool capped : {false, true}) {
    SCOPED_TRACE(capped ? "lines held past a cap of 1 byte" : "no cap");
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    if (capped) setenv("HDRALIGN_TEST_HELD_CAP", "1", 1);
    std::atomic<size_t> madeDuringTheHold{0};
    std::thread look([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      madeDuringTheHold = Entries(dir / "out");
    });
    TracedRun got = RunTraced(dir, {"read", "big.dat", {"read:delay_exit=3000000:when=2"}},
                              Args({"-v", "-j", "4", "-t", "out", "big.dat"}, small));
    look.join();
    EXPECT_EQ(got.run.status, 0) << got.run.err;
    EXPECT_EQ(got.run.out, told);
    EXPECT_EQ(Entries(dir / "out"), small.size() + 1);
    if (capped) {
      EXPECT_LT(madeDuringTheHold, 80u);  // two chunks of 9 for each of the 3 other workers
    } else {
      EXPECT_GT(madeDuringTheHold, 150u);
    }
  }
}

// A read that fails in a worker: that input's line and status 3, in its
// place among the others' lines; every other output whole.
TEST_F(Workers, AFailingReadIsThatInputsLine) {
  const std::vector<std::string> small = Small("in", 40);
  std::string told;
  for (const std::string &in : small)
    told += in == "in/f0017.dat" ? Say.CannotRead(in, "Input/output error") : ToldOf(in);
  TracedRun got = RunTraced(dir, {"read", small[17], {"read:error=EIO"}},
                            Args({"-v", "-j", "4", "-t", "out"}, small));
  EXPECT_EQ(got.run.status, 3);
  EXPECT_EQ(got.run.out, told);
  EXPECT_FALSE(fs::exists(dir / ModOf(small[17])));
  for (const std::string &in : small)
    if (in != small[17]) {
      EXPECT_TRUE(SameBytes(Read(dir / ModOf(in)), Expected(Read(dir / in)))) << in;
    }
  EXPECT_EQ(Entries(dir / "out"), small.size() - 1);
}

// A fork refused: the run goes on with the workers it has, or in its own
// process where it has none, with no line.
TEST_F(Workers, ARefusedForkLeavesTheRunGoingOn) {
  const std::vector<std::string> small = Small("in", 40);
  std::string told;
  for (const std::string &in : small) told += ToldOf(in);
  for (const char *when : {"1+", "2+"}) {
    SCOPED_TRACE(when);
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    TracedRun got = RunTraced(
        dir,
        {"clone,clone3,fork", "", {std::string("clone,clone3,fork:error=EAGAIN:when=") + when}},
        Args({"-v", "-j", "4", "-t", "out"}, small));
    EXPECT_NE(got.text.find("(INJECTED)"), std::string::npos) << Excerpt(got.text);
    EXPECT_EQ(got.run.status, 0) << got.run.err;
    EXPECT_EQ(got.run.out, told);
    EXPECT_EQ(got.run.err, "");
    EXPECT_EQ(Entries(dir / "out"), small.size());
  }
}

// A signal to the batch's process while a worker's read is held (SIGINT
// to every process of it, as a terminal sends it to the group; SIGTERM to
// that worker alone, from another sender): the run dies by it, no partial
// output or hidden file is left, every output made is whole, and the lines
// are those of the inputs finished, once each and in input order. Under
// nohup a hangup changes nothing.
TEST_F(Workers, ASignalEndsTheRunWithWholeFilesAndTheirLines) {
  const std::vector<std::string> small = Small("in", 400);
  const std::string held = small[200];
  enum To { Batch, Every, Holder };
  const struct {
    int sig;
    To to;
    bool ignored;
  } rows[] = {
      {SIGTERM, Batch, false}, {SIGHUP, Batch, false},   {SIGINT, Every, false},
      {SIGHUP, Batch, true},   {SIGTERM, Holder, false},
  };
  for (const auto &r : rows)
    for (const char *mode : {"-t", "-i"}) {
      SCOPED_TRACE(std::string(strsignal(r.sig)) +
                   (r.to == Every    ? " to every process "
                    : r.to == Holder ? " to a worker "
                                     : " ") +
                   (r.ignored ? "ignored " : "") + mode);
      const bool inPlace = std::string(mode) == "-i";
      std::map<std::string, std::string> before;
      for (const std::string &in : small) before[in] = Read(dir / in);
      std::vector<std::string> args = {"-v", "-j", "4"};
      if (inPlace) args.push_back("-i");
      if (!inPlace) args.insert(args.end(), {"-t", "out"});
      if (r.ignored) signal(r.sig, SIG_IGN);
      fs::remove(dir / "trace");
      TracedRun got;
      std::thread run([&] {
        got = RunTraced(dir, {"openat,read", held, {"read:delay_exit=3000000:when=1"}},
                        Args(args, small));
      });
      pid_t batch = -1, holder = -1;
      const bool seen = Within(20000, [&] {
        for (pid_t tracer : Children("/proc/self"))
          for (pid_t p : Children("/proc/" + std::to_string(tracer))) batch = p;
        std::stringstream trace(Read(dir / "trace"));
        for (std::string l; std::getline(trace, l);)
          if (l.find("openat(") != std::string::npos && l.find(held) != std::string::npos)
            holder = std::stoi(l);
        return batch > 0 && holder > 0;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // into the held read
      if (seen && r.to == Every)
        for (pid_t worker : Children("/proc/" + std::to_string(batch))) kill(worker, r.sig);
      if (seen) kill(r.to == Holder ? holder : batch, r.sig);
      run.join();
      if (r.ignored) signal(r.sig, SIG_DFL);
      ASSERT_TRUE(seen) << Excerpt(got.text);
      bool killed = false;
      std::stringstream trace(got.text);
      const std::string death = std::string("+++ killed by SIG") + sigabbrev_np(r.sig);
      for (std::string l; std::getline(trace, l);)
        killed = killed || (l.rfind(std::to_string(batch) + " ", 0) == 0 &&
                            l.find(death) != std::string::npos);
      EXPECT_EQ(killed, !r.ignored) << Excerpt(got.text);
      std::string lines;
      size_t done = 0;
      for (const std::string &in : small) {
        const std::string now = Read(dir / (inPlace ? in : ModOf(in)));
        const bool finished = inPlace ? now != before[in] : fs::exists(dir / ModOf(in));
        if (!finished) {
          if (inPlace) {
            EXPECT_TRUE(SameBytes(now, before[in])) << in;
          }
          continue;
        }
        done++;
        EXPECT_TRUE(SameBytes(now, Expected(before[in]))) << in;
        const std::string &b = before[in];
        lines += inPlace ? Says::ToldInPlace(in, HeadersIn(b), Expected(b).size() - b.size())
                         : Says::Told(in, ModOf(in), HeadersIn(b), Expected(b).size() - b.size());
      }
      EXPECT_GT(done, 0u);
      if (r.ignored) {
        EXPECT_EQ(got.run.status, 0);
        EXPECT_EQ(done, small.size());
      } else {
        EXPECT_LT(done, small.size());
        // The worker in the held read got the signal too, and left that input.
        EXPECT_EQ(Read(dir / (inPlace ? held : ModOf(held))), inPlace ? before[held] : "");
      }
      EXPECT_EQ(got.run.out, lines);
      for (const fs::path &folder : {dir / "out", dir / "in"})
        for (const auto &e : fs::directory_iterator(folder))
          EXPECT_EQ(e.path().filename().string().find(".hdralign-"), std::string::npos) << e.path();
      for (const std::string &in : small) Write(dir / in, before[in]);
      for (const auto &e : fs::directory_iterator(dir / "out")) fs::remove(e.path());
    }
}

}  // namespace

namespace {

// Whether process pid is gone: reaped, or a zombie of whoever took it.
bool Gone(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(status, l);)
    if (l.rfind("State:", 0) == 0) return l.find('Z') != std::string::npos;
  return true;
}

// The batch's process killed (SIGKILL) while a worker's read is held for
// 30 s: the worker ends within 5 s, once strace lets it go, and leaves
// neither that output nor a hidden file, where on its own it would finish
// the file and go on. Under nohup too: a hangup ignored from the start is
// not what tells a worker.
TEST_F(Workers, AWorkerEndsWithItsParent) {
  const std::vector<std::string> small = Small("in", 400);
  const std::string held = small[200];
  for (const bool nohup : {false, true}) {
    SCOPED_TRACE(nohup ? "under nohup" : "");
    for (const auto &e : fs::directory_iterator(dir / "out")) fs::remove(e.path());
    if (nohup) signal(SIGHUP, SIG_IGN);
    fs::remove(dir / "trace");
    TracedRun got;
    std::thread run([&] {
      got = RunTraced(dir, {"openat,read", held, {"read:delay_exit=30000000:when=1"}},
                      Args({"-j", "4", "-t", "out"}, small));
    });
    pid_t tracer = -1, batch = -1;
    const bool seen = Within(20000, [&] {
      for (pid_t t : Children("/proc/self"))
        for (pid_t p : Children("/proc/" + std::to_string(t))) tracer = t, batch = p;
      return batch > 0 && Read(dir / "trace").find(held) != std::string::npos;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // into the held read
    const std::vector<pid_t> workers =
        seen ? Children("/proc/" + std::to_string(batch)) : std::vector<pid_t>{};
    if (seen) kill(batch, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (seen) kill(tracer, SIGKILL);  // strace lets the held worker go on
    run.join();
    if (nohup) signal(SIGHUP, SIG_DFL);
    ASSERT_TRUE(seen);
    EXPECT_FALSE(workers.empty());
    EXPECT_TRUE(Within(5000, [&] { return std::all_of(workers.begin(), workers.end(), Gone); }));
    EXPECT_FALSE(fs::exists(dir / ModOf(held)));
    for (const auto &e : fs::directory_iterator(dir / "out")) {
      const std::string name = e.path().filename().string();
      EXPECT_EQ(name.find(".hdralign-"), std::string::npos) << name;
      EXPECT_TRUE(SameBytes(
          Read(e.path()), Expected(Read(dir / "in" / (name.substr(0, name.size() - 4) + ".dat")))))
          << name;
    }
  }
}

// One worker killed by another's hand (SIGKILL) while its read is held:
// each input it had not finished gets its line, in input order, with the
// signal's number; every other input is done, and the status is 3.
TEST_F(Workers, AKilledWorkersInputsAreSaid) {
  const std::vector<std::string> small = Small("in", 400);
  const std::string held = small[200];
  TracedRun got;
  std::thread run([&] {
    got = RunTraced(dir, {"openat,read", held, {"read:delay_exit=3000000:when=1"}},
                    Args({"-j", "4", "-t", "out"}, small));
  });
  pid_t holder = -1;
  const bool seen = Within(20000, [&] {
    std::stringstream trace(Read(dir / "trace"));
    for (std::string l; std::getline(trace, l);)
      if (l.find("openat(") != std::string::npos && l.find(held) != std::string::npos)
        holder = std::stoi(l);
    return holder > 0;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // into the held read
  if (seen) kill(holder, SIGKILL);
  run.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(got.run.status, 3);
  std::string lines;
  size_t left = 0;
  for (const std::string &in : small) {
    const std::string line = Say.NotFinished(in, SIGKILL);
    if (got.run.out.find(line) == std::string::npos) {
      EXPECT_TRUE(SameBytes(Read(dir / ModOf(in)), Expected(Read(dir / in)))) << in;
      continue;
    }
    EXPECT_FALSE(fs::exists(dir / ModOf(in))) << in;  // at most a hidden file
    lines += line;
    left++;
  }
  EXPECT_NE(got.run.out.find(Say.NotFinished(held, SIGKILL)), std::string::npos);
  EXPECT_EQ(got.run.out, lines);
  EXPECT_LT(left, small.size() / 2);
}

}  // namespace

namespace {

// --sync on workers: in each worker every output's fsync comes after its
// last write, the directory's after its new name (a rename or a link), and both before the
// write that sends that input's record, so that a line the batch prints
// means a file on disk.
TEST_F(Workers, SyncedBeforeTheirRecordsGo) {
  const std::vector<std::string> small = Small("in", 40);
  TraceOf how = {"openat,write,writev,sendmsg,sendto,fsync,close,renameat2,linkat", "", {}};
  how.apart = true;
  const TracedRun got = RunTraced(dir, how, Args({"--sync", "-v", "-j", "2", "-t", "out"}, small));
  EXPECT_EQ(got.run.status, 0) << got.run.err;
  size_t workers = 0, outputs = 0, sends = 0;
  for (const auto &e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("trace.", 0) != 0) continue;
    std::set<long long> created, unsynced;
    bool dirUnsynced = false, worker = false;
    for (const TracedCall &c : Calls(Read(e.path()))) {
      if (Creates(c)) {
        created.insert(c.ret);
        worker = true;
        outputs++;
      } else if (c.name == "write" && created.count(c.fd)) {
        unsynced.insert(c.fd);
      } else if (c.name == "fsync") {
        if (created.count(c.fd)) unsynced.erase(c.fd);
        if (!created.count(c.fd)) dirUnsynced = false;
      } else if (c.name == "close" && created.count(c.fd)) {
        EXPECT_EQ(unsynced.count(c.fd), 0u) << c.line;
        created.erase(c.fd);
      } else if ((c.name == "renameat2" || c.name == "linkat") && c.ret == 0) {
        dirUnsynced = true;
      } else if (worker && (c.name == "writev" || c.name == "sendmsg")) {
        sends++;
        EXPECT_TRUE(unsynced.empty()) << e.path() << ": " << c.line;
        EXPECT_FALSE(dirUnsynced) << e.path() << ": " << c.line;
      }
    }
    if (worker) workers++;
  }
  EXPECT_EQ(workers, 2u);
  EXPECT_EQ(outputs, small.size());
  EXPECT_GE(sends, 2u);
  std::string lines;
  for (const std::string &in : small) lines += ToldOf(in);
  EXPECT_EQ(got.run.out, lines);
}

}  // namespace

namespace {

// A worker's handler says its line in one record of at most PIPE_BUF bytes:
// the -v line of a file done when SIGTERM comes, its link held, whose
// input and target directory are some 3,500 bytes deep each, keeps its
// start and its end, "..." between.
TEST_F(Workers, AHandlersLongLineIsCutToOneRecord) {
  fs::path deep = ".";
  for (int d = 0; d < 14; d++) deep /= std::string(250, static_cast<char>('a' + d));
  fs::create_directories(dir / deep / "out");
  const std::string in = (deep / "x.dat").string(), out = (deep / "out").string();
  Write(dir / in, Sample(900));
  const std::vector<std::string> small = Small("in", 40);
  const std::string bytes = Read(dir / in);
  const std::string full =
      Says::Told(in, out + "/x.mod", HeadersIn(bytes), Expected(bytes).size() - bytes.size());
  ASSERT_GT(full.size(), 3u * PIPE_BUF / 2);
  TracedRun got;
  std::thread run([&] {
    got = RunTraced(dir, {"linkat", "", {"linkat:delay_exit=2000000:when=1"}},
                    Args({"-v", "-j", "2", "-t", out, in}, small));
  });
  pid_t batch = -1;
  const bool seen = Within(20000, [&] {
    for (pid_t tracer : Children("/proc/self"))
      for (pid_t p : Children("/proc/" + std::to_string(tracer))) batch = p;
    return batch > 0 && fs::exists(dir / deep / "out/x.mod");  // linked, the call held
  });
  if (seen) kill(batch, SIGTERM);
  run.join();
  ASSERT_TRUE(seen);
  const std::string line = got.run.out.substr(0, got.run.out.find('\n') + 1);
  EXPECT_LT(line.size(), PIPE_BUF) << line.size();
  EXPECT_EQ(line.compare(0, 2048, full, 0, 2048), 0);
  EXPECT_EQ(line.substr(line.size() - 200), full.substr(full.size() - 200));
  EXPECT_NE(line.find("..."), std::string::npos);
  EXPECT_TRUE(SameBytes(Read(dir / deep / "out/x.mod"), Expected(bytes)));
}

}  // namespace

namespace {

// A worker sends its records with the signals blocked, so that a handler's
// record never lands inside a send: with the batch's process stopped, two
// workers of long -v lines fill their sockets and wait in a send; SIGTERM
// to both, and the batch let go on, ends the run by it, and every line out
// is whole, once and in input order, each finished input's among them.
TEST_F(Workers, ASignalNeverSplitsARecord) {
  fs::path deep = "in";
  for (int d = 0; d < 6; d++) deep /= std::string(250, static_cast<char>('a' + d));
  fs::create_directories(dir / deep);
  std::string list;
  std::map<std::string, int> told;
  for (int f = 0; f < 4000; f++) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.dat", f);
    const std::string in = (deep / name).string();
    Write(dir / in, Sample(600));
    list += in + '\0';
    told[ToldOf(in)] = f;
  }
  Write(dir / "list", list);
  Result got;
  std::thread run([&] {
    got = Exec({"./hdralign", "-v", "-j", "2", "-t", "out", "--files0-from=list"});
  });
  pid_t batch = -1;
  std::vector<pid_t> workers;
  const bool seen = Within(20000, [&] {
    for (pid_t p : Children("/proc/self")) batch = p;
    workers = batch > 0 ? Children("/proc/" + std::to_string(batch)) : std::vector<pid_t>{};
    return workers.size() == 2 && Entries(dir / "out") > 0;  // the work begun
  });
  if (seen) kill(batch, SIGSTOP);
  size_t made = 0;
  const bool waiting = seen && Within(10000, [&] {  // the outputs stop: each worker waits
                         const size_t before = Entries(dir / "out");
                         std::this_thread::sleep_for(std::chrono::milliseconds(300));
                         return (made = Entries(dir / "out")) == before;
                       });
  for (pid_t w : workers) kill(w, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (seen) kill(batch, SIGCONT);
  run.join();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(waiting);
  EXPECT_LT(made, told.size());
  EXPECT_EQ(got.status, -1);  // ended by the signal
  std::stringstream lines(got.out);
  int last = -1, count = 0;
  for (std::string l; std::getline(lines, l); count++) {
    const auto at = told.find(l + "\n");
    ASSERT_NE(at, told.end()) << l.substr(0, 100);
    EXPECT_GT(at->second, last);
    last = at->second;
  }
  EXPECT_GT(count, 0);
  size_t finished = 0;
  for (const auto &[line, f] : told) {
    char name[32];
    std::snprintf(name, sizeof name, "out/f%04d.mod", f);
    if (!fs::exists(dir / name)) continue;
    finished++;
    EXPECT_NE(got.out.find(line), std::string::npos) << name;  // a finished input's line
  }
  EXPECT_LT(finished, told.size());
}

// SIGTERM while each worker's first write is held, and the removals fail
// (EIO): the line that each in-flight input's new file can't be removed
// reaches the batch's process, once each and in input order, and the files
// are left as they say. The outputs are there before: their new files have
// hidden names, where a new output's would have none to remove.
TEST_F(Workers, TheLinesOfFailedRemovalsComeInInputOrder) {
  const std::vector<std::string> small = Small("in", 400);
  fs::create_directory(dir / "out");
  for (const std::string &in : small) Write(dir / ModOf(in), "the output of a run before\n");
  TracedRun got;
  std::thread run([&] {
    got = RunTraced(
        dir, {"write,unlinkat", "", {"write:delay_exit=3000000:when=1", "unlinkat:error=EIO"}},
        Args({"-v", "-j", "4", "-t", "out"}, small));
  });
  pid_t batch = -1;
  const bool seen = Within(20000, [&] {
    for (pid_t tracer : Children("/proc/self"))
      for (pid_t p : Children("/proc/" + std::to_string(tracer))) batch = p;
    return batch > 0 && Entries(dir / "out") == small.size() + 4;  // each worker's first, held
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (seen) kill(batch, SIGTERM);
  run.join();
  ASSERT_TRUE(seen);
  const std::regex removal(
      R"re(\./hdralign: cannot remove "(out/\.f(\d{4})\.mod\.hdralign-[A-Za-z0-9]{6})": Input/output error\n)re");
  std::string said = got.run.out;
  int last = -1, lines = 0;
  for (std::smatch m; std::regex_search(said, m, removal); said = m.suffix(), lines++) {
    EXPECT_EQ(m.prefix(), "");  // nothing else was finished
    EXPECT_GT(std::stoi(m[2]), last);
    last = std::stoi(m[2]);
    EXPECT_TRUE(fs::exists(dir / m[1].str())) << m[1];
  }
  EXPECT_EQ(said, "");
  EXPECT_EQ(lines, 4) << Excerpt(got.run.out);
}

}  // namespace

namespace {

// Every file under folder, by its path there: a link as its target, else
// its bytes.
std::map<std::string, std::string> Snapshot(const fs::path &folder) {
  std::map<std::string, std::string> files;
  for (const auto &e : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(e.path(), folder).string();
    if (e.is_symlink())
      files[name] = "link to " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      files[name] = Read(e.path());
  }
  return files;
}

// 20,000 inputs with the collisions a batch must settle as one process
// does: two inputs of one output name, a missing one first; one file named
// twice and through a link; an output name that is a link to another
// output's name, and one that dangles to a name an input writes later; an
// input that is an output the run makes. Run at -j 1 and -j 4 on two copies
// of the tree, and again with -n over the outputs: the same lines, status
// and files.
TEST_F(Workers, GiveWhatOneProcessGives) {
  const fs::path tree = dir / "tree";
  std::vector<std::string> names;
  fs::create_directories(tree / "u");
  fs::create_directories(tree / "out");
  for (int n = 0; n < 19980; n++) {
    char name[32];
    std::snprintf(name, sizeof name, "u/u%05d.dat", n);
    Write(tree / name, Sample(520 + n % 97));
    names.push_back(name);
  }
  for (const char *d : {"a", "b", "c"}) fs::create_directories(tree / d);
  Write(tree / "a/x.dat", Sample(700));
  Write(tree / "b/x.dat", Sample(900));
  Write(tree / "c/m.dat", Sample(800));
  for (const char *n : {"p.dat", "q.dat", "z.dat", "nowhere.dat", "w.dat"})
    Write(tree / n, Sample(650));
  fs::create_symlink("u/u00020.dat", tree / "lnk.dat");
  fs::create_symlink("q.mod", tree / "out/p.mod");
  fs::create_symlink("nowhere.mod", tree / "out/z.mod");
  const std::vector<std::pair<size_t, std::string>> extra = {
      {5, "a/x.dat"},        {9000, "b/x.dat"},  {100, "u/u00010.dat"}, {15000, "lnk.dat"},
      {3000, "p.dat"},       {14000, "q.dat"},   {7000, "z.dat"},       {12000, "nowhere.dat"},
      {50, "missing/m.dat"}, {18000, "c/m.dat"}, {4000, "w.dat"},       {16000, "out/w.mod"}};
  for (const auto &[at, name] : extra) names.insert(names.begin() + static_cast<long>(at), name);
  std::string list;
  for (const std::string &n : names) list += n + '\0';
  Write(tree / "list", list);
  fs::copy(tree, dir / "four", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::rename(tree, dir / "one");
  for (const char *again : {"", "-n "}) {
    SCOPED_TRACE(*again ? "-n over the outputs" : "into a new target");
    Result one =
        Exec({"/bin/sh", "-c",
              std::string("cd one && ../hdralign -v ") + again + "-t out --files0-from=list"},
             "/bin/sh");
    Result four =
        Exec({"/bin/sh", "-c",
              std::string("cd four && ../hdralign -v -j 4 ") + again + "-t out --files0-from=list"},
             "/bin/sh");
    EXPECT_EQ(four.status, one.status);
    EXPECT_EQ(four.out, one.out);
    EXPECT_EQ(four.err, one.err);
    if (!*again) {
      EXPECT_NE(one.out.find("is also the output of"), std::string::npos) << Excerpt(one.out);
    }
    EXPECT_TRUE(Snapshot(dir / "four") == Snapshot(dir / "one"));
  }
}

}  // namespace

namespace {

// Two inputs that meet in one file, far apart in the list, the first one's
// read held for a second: a batch on workers still runs the second after
// the first, as one process does, where the second would else run while
// the first is held. Each row is run at -j 1 and at -j 4 from the same
// files, under the same hold.
TEST_F(Workers, InputsThatMeetRunInInputOrder) {
  const struct {
    const char *what;
    std::vector<std::string> args;  // before the inputs
    std::string first, second;      // the held input and the one that meets it
    std::function<void()> make;
  } rows[] = {
      {"an input that is the output the first makes",
       {"-v", "-t", "out"},
       "w.dat",
       "out/w.mod",
       [&] { Write(dir / "w.dat", Sample(700)); }},
      {"two inputs of one output name",
       {"-v", "-t", "out"},
       "a/x.dat",
       "b/x.dat",
       [&] {
         fs::create_directories(dir / "a");
         fs::create_directories(dir / "b");
         Write(dir / "a/x.dat", Sample(700));
         Write(dir / "b/x.dat", Sample(900));
       }},
      {"an output name that is a link to the first's",
       {"-v", "-t", "out"},
       "p.dat",
       "q.dat",
       [&] {
         Write(dir / "p.dat", Sample(700));
         Write(dir / "q.dat", Sample(900));
         fs::create_symlink("p.mod", dir / "out/q.mod");
       }},
      {"one file in place under two names",
       {"-v", "-i"},
       "one.dat",
       "two.dat",
       [&] {
         Write(dir / "one.dat", Sample(700));
         fs::create_symlink("one.dat", dir / "two.dat");
       }},
      {"one file in place under two names in a folder of many inputs, read at once",
       {"-v", "-i"},
       "fill/one.dat",
       "fill/two.dat",
       [&] {
         fs::create_directories(dir / "fill");
         Write(dir / "fill/one.dat", Sample(700));
         fs::create_symlink("one.dat", dir / "fill/two.dat");
       }},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> said;
    std::vector<int> status;
    std::vector<std::map<std::string, std::string>> left;
    for (const char *jobs : {"1", "4"}) {
      for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename() != "hdralign") fs::remove_all(e.path());
      fs::create_directory(dir / "out");
      r.make();
      const std::vector<std::string> filler = Small("fill", 200);
      std::vector<std::string> args = Args({"-j", jobs}, r.args);
      args.push_back(r.first);
      args.insert(args.end(), filler.begin(), filler.end());
      args.push_back(r.second);
      TracedRun got = RunTraced(dir, {"read", r.first, {"read:delay_exit=1000000:when=1"}}, args);
      said.push_back(got.run.out + got.run.err);
      status.push_back(got.run.status);
      fs::remove(dir / "trace");
      left.push_back(Snapshot(dir));
    }
    EXPECT_EQ(said[1], said[0]);
    EXPECT_EQ(status[1], status[0]);
    EXPECT_TRUE(left[1] == left[0]);
  }
}

}  // namespace

namespace {

// --check of one FIFO under two names, far apart in the list: one process
// reads the first writer's bytes under the first name and the second's
// under the second; workers must too, and not open both at once. The
// writer opens the FIFO once for each, and gives up after 10 s.
TEST_F(Workers, OneFifoUnderTwoNamesIsCheckedInTurn) {
  const std::vector<std::string> filler = Small("fill", 200);
  for (const std::string &f : filler) Write(dir / f, Expected(Read(dir / f)));
  // Beside the fillers, the FIFO is in a folder of many inputs, read at once.
  for (const std::string folder : {"", "fill/"}) {
    SCOPED_TRACE(folder);
    const std::string fifo = folder + "f.fifo";
    ASSERT_EQ(mkfifo((dir / fifo).c_str(), 0600), 0);
    fs::create_symlink("f.fifo", dir / (folder + "link.fifo"));
    const std::string aligned = Expected(Sample(3 << 20)), unaligned = Sample(1 << 20);
    std::string said[2];
    int status[2];
    const char *jobs[] = {"1", "4"};
    for (int j = 0; j < 2; j++) {
      std::atomic<bool> gaveUp{false};
      std::thread writer([&] {
        for (const std::string *bytes : {&aligned, &unaligned}) {
          int fd = -1;
          if (!Within(10000, [&] {
                return (fd = open((dir / fifo).c_str(), O_WRONLY | O_NONBLOCK)) >= 0;
              })) {
            gaveUp = true;
            return;
          }
          fcntl(fd, F_SETFL, 0);
          for (size_t at = 0; at < bytes->size();) {
            const ssize_t n = write(fd, bytes->data() + at, bytes->size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
          }
          close(fd);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the reader sees the end
        }
      });
      std::vector<std::string> args = {"./hdralign", "-v", "-j", jobs[j], "--check", fifo};
      args.insert(args.end(), filler.begin(), filler.end());
      args.push_back(folder + "link.fifo");
      Result got = Exec(args);
      if (gaveUp) {
        const int fd = open((dir / fifo).c_str(), O_RDONLY | O_NONBLOCK);  // let it end
        if (fd >= 0) close(fd);
      }
      writer.join();
      EXPECT_FALSE(gaveUp) << jobs[j];
      said[j] = got.out;
      status[j] = got.status;
    }
    EXPECT_EQ(status[0], 4);
    EXPECT_NE(said[0].find(fifo + ": " + std::to_string(HeadersIn(aligned)) + " headers, aligned"),
              std::string::npos)
        << Excerpt(said[0]);
    EXPECT_EQ(said[1], said[0]);
    EXPECT_EQ(status[1], status[0]);
  }
}

// One file in place under two names, a name and a link to it, goes to one
// worker, whichever way its inputs were looked at: in a folder of many
// inputs, read at once (the link's entry is looked at on its own), and
// beside few. Two such pairs, far apart among 800 others, at -j 7.
TEST_F(Workers, OneFileUnderTwoNamesGoesToOneWorker) {
  const std::vector<std::string> filler = Small("fill", 800);
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"fill/one.dat", "fill/two.dat"},
      {"fill/three.dat", "fill/four.dat"},
      {"uno.dat", "dos.dat"}};
  std::vector<std::string> args = {"-j", "7", "-i"};
  for (const auto &[file, link] : pairs) {
    Write(dir / file, Sample(700));
    fs::create_symlink(fs::path(file).filename(), dir / link);
    args.push_back(file);
  }
  args.insert(args.end(), filler.begin(), filler.end());
  for (const auto &[file, link] : pairs) args.push_back(link);
  const TracedRun got = RunTraced(dir, {"openat", "", {}}, args);
  EXPECT_EQ(got.run.status, 0) << got.run.err;
  std::map<std::string, std::set<std::string>> opened;  // by pid
  std::stringstream trace(got.text);
  for (std::string l; std::getline(trace, l);) {
    const size_t q = l.find('"');
    if (q != std::string::npos)
      opened[l.substr(0, l.find(' '))].insert(l.substr(q + 1, l.find('"', q + 1) - q - 1));
  }
  for (const auto &[file, link] : pairs) {
    std::string byFile, byLink;
    for (const auto &[pid, paths] : opened) {
      if (paths.count(file)) byFile = pid;
      if (paths.count(link)) byLink = pid;
    }
    EXPECT_FALSE(byFile.empty()) << file;
    EXPECT_EQ(byLink, byFile) << link;
  }
}

// An input that is standard output, in a folder of many inputs read at
// once: its entry is that file, and the lines go to standard error, as one
// process sends them, none into the file.
TEST_F(Workers, AnInputThatIsStandardOutputKeepsTheLinesOut) {
  const std::vector<std::string> inputs = Small("fill", 200);
  const std::string before = Read(dir / inputs[50]);
  std::string said[2];
  for (int j = 0; j < 2; j++) {
    const Result got = Exec({"sh", "-c",
                             std::string("./hdralign -v -j ") + (j ? "4" : "1") +
                                 " --check fill/*.dat >>" + inputs[50]},
                            "/bin/sh");
    EXPECT_EQ(got.status, 4);
    EXPECT_EQ(Read(dir / inputs[50]), before);
    said[j] = got.out + got.err;
  }
  EXPECT_NE(said[0].find("header at offset"), std::string::npos) << Excerpt(said[0]);
  EXPECT_EQ(said[1], said[0]);
}

}  // namespace

namespace {

// Under -t, one FIFO that two output names reach (a name and a hard link to
// it), the two inputs far apart: one process writes the first input into it
// and refuses the second as that output's, where a worker that did not know
// would write it at once beside the first, mixing the bytes one read gets.
// The reader opens the FIFO once for each; once the run is over, a writer
// of no bytes ends its wait.
TEST_F(Workers, OneFifoOutputUnderTwoNamesIsWrittenOnce) {
  ASSERT_EQ(mkfifo((dir / "out/a.mod").c_str(), 0600), 0);
  ASSERT_EQ(link((dir / "out/a.mod").c_str(), (dir / "out/b.mod").c_str()), 0);
  Write(dir / "a.dat", Sample(3 << 20));
  Write(dir / "b.dat", Sample(1 << 20));
  const std::vector<std::string> filler = Small("fill", 200);
  for (const char *jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    std::string got[2];
    std::atomic<bool> over{false}, done{false};
    std::thread reader([&] {
      for (std::string &bytes : got) {
        const int fd = open((dir / "out/a.mod").c_str(), O_RDONLY);
        if (fd < 0) break;
        char buf[65536];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
          bytes.append(buf, static_cast<size_t>(n));
        close(fd);
        if (over) break;
      }
      done = true;
    });
    std::vector<std::string> args = {"./hdralign", "-j", jobs, "-t", "out", "a.dat"};
    args.insert(args.end(), filler.begin(), filler.end());
    args.push_back("b.dat");
    const Result run = Exec(args);
    over = true;
    while (!done) {
      const int fd = open((dir / "out/a.mod").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reader.join();
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out + run.err, Say.AlsoOutput("out/b.mod", "a.dat"));
    EXPECT_TRUE(got[0] == Expected(Read(dir / "a.dat"))) << got[0].size();
    EXPECT_EQ(got[1].size(), 0u);
  }
}

}  // namespace

namespace {

// One progress line for the batch on a terminal, drawn by the batch's
// process alone: what the terminal shows is nothing but drawings of it,
// clearings, and the run's lines each on a line of its own; the counts
// only grow, and the line is cleared at the end. Where an input is the
// terminal, no line at all; in a log a short batch shows nothing.
TEST_F(Workers, OneProgressLineForAllWorkers) {
  if (Script().empty()) GTEST_SKIP() << NoScript;
  std::string command = "./hdralign --progress -j 4 -t out";
  for (int n = 0; n < 2000; n++) {
    Write(dir / ("f" + std::to_string(n) + ".dat"), Sample(600));
    command += " f" + std::to_string(n) + ".dat" + (n == 999 ? " missing.dat" : "");
  }
  const int64_t total = 2000 * static_cast<int64_t>(Read(dir / "f0.dat").size());
  char of[64];
  std::snprintf(of, sizeof of, " MiB of %.1f MiB (", static_cast<double>(total) / (1 << 20));
  const Result tty = OnTerminal(command, dir);
  EXPECT_EQ(tty.status, 2);
  const std::string message = "./hdralign: cannot open input file \"missing.dat\"\r\n";
  const std::regex token(
      R"(\r\./hdralign: (\d+) of 2001 files, [0-9.]+ MiB of [0-9.]+ MiB \(\d+%\), [0-9.]+ MiB/s, (\d+) headers\x1b\[K|\r\x1b\[K|)" +
      std::regex_replace(message, std::regex(R"([.\\"])"), R"(\$&)"));
  std::string rest = tty.out;
  int draws = 0, lastDone = -1, messages = 0;
  for (std::smatch m; std::regex_search(rest, m, token, std::regex_constants::match_continuous);
       rest = m.suffix()) {
    if (m[1].matched) {
      EXPECT_GE(std::stoi(m[1]), lastDone);
      lastDone = std::stoi(m[1]);
      draws++;
    } else if (m[0].str().find("missing") != std::string::npos) {
      messages++;
    }
  }
  EXPECT_EQ(rest, "") << Excerpt(tty.out);
  EXPECT_EQ(messages, 1);
  EXPECT_GE(draws, 1);
  EXPECT_EQ(tty.out.find(std::string("\r./hdralign: 0 of 2001 files, 0.0") + of + "0%)"), 0u)
      << Excerpt(tty.out);
  EXPECT_EQ(tty.out.substr(tty.out.size() - 4), "\r\033[K");
  for (int n = 0; n < 2000; n += 100) {
    const std::string in = "f" + std::to_string(n) + ".dat";
    EXPECT_TRUE(SameBytes(Read(dir / ModOf(in)), Expected(Read(dir / in)))) << in;
  }

  const Result last = OnTerminal("./hdralign --progress -j 4 -t out f0.dat f1.dat \"$(tty)\"", dir);
  EXPECT_EQ(last.status, 2);
  EXPECT_EQ(last.out.find("\033[K"), std::string::npos) << Excerpt(last.out);
  const Result log = Exec({"./hdralign", "--progress", "-j", "4", "-t", "out", "f0.dat", "f1.dat"});
  EXPECT_EQ(log.status, 0);
  EXPECT_EQ(log.out + log.err, "");
}

// A reader that takes one -v line and goes: the batch's process dies by
// SIGPIPE and passes it on; every output left is whole, and no hidden file.
TEST_F(Workers, AReaderThatGoesLeavesWholeFiles) {
  const std::vector<std::string> small = Small("in", 3000);
  for (const char *mode : {"-t out", "-i"}) {
    SCOPED_TRACE(mode);
    std::map<std::string, std::string> before;
    for (const std::string &in : small) before[in] = Read(dir / in);
    const Result got = Exec({"bash", "-c",
                             std::string("./hdralign -v -j 4 ") + mode +
                                 " in/*.dat | head -n 1; echo \"${PIPESTATUS[0]}\" >&2"},
                            "/bin/bash");
    EXPECT_EQ(got.err, std::to_string(128 + SIGPIPE) + "\n");
    EXPECT_EQ(std::count(got.out.begin(), got.out.end(), '\n'), 1) << Excerpt(got.out);
    const bool inPlace = mode[1] == 'i';
    size_t whole = 0;
    for (const std::string &in : small) {
      const fs::path file = dir / (inPlace ? in : ModOf(in));
      if (!fs::exists(file)) continue;
      const std::string now = Read(file);
      if (inPlace && now == before[in]) continue;
      EXPECT_TRUE(SameBytes(now, Expected(before[in]))) << in;
      whole++;
    }
    EXPECT_GT(whole, 0u);
    EXPECT_LT(whole, small.size());
    for (const fs::path &folder : {dir / "out", dir / "in"})
      for (const auto &e : fs::directory_iterator(folder))
        EXPECT_EQ(e.path().filename().string().find(".hdralign-"), std::string::npos) << e.path();
    for (const std::string &in : small) Write(dir / in, before[in]);
  }
}

}  // namespace

namespace {

// The peak resident memory of process pid so far, in KiB; 0 once it is gone.
long PeakOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(status, l);)
    if (l.rfind("VmHWM:", 0) == 0) return std::stol(l.substr(6));
  return 0;
}

// Lines that wait for an input not yet done are held up to a cap: behind a
// first input of 2 GiB of zeros (sparse, read in well under a second),
// 7,000 aligned files whose -v lines under --check come to some 8 MiB keep
// the batch's process within its peak at -j 1 plus 16 bytes an input and
// 5 MiB, and each worker within that peak and 1 MiB. The peak is the last
// one read before the process is gone.
TEST_F(Workers, HeldLinesStayUnderTheCap) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: peaks are its own";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: peaks are its own";
#endif
#endif
  {
    std::ofstream big(dir / "big.dat", std::ios::binary);
    big.seekp((2LL << 30) - 1);
    big.put('\0');
  }
  const std::string long_(250, 'n');
  const std::string folder = long_ + "/" + long_ + "/" + long_ + "/" + long_;
  fs::create_directories(dir / folder);
  constexpr int Inputs = 7000;
  std::string list = std::string("big.dat") + '\0';
  const std::string aligned = Expected(Sample(600));
  for (int n = 0; n < Inputs; n++) {
    const std::string name = folder + "/f" + std::to_string(n) + ".dat";
    Write(dir / name, aligned);
    list += name + '\0';
  }
  Write(dir / "list", list);
  long peak[2] = {0, 0}, worker = 0;
  const char *jobs[] = {"1", "4"};
  for (int j = 0; j < 2; j++) {
    Result got;
    std::atomic<bool> ended{false};
    std::thread run([&] {
      got = Exec({"./hdralign", "-v", "-j", jobs[j], "--check", "--files0-from=list"});
      ended = true;
    });
    pid_t batch = -1;
    Within(20000, [&] {
      for (pid_t p : Children("/proc/self")) batch = p;
      return batch > 0 || ended;
    });
    for (long now; !ended && batch > 0 && (now = PeakOf(batch)) > 0;) {
      peak[j] = now;
      for (pid_t w : Children("/proc/" + std::to_string(batch)))
        worker = std::max(worker, PeakOf(w));
    }
    run.join();
    EXPECT_EQ(got.status, 0) << jobs[j] << ": " << got.err;
    EXPECT_EQ(std::count(got.out.begin(), got.out.end(), '\n'), Inputs + 1);
  }
  EXPECT_GT(peak[0], 0);
  EXPECT_LE(peak[1], peak[0] + (16L * Inputs + (5L << 20)) / 1024) << peak[0];
  EXPECT_GT(worker, 0);
  EXPECT_LE(worker, peak[0] + 1024) << peak[0];  // a worker: one process's peak and 1 MiB
}

}  // namespace
