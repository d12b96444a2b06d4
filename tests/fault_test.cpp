// The program against failing system calls, injected with strace, and against
// an input that comes from a FIFO.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "oracle.h"
#include "run.h"
#include "same_bytes.h"
#include "says.h"
#include "strace.h"

namespace {

namespace fs = std::filesystem;

const Says Say("./hdralign");

// The calls named call in a trace whose line holds has.
size_t CountCalls(const std::string &text, const std::string &call, const std::string &has) {
  size_t n = 0;
  for (const TracedCall &c : Calls(text))
    n += c.name == call && c.line.find(has) != std::string::npos;
  return n;
}

struct Traced {
  Result run;
  size_t calls;      // calls of the (first) traced kind on the file
  size_t injected;   // of which strace made fail
  std::string text;  // the trace: one call a line
};

// The hidden file in folder that is to take name once whole
// (.NAME.hdralign-XXXXXX), or "".
std::string HiddenOf(const fs::path &folder, const std::string &name) {
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().rfind("." + name + ".hdralign-", 0) == 0)
      return e.path().filename().string();
  return "";
}

// Runs "./hdralign in.dat out.mod" under strace, tracing only the given call on
// the given file, which -P restricts to that file: to its descriptors, and to
// the calls that name it as the program does, such as the open of out.mod.
// The loader's reads and closes, and those of the other file, are neither
// counted nor hit. call may list several calls, comma-separated: the counts
// and the injection are the first one's. inject, when given, is strace's
// "-e inject=" argument for that call.
class Injected : public TempFolder {
 protected:
  void SetUp() override {
    if (!Strace().unusable.empty()) GTEST_SKIP() << Strace().unusable;
    TempFolder::SetUp();
    input = Sample(3 << 20);
    Write(dir / "in.dat", input);
    // The program names itself by argv[0]; a link gives it a short one.
    fs::create_symlink(HDRALIGN_BIN, dir / "hdralign");
  }

  // An empty file traces the call on every descriptor; args follow ./hdralign.
  Traced Trace(const std::string &calls, const std::string &file, const std::string &inject = "",
               const std::vector<std::string> &args = {"in.dat", "out.mod"}) {
    const std::string call = calls.substr(0, calls.find(','));
    std::vector<std::string> injected;
    if (!inject.empty()) injected.push_back(call + ":" + inject);
    TracedRun r = RunTraced(dir, {calls, file, injected}, args);
    return {r.run, CountCalls(r.text, call, ""), CountCalls(r.text, call, "(INJECTED)"), r.text};
  }

  std::string input;
};

// A run of this many bytes and more goes past the output stream's buffer,
// straight to the output's descriptor (OutBufferSize in src/files.cpp).
constexpr long long DirectRun = 256 << 10;

// A header before each run of data of the given length; the data holds
// braces but no keyword.
std::string WithRuns(const std::vector<size_t> &runs) {
  std::string s;
  uint32_t x = 11;
  for (size_t h = 0; h < runs.size(); h++) {
    s += (h % 2 ? "HeaderID run=" : "headerid run=") + std::to_string(h) + " }";
    for (size_t b = 0; b < runs[h]; b++) {
      x = x * 1103515245 + 12345;
      s += static_cast<char>(x >> 24);
    }
  }
  return s;
}

// Short runs among long ones, one of them over several windows.
const std::vector<size_t> LongRuns = {100,     300 << 10, 5 << 19,   (64 << 10) + 1,
                                      1 << 20, 20,        700 << 10, 10};

enum At { First, Middle, Last };
const char *const AtName[] = {"first", "middle", "last"};

struct FaultRow {
  const char *call, *error;
  At at;
  const char *line;
};

const char *const NoSpace =
    "./hdralign: cannot write output file \"out.mod\": No space left on device\n";
const char *const WriteIO =
    "./hdralign: cannot write output file \"out.mod\": Input/output error\n";
const char *const ReadIO = "./hdralign: cannot read input file \"in.dat\": Input/output error\n";

// The output's last write comes from its fclose, which flushes the buffer; the
// input's last read is the one that reports its end.
TEST_F(Injected, FailingCallsAreReported) {
  const FaultRow rows[] = {
      {"write", "ENOSPC", First, NoSpace}, {"write", "ENOSPC", Middle, NoSpace},
      {"write", "ENOSPC", Last, NoSpace},  {"close", "EIO", First, WriteIO},
      {"read", "EIO", First, ReadIO},      {"read", "EIO", Middle, ReadIO},
      {"read", "EIO", Last, ReadIO},
  };
  for (const FaultRow &r : rows) {
    const std::string call = r.call, file = call == "read" ? "in.dat" : "out.mod";
    SCOPED_TRACE(call + " failing with " + r.error + " at the " + AtName[r.at] + " call");
    Traced dry = Trace(call, file);
    ASSERT_EQ(dry.run.status, 0) << dry.run.out;
    ASSERT_EQ(dry.injected, 0u);
    // Several reads and writes, so that the middle one is neither end; one close.
    if (call == "close")
      ASSERT_EQ(dry.calls, 1u);
    else
      ASSERT_GE(dry.calls, 3u);
    const size_t when = r.at == First ? 1 : r.at == Middle ? dry.calls / 2 + 1 : dry.calls;
    Traced got =
        Trace(call, file, "error=" + std::string(r.error) + ":when=" + std::to_string(when));
    EXPECT_EQ(got.injected, 1u);
    EXPECT_EQ(got.run.status, 3);
    EXPECT_EQ(got.run.out, r.line);
    EXPECT_FALSE(fs::exists(dir / "out.mod"));  // an incomplete output is not left behind
  }
}

// On standard output the data is not removed, so what was written must be
// the start of the right output, without the message and without a gap.
TEST_F(Injected, FailureOnStandardOutputKeepsTheMessageOutOfTheData) {
  const std::string expected = Expected(input);
  const std::string dry = Trace("write", "", "", {"in.dat", "-"}).text;
  size_t writes = 0;  // on standard output
  for (const TracedCall &c : Calls(dry)) writes += c.name == "write" && c.fd == 1;
  ASSERT_GE(writes, 3u);
  size_t seen = 0;
  const size_t middle =
      When(dry, "write", [&](const TracedCall &c) { return c.fd == 1 && ++seen == writes / 2; });
  const struct {
    const char *call, *file;
    size_t when;
    const char *line;
  } rows[] = {
      {"read", "in.dat", 2, "./hdralign: cannot read input file \"in.dat\": Input/output error\n"},
      {"write", "", middle, "./hdralign: cannot write output file \"-\": Input/output error\n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(r.call) + " failing at call " + std::to_string(r.when));
    Traced got = Trace(r.call, r.file, "error=EIO:when=" + std::to_string(r.when), {"in.dat", "-"});
    EXPECT_EQ(got.injected, 1u);
    EXPECT_EQ(got.run.status, 3);
    EXPECT_EQ(got.run.err, r.line);
    EXPECT_LT(got.run.out.size(), expected.size());
    EXPECT_TRUE(expected.compare(0, got.run.out.size(), got.run.out) == 0);
  }
}

// The brace search goes on over several reads; a read that fails there ends
// the run too.
TEST_F(Injected, ReadFailingWhileSeekingTheBrace) {
  Write(dir / "in.dat", "headerid" + std::string(5 << 20, 'x') + "}");
  Traced got = Trace("read", "in.dat", "error=EIO:when=4");
  EXPECT_EQ(got.injected, 1u);
  EXPECT_EQ(got.run.status, 3);
  EXPECT_EQ(got.run.out, ReadIO);
  EXPECT_FALSE(fs::exists(dir / "out.mod"));
}

// A read that a signal interrupts is asked again and loses nothing. "1+2"
// interrupts every read once, the one that reports the end too.
TEST_F(Injected, InterruptedReadsAreAskedAgain) {
  Result clean = Exec({"./hdralign", "in.dat", "out.mod"});
  ASSERT_EQ(clean.status, 0);
  ASSERT_TRUE(SameBytes(Read(dir / "out.mod"), Expected(input)));
  const struct {
    const char *when;
    size_t least;  // interrupted reads at the least: 3 MiB take 4 reads and more
  } rows[] = {{"1", 1}, {"2", 1}, {"1+2", 4}, {"2+3", 2}};
  for (const auto [when, least] : rows) {
    fs::remove(dir / "out.mod");
    Traced got = Trace("read", "in.dat", std::string("error=EINTR:when=") + when);
    EXPECT_GE(got.injected, least) << when;
    EXPECT_EQ(got.run.status, 0) << when;
    EXPECT_EQ(got.run.out, "") << when;
    EXPECT_TRUE(SameBytes(Read(dir / "out.mod"), Expected(input))) << when;
  }
}

// A direct write that a signal interrupts is asked again, with the same
// bytes; the stream's writes are not hit. The rows: one write, the same write
// twice, and each of a stretch of writes one after the other once.
TEST_F(Injected, InterruptedDirectWritesAreAskedAgain) {
  input = WithRuns(LongRuns);
  Write(dir / "in.dat", input);
  const std::string expected = Expected(input);
  Traced dry = Trace("write", "out.mod");
  ASSERT_EQ(dry.run.status, 0) << dry.run.out;
  std::vector<size_t> direct;  // the numbers, from 1, of the writes past the buffer
  size_t n = 0;
  for (const TracedCall &c : Calls(dry.text))
    if (c.name == "write" && ++n && c.size > DirectRun) direct.push_back(n);
  ASSERT_GE(direct.size(), 3u) << Excerpt(dry.text);
  size_t first = 0, last = 0;  // the first stretch of direct writes in a row
  for (size_t d = 0; d + 1 < direct.size() && !last; d++)
    if (direct[d + 1] == direct[d] + 1) {
      first = direct[d];
      for (last = first; d + 1 < direct.size() && direct[d + 1] == last + 1; d++) last++;
    }
  ASSERT_GT(last, first) << Excerpt(dry.text);
  const std::string middle = std::to_string(direct[1]);
  // Each interrupted write is asked again at once, so that the stretch's writes
  // are every other call from its first on.
  const struct {
    std::string when;
    size_t interrupted;
  } rows[] = {
      {middle, 1},
      {middle + ".." + std::to_string(direct[1] + 1), 2},
      {std::to_string(first) + ".." + std::to_string(first + 2 * (last - first)) + "+2",
       last - first + 1},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE("writes interrupted at when=" + r.when);
    fs::remove(dir / "out.mod");
    Traced got = Trace("write", "out.mod", "error=EINTR:when=" + r.when);
    EXPECT_EQ(got.injected, r.interrupted);
    EXPECT_EQ(got.run.status, 0);
    EXPECT_EQ(got.run.out, "");
    EXPECT_TRUE(SameBytes(Read(dir / "out.mod"), expected));
    const std::vector<TracedCall> calls = Calls(got.text);
    for (size_t c = 0; c < calls.size(); c++) {
      if (calls[c].line.find("(INJECTED)") == std::string::npos) continue;
      EXPECT_GT(calls[c].size, DirectRun) << calls[c].line;
      ASSERT_LT(c + 1, calls.size());
      EXPECT_EQ(calls[c + 1].size, calls[c].size) << calls[c + 1].line;
    }
  }
}

// --sync syncs the output once, after its last write; a failing sync is a
// failing write. A pipe can't be synced, and that is no failure.
TEST_F(Injected, SyncIsCheckedLikeAWrite) {
  EXPECT_EQ(Trace("fsync", "out.mod").calls, 0u);
  Traced synced = Trace("fsync", "out.mod", "", {"--sync", "in.dat", "out.mod"});
  EXPECT_EQ(synced.run.status, 0);
  EXPECT_EQ(synced.calls, 1u);
  EXPECT_TRUE(SameBytes(Read(dir / "out.mod"), Expected(input)));

  Traced failed = Trace("fsync", "out.mod", "error=EIO", {"--sync", "in.dat", "out.mod"});
  EXPECT_EQ(failed.injected, 1u);
  EXPECT_EQ(failed.run.status, 3);
  EXPECT_EQ(failed.run.out, WriteIO);
  EXPECT_FALSE(fs::exists(dir / "out.mod"));

  Result pipe = Exec({"./hdralign", "--sync", "in.dat", "-"});
  EXPECT_EQ(pipe.status, 0);
  EXPECT_TRUE(SameBytes(pipe.out, Expected(input)));
}

// A new file is durable only once its directory is: a failing sync of the
// directory is a failing write. A system that can't sync a directory says
// so with EINVAL, EBADF or EACCES, and a directory that can't be opened
// can't be synced: neither is a failure. The calls are those on the
// directory (the file "."): its fsync, and its open for reading, found in a
// dry run among its opens (held for the output, the output in it, read for
// the sync).
TEST_F(Injected, DirectorySyncUnderSync) {
  const std::vector<std::string> args = {"--sync", "in.dat", "new.mod"};
  const std::string failed = "./hdralign: cannot write output file \"new.mod\": ";
  Traced dry = Trace("openat", ".", "", args);
  ASSERT_EQ(dry.run.status, 0) << dry.run.out;
  const size_t opened = When(dry.text, "openat", [](const TracedCall &c) {
    return c.line.find("O_DIRECTORY") != std::string::npos &&
           c.line.find("O_PATH") == std::string::npos;
  });
  ASSERT_GT(opened, 0u) << Excerpt(dry.text);
  const struct {
    const char *call;
    std::string inject;
    int status;
    std::string line;
  } rows[] = {
      {"fsync", "error=EIO:when=1", 3, failed + "Input/output error\n"},
      {"fsync", "error=ENOSPC:when=1", 3, failed + "No space left on device\n"},
      {"fsync", "error=EINVAL:when=1", 0, ""},
      {"fsync", "error=EBADF:when=1", 0, ""},
      {"fsync", "error=EACCES:when=1", 0, ""},
      {"openat", "error=EACCES:when=" + std::to_string(opened), 0, ""},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(r.call) + " " + r.inject);
    fs::remove(dir / "new.mod");
    Traced got = Trace(r.call, ".", r.inject, args);
    EXPECT_EQ(got.injected, 1u);
    EXPECT_EQ(got.run.status, r.status);
    EXPECT_EQ(got.run.out, r.line);
    if (r.status == 0)
      EXPECT_TRUE(SameBytes(Read(dir / "new.mod"), Expected(input)));
    else
      EXPECT_FALSE(fs::exists(dir / "new.mod"));
  }
}

// The data is on the disk before the sync returns only if no write of the
// output comes after it: the stream's buffer is written first.
TEST_F(Injected, SyncComesAfterTheLastWrite) {
  Traced got = Trace("fsync,write,close", "out.mod", "", {"--sync", "in.dat", "out.mod"});
  ASSERT_EQ(got.run.status, 0) << Excerpt(got.run.out);
  EXPECT_TRUE(SameBytes(Read(dir / "out.mod"), Expected(input)));
  std::string order;  // one letter a call: w, s for the fsync, c
  for (const TracedCall &c : Calls(got.text)) order += c.name == "fsync" ? 's' : c.name[0];
  ASSERT_EQ(got.calls, 1u) << order;
  const size_t sync = order.find('s');
  EXPECT_LT(order.find('w'), sync) << order;     // written before
  EXPECT_EQ(order.substr(sync), "sc") << order;  // then only closed, once
}

// A new file's name is on the disk only once its directory is, so --sync
// syncs the directory too when the run made the file; a file that was there
// keeps its name. The trace takes every descriptor: the directory is opened
// for its sync as "." in the directory held for the output, which the
// output's -P would not match.
TEST_F(Injected, SyncNamesANewFileInItsDirectory) {
  const std::string folder = fs::canonical(dir).string();
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "an existing output file" : "a new output file");
    fs::remove(dir / "out.mod");
    if (existing) Write(dir / "out.mod", "the output of a run before\n");
    Traced got = Trace("openat,fsync", "", "", {"--sync", "in.dat", "out.mod"});
    ASSERT_EQ(got.run.status, 0) << Excerpt(got.run.out);
    EXPECT_TRUE(SameBytes(Read(dir / "out.mod"), Expected(input)));
    long long outFd = -1, dirFd = -1;
    std::string syncs;  // o for the output's fsync, d for the directory's, ? for another
    for (const TracedCall &c : Calls(got.text)) {
      if (c.name == "openat" && c.line.find("\"out.mod\"") != std::string::npos) outFd = c.ret;
      if (c.name == "openat" && (c.path == folder || c.path == ".") &&
          c.line.find("O_RDONLY|O_CLOEXEC|O_DIRECTORY") != std::string::npos)
        dirFd = c.ret;
      if (c.name == "fsync") syncs += c.fd == outFd ? 'o' : c.fd == dirFd ? 'd' : '?';
    }
    ASSERT_GE(outFd, 0) << Excerpt(got.text);
    EXPECT_EQ(syncs, existing ? "o" : "od") << Excerpt(got.text);
    if (existing) {
      EXPECT_EQ(dirFd, -1) << Excerpt(got.text);  // the directory is not even opened to read
    }
  }
}

// The number, from a dry run, of the fstat of the output file that a run
// creates, under its name, under the hidden one that takes it, or with no
// name: the step of its opening after the create.
size_t FstatOfCreated(const std::string &text) {
  long long fd = -1;
  size_t n = 0;
  for (const TracedCall &c : Calls(text)) {
    const bool named = c.path == "in.mod" || c.path.rfind(".in.mod.hdralign-", 0) == 0 ||
                       c.line.find("O_TMPFILE") != std::string::npos;
    if (Creates(c) && named) fd = c.ret;
    if (c.name == "newfstatat" && ++n && fd >= 0 && c.fd == fd) return n;
  }
  return 0;
}

// A file the run made is removed where a later step of its opening fails
// (the fstat of the new file, of the one with no name that is to take the
// name, or of the hidden file that is to take it); one that was there is
// left as it was where its truncation fails, as is the input, and under -t,
// which replaces it whole, where the hidden file can't be looked at. A new
// file is empty: it is not truncated.
TEST_F(Injected, FailingOpeningLeavesNoFileOfTheRun) {
  fs::create_directory(dir / "out");
  const std::string cannot = Say.CannotOpenOut("out/in.mod");
  const std::string before = "the output of a run before\n";
  const std::vector<std::string> batch = {"-t", "out", "in.dat"}, single = {"in.dat", "out/in.mod"};
  const struct {
    std::vector<std::string> args;
    bool existing;
    const char *call, *file, *inject;  // inject "": the fstat of the new file fails
  } rows[] = {
      {batch, false, "newfstatat", "", ""},
      {single, false, "newfstatat", "", ""},
      {batch, true, "newfstatat", "", ""},
      {single, true, "ftruncate", "out/in.mod", "error=EIO:when=1"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.args[0] + (r.existing ? ": an existing output" : ": a new output"));
    fs::remove(dir / "out/in.mod");
    if (r.existing) Write(dir / "out/in.mod", before);
    std::string inject = r.inject;
    if (inject.empty()) {
      const size_t when = FstatOfCreated(Trace("openat,newfstatat", "", "", r.args).text);
      ASSERT_GT(when, 0u);
      fs::remove(dir / "out/in.mod");
      if (r.existing) Write(dir / "out/in.mod", before);
      inject = "error=EIO:when=" + std::to_string(when);
    }
    Traced got = Trace(std::string(r.call) + ",openat,close", r.file, inject, r.args);
    EXPECT_EQ(got.injected, 1u);
    EXPECT_EQ(got.run.status, 2);
    EXPECT_EQ(got.run.out, cannot);
    std::set<long long> left;  // the output's descriptor is closed again
    for (const TracedCall &c : Calls(got.text)) {
      if (Creates(c)) left.insert(c.ret);
      if (c.name == "close") left.erase(c.fd);
    }
    EXPECT_TRUE(left.empty()) << Excerpt(got.text);
    EXPECT_EQ(fs::exists(dir / "out/in.mod"), r.existing);
    if (r.existing) {
      EXPECT_EQ(Read(dir / "out/in.mod"), before);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), {}), r.existing ? 1 : 0);
    EXPECT_TRUE(SameBytes(Read(dir / "in.dat"), input));
  }
}

// A partial output that can't be removed is said, after the line of the
// failure, with status 3; it is left where it is. A -t output that replaces
// one is written under a hidden name, which the line names, and the old
// output stays; a new one has no name until it is whole, and leaves nothing.
TEST_F(Injected, PartialOutputThatCannotBeRemoved) {
  fs::create_directory(dir / "out");
  const std::string eio = "Input/output error", full = "No space left on device",
                    before = "the output of a run before\n";
  enum Kind { Named, Hidden, Unnamed };
  const struct {
    std::vector<std::string> args;
    const char *name;
    Kind kind;
  } rows[] = {
      {{"in.dat", "out.mod"}, "out.mod", Named},
      {{"-t", "out", "in.dat"}, "out/in.mod", Hidden},
      {{"-t", "out", "in.dat"}, "out/in.mod", Unnamed},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.kind));
    const fs::path name = fs::path(r.name).filename(),
                   folder = dir / fs::path(r.name).parent_path();
    auto prepare = [&] {
      fs::remove(dir / r.name);
      if (r.kind == Hidden) Write(dir / r.name, before);
    };
    // The output's second write, counted in a dry run: the removal too must
    // fail, and it names the output by another call than the writes.
    prepare();
    TracedRun dry = RunTraced(dir, {"openat,write", "", {}}, r.args);
    ASSERT_EQ(dry.run.status, 0) << dry.run.out;
    prepare();
    const std::string prefix = "." + name.string() + ".hdralign-";
    const size_t when = WhenWriting(
        dry.text,
        [&](const std::string &p) {
          return r.kind == Hidden ? p.rfind(prefix, 0) == 0 : p == (r.kind == Named ? name : ".");
        },
        2);
    ASSERT_GT(when, 0u) << Excerpt(dry.text);
    TracedRun got =
        RunTraced(dir,
                  {"write,unlinkat",
                   "",
                   {"write:error=ENOSPC:when=" + std::to_string(when), "unlinkat:error=EIO"}},
                  r.args);
    EXPECT_EQ(got.run.status, 3);
    if (r.kind == Unnamed) {
      EXPECT_EQ(got.run.out, Say.CannotWrite(r.name, full)) << Excerpt(got.text);
      EXPECT_TRUE(fs::is_empty(folder));
      continue;
    }
    const std::string left = r.kind == Hidden ? HiddenOf(folder, name.string()) : name.string();
    ASSERT_NE(left, "");
    const fs::path shown = fs::path(r.name).parent_path() / left;
    EXPECT_EQ(got.run.out, Say.CannotWrite(r.name, full) + Say.CannotRemove(shown.string(), eio))
        << Excerpt(got.text);
    EXPECT_TRUE(fs::exists(folder / left));
    fs::remove(folder / left);
    if (r.kind == Hidden)
      EXPECT_EQ(Read(dir / r.name), before);
    else
      EXPECT_FALSE(fs::exists(dir / r.name));
  }
}

// An output named by a symbolic link is the file at the link's end, and
// that file is what a failing run removes, in its own folder; the link stays.
// Under -t the output's name is looked at without following it for that.
// Under -t the link's target is replaced whole: the new file is written
// beside it, in its folder, and that is what a failing run removes; the old
// target stays as it was.
TEST_F(Injected, PartialOutputAtTheEndOfALinkIsRemoved) {
  fs::create_directory(dir / "out");
  fs::create_directory(dir / "elsewhere");
  const std::string full = "No space left on device", before = "the output of a run before\n";
  for (const std::vector<std::string> &args : {std::vector<std::string>{"in.dat", "out/in.mod"},
                                               std::vector<std::string>{"-t", "out", "in.dat"}}) {
    SCOPED_TRACE(args[0]);
    const bool batch = args[0] == "-t";
    auto prepare = [&] {
      Write(dir / "elsewhere/kept.mod", before);
      fs::remove(dir / "out/in.mod");
      fs::create_symlink("../elsewhere/kept.mod", dir / "out/in.mod");
    };
    prepare();
    TracedRun dry = RunTraced(dir, {"openat,write", "", {}}, args);
    ASSERT_EQ(dry.run.status, 0) << dry.run.out;
    const size_t when = WhenWriting(
        dry.text,
        [&](const std::string &path) {
          return batch ? path.rfind(".kept.mod.hdralign-", 0) == 0 : path == "kept.mod";
        },
        2);
    ASSERT_GT(when, 0u) << Excerpt(dry.text);
    prepare();
    TracedRun got =
        RunTraced(dir, {"write", "", {"write:error=ENOSPC:when=" + std::to_string(when)}}, args);
    EXPECT_NE(got.text.find("(INJECTED)"), std::string::npos) << Excerpt(got.text);
    EXPECT_EQ(got.run.status, 3);
    EXPECT_EQ(got.run.out, Say.CannotWrite("out/in.mod", full)) << Excerpt(got.text);
    if (batch)
      EXPECT_EQ(Read(dir / "elsewhere/kept.mod"), before);
    else
      EXPECT_FALSE(fs::exists(dir / "elsewhere/kept.mod"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "elsewhere"), {}), batch ? 1 : 0);
    EXPECT_TRUE(fs::is_symlink(dir / "out/in.mod"));
    EXPECT_TRUE(SameBytes(Read(dir / "in.dat"), input));
  }
}

// A read failure outranks a file that would change; the other files are
// still checked.
TEST_F(Injected, CheckGoesOnAfterAFailingRead) {
  Traced got = Trace("read", "in.dat", "error=EIO:when=1", {"--check", "in.dat", "in.dat"});
  EXPECT_EQ(got.injected, 1u);
  EXPECT_EQ(got.run.status, 3);
  EXPECT_EQ(got.run.out,
            std::string(ReadIO) + "./hdralign: in.dat: header at offset 2 is not aligned\n");
}

// Whether one of the descriptors of process pid is open on file.
bool HasOpen(pid_t pid, const fs::path &file) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(fds.c_str());
  if (!d) return false;
  bool open = false;
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::error_code ec;
    open = open || fs::read_symlink(fds + "/" + e->d_name, ec) == file;
  }
  closedir(d);
  return open;
}

// The number of the openat that creates the output named name (O_EXCL), in
// a dry trace of openat; 0 where there is none.
size_t CreateOf(const std::string &text, const std::string &name) {
  return When(text, "openat", [&](const TracedCall &c) {
    return c.path == name && c.line.find("O_EXCL") != std::string::npos;
  });
}

// The same for the hidden file that takes name once whole.
size_t HiddenCreateOf(const std::string &text, const std::string &name) {
  return When(text, "openat",
              [&](const TracedCall &c) { return c.path.rfind("." + name + ".hdralign-", 0) == 0; });
}

// The same for the first file made with no name, which takes its name once
// whole.
size_t UnnamedCreateOf(const std::string &text) {
  return When(text, "openat",
              [&](const TracedCall &c) { return c.line.find("O_TMPFILE") != std::string::npos; });
}

// Runs ./hdralign args under strace as how says, in a thread, and sends
// sig (SIGTERM) to it once ready holds, which the held call of how lets the
// test see. False where ready never held.
bool TerminateWhen(const fs::path &dir, const TraceOf &how, const std::vector<std::string> &args,
                   const std::function<bool()> &ready, TracedRun &got, int sig = SIGTERM) {
  std::thread run([&] { got = RunTraced(dir, how, args); });
  pid_t traced = -1;
  const bool seen = Within(20000, [&] {
    for (pid_t tracer : Children("/proc/self"))
      for (pid_t p : Children("/proc/" + std::to_string(tracer))) traced = p;
    return traced > 0 && ready();
  });
  if (seen) kill(traced, sig);
  run.join();
  return seen;
}

// A signal that ends the run removes its partial output; where that fails,
// the handler says so in its one line, and the run still dies by the signal.
// The input is a FIFO that the test holds open and silent, so that the run
// waits in its first read with the output open.
TEST_F(Injected, SignalWhereThePartialOutputCannotBeRemoved) {
  ASSERT_EQ(mkfifo((dir / "in.fifo").c_str(), 0600), 0);
  int fifo = -1;  // opened for writing once the run has it open for reading
  TracedRun got;
  const bool seen = TerminateWhen(
      dir, {"unlinkat", "", {"unlinkat:error=EIO"}}, {"in.fifo", "out.mod"},
      [&] {
        if (fifo < 0) fifo = open((dir / "in.fifo").c_str(), O_WRONLY | O_NONBLOCK);
        return fifo >= 0 && fs::exists(dir / "out.mod");
      },
      got);
  if (fifo >= 0) close(fifo);
  ASSERT_TRUE(seen) << "the output never showed";
  EXPECT_NE(got.text.find("+++ killed by SIGTERM +++"), std::string::npos) << Excerpt(got.text);
  EXPECT_EQ(got.run.out, Say.CannotRemove("out.mod", "Input/output error"));
  EXPECT_TRUE(fs::exists(dir / "out.mod"));
}

// A batch makes each file's line of a failed removal in the room the file
// before left: a longer name after a short one is said whole, one longer by
// less than a reason's text and one by more. The outputs are there before,
// so each new file has a hidden name; the second's write is held, the run
// ended, and its removal fails.
TEST_F(Injected, SignalSaysALongerNameAfterAShorterWhole) {
  for (const size_t length : {121, 200}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    fs::remove_all(dir / "out");
    Write(dir / "a.dat", Sample(100));
    Write(dir / (name + ".dat"), Sample(3000));
    fs::create_directory(dir / "out");
    Write(dir / "out/a.mod", "the output of a run before\n");
    Write(dir / "out" / (name + ".mod"), "the output of a run before\n");
    TracedRun got;
    const bool seen = TerminateWhen(
        dir, {"write,unlinkat", "", {"write:delay_exit=3000000:when=2", "unlinkat:error=EIO"}},
        {"-t", "out", "a.dat", name + ".dat"},
        // The second input's own hidden file: a count of the entries could
        // meet the first's before its rename, and end the run between files.
        [&] { return !HiddenOf(dir / "out", name + ".mod").empty(); }, got);
    ASSERT_TRUE(seen) << "the second input's new file never showed";
    const std::regex line("\\./hdralign: cannot remove \"out/\\." + name +
                          "\\.mod\\.hdralign-[A-Za-z0-9]{6}\": Input/output error\n");
    EXPECT_TRUE(std::regex_match(got.run.out, line)) << Excerpt(got.run.out);
    EXPECT_EQ(Read(dir / "out" / (name + ".mod")), "the output of a run before\n");
  }
}

// A quiet batch looks at its inputs only before its first line, so a
// signal's line before then can't know whether standard output is one of
// them: it goes to standard error. Once the look is done, or where -v looks
// first, the line goes to standard output's file. The first input's hidden
// file (its output is there before) can't be removed once its write is held
// and the run ended.
TEST_F(Injected, SignalBeforeTheFirstLineKeepsItsLineOutOfTheInputs) {
  const std::string lost =
      "\\./hdralign: cannot remove \"out/\\.a\\.mod\\.hdralign-[A-Za-z0-9]{6}\": "
      "Input/output error\n";
  const struct {
    std::vector<std::string> args;
    std::string into, err, file;  // the file: what into must hold, a pattern
  } rows[] = {
      {{"-t", "out", "a.dat", "b.dat"}, "b.dat", lost, Sample(100)},
      {{"-t", "out", "missing.dat", "a.dat", "b.dat"},
       "log",
       "",
       "\\./hdralign: cannot open input file \"missing\\.dat\"\n" + lost},
      {{"-v", "-t", "out", "a.dat", "b.dat"}, "log", "", lost},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.args[0] + " >> " + r.into);
    fs::remove_all(dir / "out");
    fs::remove(dir / "log");
    Write(dir / "a.dat", Sample(3000));
    Write(dir / "b.dat", Sample(100));
    fs::create_directory(dir / "out");
    Write(dir / "out/a.mod", "the output of a run before\n");
    TraceOf how = {"write,unlinkat", "", {"write:delay_exit=3000000:when=1", "unlinkat:error=EIO"}};
    how.appendTo = r.into;
    TracedRun got;
    const bool seen = TerminateWhen(
        dir, how, r.args, [&] { return !HiddenOf(dir / "out", "a.mod").empty(); }, got);
    ASSERT_TRUE(seen) << "the first input's hidden file never showed";
    EXPECT_TRUE(std::regex_match(got.run.err, std::regex(r.err))) << Excerpt(got.run.err);
    EXPECT_EQ(got.run.out, "");
    if (r.into == "b.dat")
      EXPECT_EQ(Read(dir / "b.dat"), r.file);
    else
      EXPECT_TRUE(std::regex_match(Read(dir / r.into), std::regex(r.file))) << Read(dir / r.into);
    EXPECT_EQ(Read(dir / "out/a.mod"), "the output of a run before\n");
  }
}

// A signal while the new output's open is held, which signals wait for, or
// while -i's new file is being made, which is recorded by its name before:
// the run dies by the signal and leaves neither behind. Under -t a new
// output has no name until it is whole, and one that replaces an output has
// a hidden name, recorded by its own copy of the name: the batch derives
// the next input's name meanwhile. Either leaves the folder as it was.
TEST_F(Injected, SignalWhileTheOutputIsOpened) {
  TracedRun got;
  ASSERT_TRUE(TerminateWhen(
      dir, {"openat", "out.mod", {"openat:delay_exit=2000000"}}, {"in.dat", "out.mod"},
      [&] { return fs::exists(dir / "out.mod"); }, got));
  EXPECT_NE(got.text.find("+++ killed by SIGTERM +++"), std::string::npos) << Excerpt(got.text);
  EXPECT_FALSE(fs::exists(dir / "out.mod"));

  Write(dir / "b.dat", Sample(2000));
  const std::vector<std::string> batch = {"-t", "out", "in.dat", "b.dat"};
  const std::string before = "the output of a run before\n";
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "an output replaced" : "a new output");
    auto prepare = [&] {
      fs::remove_all(dir / "out");
      fs::create_directory(dir / "out");
      if (existing) Write(dir / "out/in.mod", before);
    };
    prepare();
    TracedRun dryBatch = RunTraced(dir, {"openat", "", {}}, batch);
    ASSERT_EQ(dryBatch.run.status, 0) << dryBatch.run.out;
    const size_t create =
        existing ? HiddenCreateOf(dryBatch.text, "in.mod") : UnnamedCreateOf(dryBatch.text);
    ASSERT_GT(create, 0u) << Excerpt(dryBatch.text);
    prepare();
    ASSERT_TRUE(TerminateWhen(
        dir, {"openat", "", {"openat:delay_exit=2000000:when=" + std::to_string(create)}}, batch,
        [&] {
          return existing ? !HiddenOf(dir / "out", "in.mod").empty()
                          : !UnnamedIn(dir / "out").empty();
        },
        got));
    EXPECT_NE(got.text.find("+++ killed by SIGTERM +++"), std::string::npos) << Excerpt(got.text);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), {}), existing ? 1 : 0);
    if (existing) {
      EXPECT_EQ(Read(dir / "out/in.mod"), before);
    }
  }

  TracedRun dry = RunTraced(dir, {"openat", "", {}}, {"-i", "in.dat"});
  ASSERT_EQ(dry.run.status, 0);
  size_t when = 0, n = 0;
  for (const TracedCall &c : Calls(dry.text))
    if (++n && c.line.find("hdralign-") != std::string::npos) when = n;
  ASSERT_GT(when, 0u) << Excerpt(dry.text);
  Write(dir / "in.dat", input);
  auto hidden = [&] {
    for (const auto &e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind(".in.dat.hdralign-", 0) == 0) return true;
    return false;
  };
  ASSERT_TRUE(
      TerminateWhen(dir, {"openat", "", {"openat:delay_exit=2000000:when=" + std::to_string(when)}},
                    {"-i", "in.dat"}, hidden, got));
  EXPECT_NE(got.text.find("+++ killed by SIGTERM +++"), std::string::npos) << Excerpt(got.text);
  EXPECT_FALSE(hidden());
  EXPECT_TRUE(SameBytes(Read(dir / "in.dat"), input));
}

// Two runs into one output name at once, in both orders of events: run A's
// first write of out/x.mod is held while run B writes out/x.mod whole, then
// A goes on. Once both have ended, out/x.mod is one run's whole output,
// where the name was new (B replaces the file A made) and where it was there
// before both (each replaces it whole). The two inputs differ in bytes and
// size, so that a mix shows.
TEST_F(Injected, TwoRunsIntoOneNameLeaveOneRunsWholeOutput) {
  fs::create_directories(dir / "b");
  const std::string a = Sample(5000), b = Sample(9000);
  Write(dir / "x.dat", a);
  Write(dir / "b/x.dat", b);
  auto named = [](const std::string &path) {  // "." opens a file with no name
    return path == "x.mod" || path.rfind(".x.mod.hdralign-", 0) == 0 || path == ".";
  };
  auto made = [&] {  // the file A writes to, once it is there
    for (const auto &e : fs::directory_iterator(dir / "out"))
      if (named(e.path().filename())) return true;
    return !UnnamedIn(dir / "out").empty();
  };
  const std::vector<std::string> args = {"-t", "out", "x.dat"};
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "the name there before both runs" : "a new name");
    auto fresh = [&] {
      fs::remove_all(dir / "out");
      fs::create_directory(dir / "out");
      if (existing) Write(dir / "out/x.mod", "the output of a run before\n");
    };
    fresh();
    TracedRun dry = RunTraced(dir, {"openat,write", "", {}}, args);
    ASSERT_EQ(dry.run.status, 0) << dry.run.out;
    const size_t first = WhenWriting(dry.text, named, 1);
    ASSERT_GT(first, 0u) << Excerpt(dry.text);
    fresh();
    TracedRun held;
    std::thread runA([&] {
      held = RunTraced(
          dir, {"write", "", {"write:delay_enter=1500000:when=" + std::to_string(first)}}, args);
    });
    const bool seen = Within(20000, made);
    Result runB = Exec({"./hdralign", "-t", "out", "b/x.dat"});
    runA.join();
    ASSERT_TRUE(seen) << "run A never made its file";
    EXPECT_NE(held.text.find("(DELAYED)"), std::string::npos) << Excerpt(held.text);
    EXPECT_EQ(held.run.status, 0) << held.run.out;
    EXPECT_EQ(runB.status, 0) << runB.out;
    const std::string got = Read(dir / "out/x.mod");
    EXPECT_TRUE(got == Expected(a) || got == Expected(b)) << Excerpt(got);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), {}), 1);
  }
}

// A name free at the look that another process takes while the run writes
// its file is looked at as any taken name: here a link to the input, which
// is refused as the input itself; the link and the input stay, and the file
// written with no name goes.
TEST_F(Injected, NameTakenWhileTheFileIsWrittenIsLookedAt) {
  fs::create_directory(dir / "out");
  const std::vector<std::string> args = {"-t", "out", "in.dat"};
  auto unnamed = [](const std::string &path) { return path == "."; };
  TracedRun dry = RunTraced(dir, {"openat,write", "", {}}, args);
  ASSERT_EQ(dry.run.status, 0) << dry.run.out;
  const size_t first = WhenWriting(dry.text, unnamed, 1);
  ASSERT_GT(first, 0u) << Excerpt(dry.text);
  fs::remove_all(dir / "out");
  fs::create_directory(dir / "out");
  TracedRun held;
  std::thread run([&] {
    held = RunTraced(
        dir, {"write", "", {"write:delay_enter=1500000:when=" + std::to_string(first)}}, args);
  });
  const bool seen = Within(20000, [&] { return !UnnamedIn(dir / "out").empty(); });
  if (seen) fs::create_symlink("../in.dat", dir / "out/in.mod");
  run.join();
  ASSERT_TRUE(seen) << "the run never made its file";
  EXPECT_NE(held.text.find("(DELAYED)"), std::string::npos) << Excerpt(held.text);
  EXPECT_EQ(held.run.status, 2);
  EXPECT_EQ(held.run.out, Say.IsTheInput("out/in.mod"));
  EXPECT_TRUE(fs::is_symlink(dir / "out/in.mod"));
  EXPECT_TRUE(SameBytes(Read(dir / "in.dat"), input));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), {}), 1);
}

// A small input is read whole in one read, and has ended where that read
// brings the size fstat gave at the open. One that grows or shrinks while
// its read is held gives the alignment of the bytes the read found, with no
// line: the end is taken from what the reads bring, not from the size.
TEST_F(Injected, InputThatGrowsOrShrinksDuringItsRead) {
  fs::create_directory(dir / "out");
  const std::string small = Sample(5000), more = Sample(9000).substr(5000);
  const struct {
    const char *change;
    std::string now;  // the input's bytes once changed
  } rows[] = {{"grows", small + more}, {"shrinks", small.substr(0, 3000)}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.change);
    Write(dir / "in.dat", small);
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    TracedRun held;
    std::thread run([&] {
      held = RunTraced(dir, {"read", "in.dat", {"read:delay_enter=1000000:when=1"}},
                       {"-t", "out", "in.dat"});
    });
    // The read comes after the new file's create.
    const bool seen = Within(20000, [&] { return !UnnamedIn(dir / "out").empty(); });
    if (seen) Write(dir / "in.dat", r.now);
    run.join();
    ASSERT_TRUE(seen) << "the run never made its file";
    EXPECT_NE(held.text.find("(DELAYED)"), std::string::npos) << Excerpt(held.text);
    EXPECT_EQ(held.run.status, 0) << held.run.out;
    EXPECT_EQ(held.run.out, "");
    EXPECT_TRUE(SameBytes(Read(dir / "out/in.mod"), Expected(r.now)));
  }
}

// The small inputs of a batch are read through one stream, a chunk ahead of
// the pass: an input that grew past the window before its read leaves the
// rest of its last chunk there where its output fails and the pass stops.
// Those bytes are dropped with it: the next input's output holds none.
TEST_F(Injected, BytesLeftOfAFailedInputStayOutOfTheNext) {
  fs::create_directory(dir / "out");
  const std::string small = Sample(5000), grown = Sample(1200000), b = Sample(3000);
  Write(dir / "a.dat", small);
  Write(dir / "b.dat", b);
  const std::vector<std::string> args = {"-t", "out", "a.dat", "b.dat"};
  TracedRun dry = RunTraced(dir, {"openat,read,write", "", {}}, args);
  ASSERT_EQ(dry.run.status, 0) << dry.run.out;
  const size_t read = WhenOn(
      dry.text, "read", [](const std::string &p) { return p == "a.dat"; }, 1);
  const size_t write = WhenWriting(
      dry.text, [](const std::string &p) { return p == "."; }, 1);
  ASSERT_GT(read, 0u) << Excerpt(dry.text);
  ASSERT_GT(write, 0u) << Excerpt(dry.text);
  fs::remove_all(dir / "out");
  fs::create_directory(dir / "out");
  TracedRun got;
  std::thread run([&] {
    got = RunTraced(dir,
                    {"read,write",
                     "",
                     {"read:delay_enter=1000000:when=" + std::to_string(read),
                      "write:error=ENOSPC:when=" + std::to_string(write)}},
                    args);
  });
  const bool seen = Within(20000, [&] { return !UnnamedIn(dir / "out").empty(); });
  if (seen) Write(dir / "a.dat", grown);
  run.join();
  ASSERT_TRUE(seen) << "the run never made its file";
  EXPECT_NE(got.text.find("(DELAYED)"), std::string::npos) << Excerpt(got.text);
  EXPECT_NE(got.text.find("(INJECTED)"), std::string::npos) << Excerpt(got.text);
  EXPECT_EQ(got.run.status, 3);
  EXPECT_EQ(got.run.out, Say.CannotWrite("out/a.mod", "No space left on device"));
  EXPECT_FALSE(fs::exists(dir / "out/a.mod"));
  EXPECT_TRUE(SameBytes(Read(dir / "out/b.mod"), Expected(b)));
}

// A new output is made with no name where the file system can, and linked
// in whole; where it can't (EOPNOTSUPP), the file and the rest of the batch
// take hidden names, renamed once whole; a make that failed otherwise (EIO)
// gives this file a hidden name and leaves the next its try. A kernel that
// links such a file only for a privileged process (ENOENT) links it through
// /proc; where that fails too, the input is done again under its name, and
// the rest take hidden names. Every output is whole, and nothing else is
// left.
TEST_F(Injected, NewOutputsWhereNoneCanBeMadeOrLinkedUnnamed) {
  Write(dir / "b.dat", Sample(2000));
  const std::vector<std::string> args = {"-t", "out", "in.dat", "b.dat"};
  auto fresh = [&] {
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
  };
  fresh();
  TracedRun dry = RunTraced(dir, {"openat", "", {}}, args);
  ASSERT_EQ(dry.run.status, 0) << dry.run.out;
  const std::string unnamed = "openat:when=" + std::to_string(UnnamedCreateOf(dry.text));
  const struct {
    std::string inject;
    size_t unnamedOpens, links, throughProc, renames;
  } rows[] = {
      {"", 2, 2, 0, 0},
      {unnamed + ":error=EOPNOTSUPP", 1, 0, 0, 2},
      {unnamed + ":error=EIO", 2, 1, 0, 1},
      {"linkat:error=ENOENT:when=1", 2, 3, 1, 0},
      {"linkat:error=ENOENT", 1, 2, 1, 1},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.inject);
    fresh();
    std::vector<std::string> inject;
    if (!r.inject.empty()) inject.push_back(r.inject);
    TracedRun got = RunTraced(dir, {"openat,linkat,renameat2", "", inject}, args);
    EXPECT_EQ(got.run.status, 0) << got.run.out;
    EXPECT_EQ(got.run.out, "");
    EXPECT_TRUE(SameBytes(Read(dir / "out/in.mod"), Expected(input)));
    EXPECT_TRUE(SameBytes(Read(dir / "out/b.mod"), Expected(Sample(2000))));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), {}), 2);
    EXPECT_EQ(CountCalls(got.text, "openat", "O_TMPFILE"), r.unnamedOpens) << Excerpt(got.text);
    EXPECT_EQ(CountCalls(got.text, "linkat", ""), r.links) << Excerpt(got.text);
    EXPECT_EQ(CountCalls(got.text, "linkat", "/proc/self/fd/"), r.throughProc) << Excerpt(got.text);
    EXPECT_EQ(CountCalls(got.text, "renameat2", ""), r.renames) << Excerpt(got.text);
  }
}

// The number, as When gives it, of the close of the first file made with
// no name in a dry run of args into an empty out/, which is left empty
// again; 0 where there is none.
size_t CloseOfUnnamed(const fs::path &dir, const std::vector<std::string> &args) {
  auto empty = [&] {
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
  };
  empty();
  const TracedRun dry = RunTraced(dir, {"openat,close", "", {}}, args);
  empty();
  EXPECT_EQ(dry.run.status, 0) << dry.run.out;
  long long fd = -1;
  size_t n = 0;
  for (const TracedCall &c : Calls(dry.text)) {
    if (c.name == "openat" && c.line.find("O_TMPFILE") != std::string::npos && fd < 0) fd = c.ret;
    if (c.name == "close" && ++n && fd >= 0 && c.fd == fd) return n;
  }
  return 0;
}

// A close that fails once the new output is linked fails the output: the
// name is unlinked again, and the line says why.
TEST_F(Injected, CloseFailingAfterTheLinkRemovesTheOutput) {
  const std::vector<std::string> args = {"-t", "out", "in.dat"};
  const size_t closing = CloseOfUnnamed(dir, args);
  ASSERT_GT(closing, 0u) << "no file with no name was closed";
  TracedRun got =
      RunTraced(dir, {"close", "", {"close:error=EIO:when=" + std::to_string(closing)}}, args);
  EXPECT_NE(got.text.find("(INJECTED)"), std::string::npos) << Excerpt(got.text);
  EXPECT_EQ(got.run.status, 3);
  EXPECT_EQ(got.run.out, Say.CannotWrite("out/in.mod", "Input/output error"));
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

// A linked output whose directory then fails to sync stays, its -v line
// held no more: a signal while its close is held, after the failed sync,
// finds the file under its name and says nothing of it.
TEST_F(Injected, SignalAfterAFailedSyncOfTheNameSaysNoDoneLine) {
  const std::vector<std::string> args = {"-v", "--sync", "-t", "out", "in.dat"};
  const size_t closing = CloseOfUnnamed(dir, args);
  ASSERT_GT(closing, 0u) << "no file with no name was closed";
  const uintmax_t whole = Expected(input).size();
  TracedRun got;
  ASSERT_TRUE(TerminateWhen(
      dir,
      {"fsync,close",
       "",
       {"fsync:error=EIO:when=2", "close:delay_exit=2000000:when=" + std::to_string(closing)}},
      args,
      [&] {
        std::error_code ec;
        if (fs::file_size(dir / "out/in.mod", ec) != whole) return false;
        std::this_thread::sleep_for(
            std::chrono::milliseconds(500));  // past the sync, held in the close
        return true;
      },
      got));
  EXPECT_NE(got.text.find("(DELAYED)"), std::string::npos) << Excerpt(got.text);
  EXPECT_NE(got.text.find("(INJECTED)"), std::string::npos) << Excerpt(got.text);
  EXPECT_NE(got.text.find("+++ killed by SIGTERM +++"), std::string::npos) << Excerpt(got.text);
  EXPECT_EQ(got.run.out, "") << Excerpt(got.text);
  EXPECT_TRUE(SameBytes(Read(dir / "out/in.mod"), Expected(input)));
}

// --sync makes a new -t output's name durable: the file's fsync before the
// link, the directory's after it; an output replaced is synced, renamed
// over the old one, and its directory synced.
TEST_F(Injected, SyncedNameOfABatchOutput) {
  const std::vector<std::string> args = {"--sync", "-t", "out", "in.dat"};
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "an output replaced" : "a new output");
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    if (existing) Write(dir / "out/in.mod", "the output of a run before\n");
    TracedRun got = RunTraced(dir, {"openat,fsync,linkat,renameat,renameat2", "", {}}, args);
    ASSERT_EQ(got.run.status, 0) << got.run.out;
    EXPECT_TRUE(SameBytes(Read(dir / "out/in.mod"), Expected(input)));
    long long file = -1, folder = -1;
    std::string order;  // o for the output's fsync, d for the folder's, l a link, r a rename
    for (const TracedCall &c : Calls(got.text)) {
      if (Creates(c)) file = c.ret;
      if (c.name == "openat" && c.path == "." && c.line.find("O_DIRECTORY") != std::string::npos &&
          c.line.find("O_TMPFILE") == std::string::npos)
        folder = c.ret;
      if (c.name == "fsync") order += c.fd == file ? 'o' : c.fd == folder ? 'd' : '?';
      if (c.name == "linkat" && c.ret == 0) order += 'l';
      if (c.name.rfind("renameat", 0) == 0 && c.ret == 0) order += 'r';
    }
    EXPECT_EQ(order, existing ? "ord" : "old") << Excerpt(got.text);
  }
}

// A signal while a new output's link is held, once another process has put
// a file under the name: that file is left, and nothing of the run.
TEST_F(Injected, SignalBeforeTheLinkLeavesAnotherProcesssFile) {
  fs::create_directory(dir / "out");
  const std::string other = "another process's file\n";
  const uintmax_t whole = Expected(input).size();
  TracedRun got;
  ASSERT_TRUE(TerminateWhen(
      dir, {"linkat", "", {"linkat:delay_enter=2000000:when=1"}}, {"-t", "out", "in.dat"},
      [&] {
        for (const std::string &fd : UnnamedIn(dir / "out")) {
          std::error_code ec;
          if (fs::file_size(fd, ec) != whole) continue;
          Write(dir / "out/in.mod", other);
          return true;
        }
        return false;
      },
      got));
  EXPECT_NE(got.text.find("+++ killed by SIGTERM +++"), std::string::npos) << Excerpt(got.text);
  EXPECT_EQ(got.run.out, "");
  EXPECT_EQ(Read(dir / "out/in.mod"), other);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), {}), 1);
}

// With -n a name that another process makes while the run waits to create
// it is never replaced: the create is held, the other file made meanwhile,
// and the run says the output exists.
TEST_F(Injected, NoClobberNeverReplacesANameMadeMeanwhile) {
  fs::create_directory(dir / "out");
  const std::vector<std::string> args = {"-n", "-t", "out", "in.dat"};
  TracedRun dry = RunTraced(dir, {"openat", "", {}}, args);
  ASSERT_EQ(dry.run.status, 0) << dry.run.out;
  const size_t create = CreateOf(dry.text, "in.mod");
  ASSERT_GT(create, 0u) << Excerpt(dry.text);
  fs::remove(dir / "out/in.mod");
  const std::string other = "another process's file\n";
  std::thread maker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Write(dir / "out/in.mod", other);
  });
  TracedRun got = RunTraced(
      dir, {"openat", "", {"openat:delay_enter=1500000:when=" + std::to_string(create)}}, args);
  maker.join();
  EXPECT_NE(got.text.find("(DELAYED)"), std::string::npos) << Excerpt(got.text);
  EXPECT_EQ(got.run.status, 2);
  EXPECT_EQ(got.run.out, Say.Exists("out/in.mod"));
  EXPECT_EQ(Read(dir / "out/in.mod"), other);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), {}), 1);
}

// A signal while an existing output's replacement is written leaves the old
// output whole and removes the new file.
TEST_F(Injected, SignalWhileAnOutputIsReplaced) {
  fs::create_directory(dir / "out");
  const std::string before = "the output of a run before\n";
  Write(dir / "out/in.mod", before);
  const std::vector<std::string> args = {"-t", "out", "in.dat"};
  TracedRun dry = RunTraced(dir, {"openat,write", "", {}}, args);
  ASSERT_EQ(dry.run.status, 0) << dry.run.out;
  const size_t second = WhenWriting(
      dry.text, [](const std::string &path) { return path.rfind(".in.mod.hdralign-", 0) == 0; }, 2);
  ASSERT_GT(second, 0u) << Excerpt(dry.text);
  Write(dir / "out/in.mod", before);
  TracedRun got;
  ASSERT_TRUE(TerminateWhen(
      dir, {"write", "", {"write:delay_exit=2000000:when=" + std::to_string(second)}}, args,
      [&] { return std::distance(fs::directory_iterator(dir / "out"), {}) == 2; }, got));
  EXPECT_NE(got.text.find("+++ killed by SIGTERM +++"), std::string::npos) << Excerpt(got.text);
  EXPECT_EQ(Read(dir / "out/in.mod"), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), {}), 1);
}

// A signal just after a file is done, before its -v line is printed: the
// file stays done and its line is written, then the run dies by the signal.
// Held: the close of a single run's new output, which signals wait for; the
// link that gives a new -t output its name; and -i's exchange of names,
// after which the signal's handler unlinks the old file itself.
TEST_F(Injected, LateSignalKeepsTheFileAndItsLine) {
  fs::create_directory(dir / "out");
  const std::string aligned = Expected(input);
  const uint64_t headers = HeadersIn(input), spaces = aligned.size() - input.size();
  const std::string toldInPlace =
      "in.dat: " + std::to_string(headers) + " headers, " + std::to_string(spaces) + " spaces\n";
  auto whole = [&](const fs::path &p) {
    std::error_code ec;
    return fs::file_size(p, ec) == aligned.size();
  };
  const struct {
    std::vector<std::string> args;
    TraceOf held;
    const char *out;
  } rows[] = {
      {{"-v", "in.dat", "out/in.mod"},
       {"close", "out/in.mod", {"close:delay_exit=2000000:when=1"}},
       "out/in.mod"},
      {{"-v", "-t", "out", "in.dat"},
       {"linkat", "", {"linkat:delay_exit=2000000:when=1"}},
       "out/in.mod"},
  };
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    TracedRun got;
    for (const auto &r : rows) {
      SCOPED_TRACE(r.args[1]);
      fs::remove(dir / r.out);
      ASSERT_TRUE(TerminateWhen(
          dir, r.held, r.args, [&] { return whole(dir / r.out); }, got, sig));
      EXPECT_NE(got.text.find(std::string("+++ killed by SIG") + sigabbrev_np(sig)),
                std::string::npos)
          << Excerpt(got.text);
      EXPECT_TRUE(SameBytes(Read(dir / r.out), aligned));
      EXPECT_EQ(got.run.out, Says::Told("in.dat", r.out, headers, spaces));
      EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), {}), 1);
    }

    Write(dir / "in.dat", input);
    ASSERT_TRUE(TerminateWhen(
        dir, {"renameat2", "", {"renameat2:delay_exit=2000000:when=1"}}, {"-v", "-i", "in.dat"},
        [&] { return whole(dir / "in.dat"); }, got, sig));
    EXPECT_NE(got.text.find(std::string("+++ killed by SIG") + sigabbrev_np(sig)),
              std::string::npos)
        << Excerpt(got.text);
    EXPECT_TRUE(SameBytes(Read(dir / "in.dat"), aligned));
    EXPECT_EQ(got.run.out, toldInPlace);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 4);  // in.dat, out, hdralign, trace
    Write(dir / "in.dat", input);
  }
}

// A signal right after -i's exchange of names, where the file that came out
// of the name is not the one that was read: another file renamed over the
// name, or the input written meanwhile. The handler puts that file back
// under its name and removes the new file, as the run would, and no line is
// said. The exchange is held before it runs, while the test changes the name,
// and after, while the signal comes.
TEST_F(Injected, SignalAfterTheExchangePutsBackWhatCameOut) {
  const std::string other = Sample(1700), record = "headerid appended by another writer }";
  const size_t whole = Expected(input).size();
  const struct {
    const char *what;
    std::function<void()> act;
    std::string left;
  } rows[] = {
      {"another file renamed over the name",
       [&] {
         Write(dir / "other.tmp", other);
         fs::rename(dir / "other.tmp", dir / "in.dat");
       },
       other},
      {"the input appended to",
       [&] { std::ofstream(dir / "in.dat", std::ios::binary | std::ios::app) << record; },
       input + record},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    Write(dir / "in.dat", input);
    bool acted = false;
    auto size = [&](const fs::path &p) {
      std::error_code ec;
      const uintmax_t n = fs::file_size(p, ec);
      return ec ? 0 : n;
    };
    TracedRun got;
    ASSERT_TRUE(TerminateWhen(
        dir, {"renameat2", "", {"renameat2:delay_enter=1000000:delay_exit=2000000:when=1"}},
        {"-i", "in.dat"},
        [&] {
          const std::string h = HiddenOf(dir, "in.dat");
          if (!acted && !h.empty() && size(dir / h) == whole) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            r.act();
            acted = true;
          }
          return acted && size(dir / "in.dat") == whole;  // exchanged
        },
        got));
    EXPECT_NE(got.text.find("+++ killed by SIGTERM +++"), std::string::npos) << Excerpt(got.text);
    EXPECT_EQ(got.run.out, "");
    EXPECT_TRUE(SameBytes(Read(dir / "in.dat"), r.left));
    EXPECT_EQ(HiddenOf(dir, "in.dat"), "");
  }
}

// Each line is out as soon as it is due: a signal that ends a batch finds the
// lines of the files already handled on standard output, here a pipe, and
// nothing of the file at hand.
TEST_F(Injected, SignalFindsTheLinesOfTheFilesHandled) {
  fs::create_directory(dir / "out");
  Write(dir / "a.dat", Sample(3000));
  TracedRun got;
  ASSERT_TRUE(TerminateWhen(
      dir, {"read", "in.dat", {"read:delay_exit=3000000:when=2"}},
      {"-v", "-t", "out", "a.dat", "missing.dat", "in.dat"},
      [&] { return fs::exists(dir / "out/a.mod") && !UnnamedIn(dir / "out").empty(); }, got));
  EXPECT_NE(got.text.find("+++ killed by SIGTERM +++"), std::string::npos) << Excerpt(got.text);
  const std::string a = Sample(3000);
  EXPECT_EQ(got.run.out,
            Says::Told("a.dat", "out/a.mod", HeadersIn(a), Expected(a).size() - a.size()) +
                Say.CannotOpen("missing.dat"));
  EXPECT_TRUE(SameBytes(Read(dir / "out/a.mod"), Expected(a)));
  EXPECT_FALSE(fs::exists(dir / "out/in.mod"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "out"), {}), 1);
}

// The front end looks at both files before opening either; another process
// may put the input under the output's name between that look and the open.
// The check made on the open file refuses it, before anything is truncated.
// The test holds the output's open for a second, which is what the test takes
// (and so more than the quick tests' 0.3 s): once the input shows among the
// program's descriptors, the look is over and the open waits, and the test
// links the input in place of out.mod meanwhile.
TEST_F(Injected, OutputTurnedIntoTheInputBeforeItsOpen) {
  if (access("/proc/self/task", R_OK) != 0 ||
      access(("/proc/self/task/" + std::to_string(getpid()) + "/children").c_str(), R_OK) != 0)
    GTEST_SKIP() << "/proc/PID/task/TID/children is missing: the run's pid can't be found";
  Write(dir / "out.mod", "the output of a run before\n");
  const fs::path in = fs::canonical(dir / "in.dat");
  std::atomic<bool> ended{false};
  Traced got;
  std::thread run([&] {
    got = Trace("openat", "out.mod", "delay_enter=1s");
    ended = true;
  });
  bool seen = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!seen && !ended && std::chrono::steady_clock::now() < deadline) {
    for (pid_t tracer : Children("/proc/self"))
      for (pid_t traced : Children("/proc/" + std::to_string(tracer)))
        seen = seen || HasOpen(traced, in);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (seen) {
    EXPECT_EQ(link((dir / "in.dat").c_str(), (dir / "out.tmp").c_str()), 0);
    EXPECT_EQ(rename((dir / "out.tmp").c_str(), (dir / "out.mod").c_str()), 0);
  }
  run.join();
  ASSERT_TRUE(seen) << "the input never showed among the run's descriptors";
  EXPECT_EQ(CountCalls(got.text, "openat", "(DELAYED)"), 1u) << Excerpt(got.text);
  EXPECT_EQ(got.run.status, 2);
  EXPECT_EQ(got.run.out, "./hdralign: output file \"out.mod\" is the input file\n");
  EXPECT_EQ(got.run.err, "");
  EXPECT_TRUE(SameBytes(Read(dir / "in.dat"), input));
}

using ShortWrites = TempFolder;

// A write may take less than asked: the direct writes go on from where it
// stopped, on the output file the front end opened and on standard output
// when that is a file. The shim cuts each write(2) to 64 KiB and counts the
// writes it cut; the stream's own writes don't reach it.
TEST_F(ShortWrites, DirectWritesGoOnWhereTheyStopped) {
  const std::string input = WithRuns(LongRuns), expected = Expected(input);
  Write(dir / "in.dat", input);
  fs::create_symlink(HDRALIGN_BIN, dir / "hdralign");
  // An ASan build's runtime would refuse to come after the shim.
  const char *asan = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions =
      "ASAN_OPTIONS=" + (asan && *asan ? asan + std::string(":") : std::string()) +
      "verify_asan_link_order=0";
  const std::string log = (dir / "cut").string();
  const struct {
    const char *args, *redirect;  // redirect: the shell's, for standard input or output
  } rows[] = {
      {"in.dat out.mod", ""},
      {"in.dat -", ">out.mod"},
      {"- out.mod", "<in.dat"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string("./hdralign ") + r.args + " " + r.redirect);
    fs::remove(dir / "out.mod");
    fs::remove(log);
    // env starts the program with the shim, so the shell runs without it.
    Result got = Exec(
        {"sh", "-c", std::string("exec env \"$@\" ./hdralign ") + r.args + " " + r.redirect, "sh",
         "LD_PRELOAD=" HDRALIGN_SHORT_WRITE_SHIM, "HDRALIGN_SHIM_LOG=" + log, asanOptions},
        "/bin/sh");
    EXPECT_EQ(got.status, 0) << Excerpt(got.out) << Excerpt(got.err);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    EXPECT_TRUE(SameBytes(Read(dir / "out.mod"), expected));
    ASSERT_TRUE(fs::exists(log)) << "the shim was not loaded";
    EXPECT_GT(std::stoul(Read(log)), 0u) << "no write of the program's was cut";
  }
}

using OutOfMemory = TempFolder;

// Every allocation of a run made to fail in turn, by a preloaded shim that
// fails the Nth (N from 1 to the count of a dry run): the run ends with its
// status and nothing else, or says "out of memory" once, status 3, with no
// partial output or new file left; a batch goes on with its other files, and
// the inputs stay whole. A sanitizer's allocator can't come after the shim.
TEST_F(OutOfMemory, EveryAllocationThatFailsIsSaid) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the shim can't replace a sanitizer's allocator";
#endif
  fs::create_symlink(HDRALIGN_BIN, dir / "hdralign");
  const std::string a = Sample(3000), b = Sample(2000);
  const std::string log = (dir / "count").string();
  const Says say("./hdralign");
  const std::string old = "the output of a run before\n";
  const struct {
    const char *script;
    std::vector<std::pair<const char *, std::string>> done;  // where the run succeeds
    bool existing = false;  // out/a.mod and out/b.mod hold old before the run
  } rows[] = {
      {"./hdralign a.dat a.mod", {{"a.mod", Expected(a)}}},
      {"./hdralign - a.mod < a.dat", {{"a.mod", Expected(a)}}},
      {"./hdralign a.dat - > a.mod", {{"a.mod", Expected(a)}}},
      {"./hdralign -v -t out a.dat b.dat",
       {{"out/a.mod", Expected(a)}, {"out/b.mod", Expected(b)}}},
      {"./hdralign -t out a.dat b.dat", {{"out/a.mod", Expected(a)}, {"out/b.mod", Expected(b)}}},
      {"./hdralign -t out a.dat b.dat",
       {{"out/a.mod", Expected(a)}, {"out/b.mod", Expected(b)}},
       true},
      {"./hdralign -v -i a.dat b.dat", {{"a.dat", Expected(a)}, {"b.dat", Expected(b)}}},
      {"./hdralign --check a.dat b.dat", {}},
  };
  for (const auto &r : rows) {
    auto fresh = [&] {
      fs::remove_all(dir / "out");
      fs::create_directory(dir / "out");
      fs::remove(dir / "a.mod");
      Write(dir / "a.dat", a);
      Write(dir / "b.dat", b);
      if (r.existing) {
        Write(dir / "out/a.mod", old);
        Write(dir / "out/b.mod", old);
      }
    };
    auto run = [&](unsigned long fail) {
      fresh();
      return Exec({"sh", "-c", std::string("exec env \"$@\" ") + r.script, "sh",
                   "LD_PRELOAD=" HDRALIGN_FAILING_MALLOC_SHIM, "HDRALIGN_SHIM_LOG=" + log,
                   "HDRALIGN_FAIL_ALLOC=" + std::to_string(fail)},
                  "/bin/sh");
    };
    const Result dry = run(0);
    const int clean = dry.status;
    ASSERT_TRUE(clean == 0 || clean == 4) << r.script << Excerpt(dry.out);
    ASSERT_TRUE(fs::exists(log)) << "the shim was not loaded";
    const unsigned long count = std::stoul(Read(log));
    ASSERT_GT(count, 0u) << r.script;
    for (unsigned long n = 1; n <= count; n++) {
      SCOPED_TRACE(std::string(r.script) + ", allocation " + std::to_string(n) + " of " +
                   std::to_string(count) + " failing");
      const Result got = run(n);
      // Every line is the one out-of-memory line, or a line the run without
      // a failure says too.
      const std::string lines = got.out + got.err;
      size_t said = 0, others = 0;
      std::stringstream split(lines);
      for (std::string l; std::getline(split, l);) {
        if (l + "\n" == say.OutOfMemory())
          said++;
        else
          others += (dry.out + dry.err).find(l + "\n") == std::string::npos;
      }
      EXPECT_EQ(said, got.status == 3 ? 1u : 0u) << Excerpt(lines);
      EXPECT_EQ(others, 0u) << Excerpt(lines);
      if (got.status != 3) {
        EXPECT_EQ(got.status, clean) << Excerpt(lines);
      }
      for (const auto &[file, bytes] : r.done) {
        const std::string now = Read(dir / file);
        if (got.status != 3) {
          EXPECT_TRUE(SameBytes(now, bytes)) << file;
        } else {
          EXPECT_TRUE(now.empty() || now == bytes || now == a || now == b ||
                      (r.existing && now == old))
              << file;
        }
      }
      for (const fs::path &folder : {dir, dir / "out"})
        for (const auto &e : fs::directory_iterator(folder))
          EXPECT_EQ(e.path().filename().string().find(".hdralign-"), std::string::npos);
    }
  }
}

using OddFile = TempFolder;

// A read that fails outranks a file that could not be opened, in either
// order, and every file is still checked. Reading /proc/self/mem at offset 0
// fails with EIO: nothing is mapped there.
TEST_F(OddFile, CheckReadFailureOutranksAMissingFile) {
  fs::create_symlink(HDRALIGN_BIN, dir / "hdralign");
  Write(dir / "frames.dat", "headerid }");
  const std::string missing = "./hdralign: cannot open input file \"missing.dat\"\n",
                    failed =
                        "./hdralign: cannot read input file \"/proc/self/mem\": "
                        "Input/output error\n",
                    unaligned = "./hdralign: frames.dat: header at offset 0 is not aligned\n";
  const struct {
    std::vector<std::string> files;
    std::string lines;
  } rows[] = {
      {{"missing.dat", "/proc/self/mem"}, missing + failed},
      {{"/proc/self/mem", "missing.dat"}, failed + missing},
      {{"frames.dat", "missing.dat", "/proc/self/mem"}, unaligned + missing + failed},
  };
  for (const auto &r : rows) {
    std::vector<std::string> args = {"./hdralign", "--check"};
    args.insert(args.end(), r.files.begin(), r.files.end());
    SCOPED_TRACE(r.lines);
    Result got = Exec(args);
    EXPECT_EQ(got.status, 3);
    EXPECT_EQ(got.out, r.lines);
    EXPECT_EQ(got.err, "");
  }
}

// A FIFO hands the input over in pieces of whatever size the writer and the
// pipe make; the output is the same as from a regular file.
TEST_F(OddFile, InputFromFifo) {
  const std::string input = Sample(3 << 20);
  const fs::path fifo = dir / "in.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    // Should the program never open the FIFO, the test opens it below to free
    // this open; the writes then fail with EPIPE, SIGPIPE being blocked here.
    BlockPipeSignal();
    int fd = open(fifo.c_str(), O_WRONLY);
    for (size_t at = 0, n = 1; fd >= 0 && at < input.size(); at += n, n = n * 7 % 65521 + 1) {
      n = std::min(n, input.size() - at);
      if (write(fd, input.data() + at, n) != static_cast<ssize_t>(n)) break;
    }
    if (fd >= 0) close(fd);
  });
  Result got = Exec({"hdralign", "in.fifo", "out.mod"});
  int unblock = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (unblock >= 0) close(unblock);
  writer.join();
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(SameBytes(Read(dir / "out.mod"), Expected(input)));
}

// Under -t a read that fails ends only its own input: that output is removed,
// the other inputs are done, and the status tells of the failure.
TEST_F(Injected, ReadFailureInTheThirdOfFiveInputs) {
  fs::create_directory(dir / "out");
  std::vector<std::string> args = {"-t", "out"};
  std::string inputs[5];
  for (size_t n = 0; n < 5; n++) {
    inputs[n] = n == 2 ? input : Sample(4000 + 900 * n);
    const std::string name = std::string(1, static_cast<char>('a' + n)) + ".dat";
    Write(dir / name, inputs[n]);
    args.push_back(name);
  }
  Traced dry = Trace("read", "c.dat", "", args);
  ASSERT_EQ(dry.run.status, 0) << dry.run.out;
  ASSERT_GE(dry.calls, 3u);
  fs::remove_all(dir / "out");
  fs::create_directory(dir / "out");
  Traced got = Trace("read", "c.dat", "error=EIO:when=2", args);
  EXPECT_EQ(got.injected, 1u);
  EXPECT_EQ(got.run.status, 3);
  EXPECT_EQ(got.run.out, "./hdralign: cannot read input file \"c.dat\": Input/output error\n");
  EXPECT_EQ(got.run.err, "");
  std::vector<std::string> left;
  for (const auto &e : fs::directory_iterator(dir / "out")) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a.mod", "b.mod", "d.mod", "e.mod"}));
  for (size_t n : {0, 1, 3, 4}) {
    const std::string out = std::string(1, static_cast<char>('a' + n)) + ".mod";
    EXPECT_TRUE(SameBytes(Read(dir / "out" / out), Expected(inputs[n]))) << out;
  }
}

}  // namespace
