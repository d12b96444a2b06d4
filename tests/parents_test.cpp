// --parents: a tree of inputs into a tree of outputs below -t's directory,
// its directories made, never followed through a link, and removed where
// the run made them and left them empty.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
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

// Every path below a folder, a directory's ending in '/', and the bytes of
// each file.
std::map<std::string, std::string> TreeOf(const fs::path &top) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto e = fs::recursive_directory_iterator(top, ec); e != fs::end(e); e.increment(ec)) {
    const std::string name = e->path().lexically_relative(top).string();
    if (e->is_symlink())
      tree[name] = "-> " + fs::read_symlink(e->path()).string();
    else if (e->is_directory())
      tree[name + "/"] = "";
    else
      tree[name] = Read(e->path());
  }
  return tree;
}

class Parents : public TempFolder {
 protected:
  // Three levels, the same base names in every leaf.
  void Fresh() {
    for (const auto &e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    int size = 700;
    for (const char *leaf : {"runs/a/x", "runs/a/y", "runs/b/x"})
      for (const char *base : {"img_0001.dat", "img_0002.dat"}) {
        fs::create_directories(dir / leaf);
        Write(dir / leaf / base, Sample(size += 150));
      }
    fs::create_directory(dir / "out");
    fs::create_directory(dir / "elsewhere");
    const char *jobs = std::getenv("HDRALIGN_TEST_JOBS");
    fs::create_symlink(jobs && *jobs ? HDRALIGN_JOBS_WRAPPER : HDRALIGN_BIN, dir / "hdralign");
  }

  std::string Aligned(const std::string &in) { return Expected(Read(dir / in)); }

  std::string Told(const std::string &in, const std::string &out) {
    const std::string bytes = Read(dir / in);
    return Says::Told(in, out, HeadersIn(bytes), Expected(bytes).size() - bytes.size());
  }

  Result Shell(const std::string &script) { return Exec({"sh", "-c", script}, "/bin/sh"); }
};

// Each row from the same tree: the run's status and lines, and what the
// whole folder holds after it beside the inputs, which stay as they were:
// no file is written outside out/ but where a link out there leads.
TEST_F(Parents, TreeOfOutputs) {
  Fresh();
  const std::string abs = fs::path(dir).relative_path().string();  // the folder, no leading slash
  const std::string ax1 = "runs/a/x/img_0001.dat", bx1 = "runs/b/x/img_0001.dat",
                    ay2 = "runs/a/y/img_0002.dat";
  const std::map<std::string, std::string> inputs = [&] {
    auto t = TreeOf(dir);
    t.erase("out/");
    t.erase("hdralign");
    return t;
  }();
  const std::string oax = "out/runs/a/x/img_0001.mod", obx = "out/runs/b/x/img_0001.mod";
  const std::map<std::string, std::string> chainA = {
      {"out/runs/", ""}, {"out/runs/a/", ""}, {"out/runs/a/x/", ""}};
  const std::map<std::string, std::string> chainB = {{"out/runs/b/", ""}, {"out/runs/b/x/", ""}};
  auto with = [](std::map<std::string, std::string> a,
                 const std::map<std::string, std::string> &b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  struct Row {
    std::string script;
    int status;
    std::string out;
    std::map<std::string, std::string> made;  // beside the inputs, out/ and elsewhere/
    std::string err = "";
  };
  const Row rows[] = {
      // One spelling of each input's directories, whatever its own.
      {"./hdralign -v --parents -t out " + ax1 + " ./runs//b/./x/img_0001.dat", 0,
       Told(ax1, oax) + Told(bx1, obx).replace(0, bx1.size(), "./runs//b/./x/img_0001.dat"),
       with(with(chainA, chainB), {{oax, Aligned(ax1)}, {obx, Aligned(bx1)}})},
      {"./hdralign --parents -t out/ \"$PWD\"/" + ax1, 0, "",
       [&] {
         std::map<std::string, std::string> m;
         std::string at = "out/";
         for (const auto &part : fs::path(abs + "/runs/a/x")) m[at += part.string() + "/"] = "";
         m[at + "img_0001.mod"] = Aligned(ax1);
         return m;
       }()},
      // The target may be a link, as under -t.
      {"ln -s out link && ./hdralign -v --parents -t link " + ax1, 0,
       Told(ax1, "link/runs/a/x/img_0001.mod"),
       with(chainA, {{oax, Aligned(ax1)}, {"link", "-> out"}})},
      // A ".." would lead out of the target: refused unopened, the rest done.
      {"./hdralign --parents -t out runs/a/../b/x/img_0001.dat ../x.dat " + ax1, 2,
       Say.DotDot("runs/a/../b/x/img_0001.dat") + Say.DotDot("../x.dat"),
       with(chainA, {{oax, Aligned(ax1)}})},
      // Two spellings of one input give one output, written once.
      {"./hdralign --parents -t out " + ax1 + " runs//a/x/./img_0001.dat", 2,
       Say.AlsoOutput(oax, ax1), with(chainA, {{oax, Aligned(ax1)}})},
      // A link or a file where a directory should be: nothing through it.
      {"mkdir out/runs elsewhere/x && ln -s ../../elsewhere out/runs/a && "
       "ln -s nowhere out/runs/b && ./hdralign --parents -t out " +
           ax1 + " " + bx1 + " runs/a/y/img_0002.dat",
       2,
       Say.NotADirectory("out/runs/a") + Say.NotADirectory("out/runs/b") +
           Say.NotADirectory("out/runs/a"),
       {{"out/runs/", ""},
        {"out/runs/a", "-> ../../elsewhere"},
        {"out/runs/b", "-> nowhere"},
        {"elsewhere/x/", ""}}},
      {"mkdir -p out/runs/a && echo x > out/runs/a/y && ./hdralign --parents -t out " + ay2 + " " +
           ax1,
       2, Say.NotADirectory("out/runs/a/y"),
       with(chainA, {{"out/runs/a/y", "x\n"}, {oax, Aligned(ax1)}})},
      // An output's path that is another output's directory.
      {"mkdir -p runs/a/x/img_0001.mod && cp " + ay2 + " runs/a/x/img_0001.mod/z.dat && " +
           "./hdralign --parents -t out " + ax1 + " runs/a/x/img_0001.mod/z.dat",
       2, Say.NotADirectory(oax),
       with(chainA, {{oax, Aligned(ax1)},
                     {"runs/a/x/img_0001.mod/", ""},
                     {"runs/a/x/img_0001.mod/z.dat", Read(dir / ay2)}})},
      // The output's own name: a link there is followed, relative to its
      // directory; an existing output is replaced whole.
      {"mkdir -p out/runs/a/x && ln -s ../../../../elsewhere/t.mod " + oax +
           " && ./hdralign --parents -t out " + ax1,
       0, "",
       with(chainA, {{oax, "-> ../../../../elsewhere/t.mod"}, {"elsewhere/t.mod", Aligned(ax1)}})},
      // Two output names hard-linked to one file each get a file; an output
      // name that is a hard link of an input of the run is refused.
      {"mkdir -p out/runs/a/x out/runs/b/x && echo old > " + oax + " && ln " + oax + " " + obx +
           " && ./hdralign --parents -t out " + ax1 + " " + bx1,
       0, "", with(with(chainA, chainB), {{oax, Aligned(ax1)}, {obx, Aligned(bx1)}})},
      {"mkdir -p out/runs/a/x && ln " + bx1 + " " + oax + " && ./hdralign --parents -t out " + ax1 +
           " " + bx1,
       2, Say.InputOfTheRun(oax),
       with(with(chainA, chainB), {{oax, Read(dir / bx1)}, {obx, Aligned(bx1)}})},
      // The lines keep out of an output that is standard output.
      {"mkdir -p out/runs/a/x && echo old > " + oax + " && ./hdralign --parents -t out " + ax1 +
           " missing.dat >> " + oax,
       2, "", with(chainA, {{oax, Aligned(ax1)}}), Say.CannotOpen("missing.dat")},
      // Also where a link on the output's way leads to standard output's file.
      {"mkdir out/runs elsewhere/x && ln -s ../../elsewhere out/runs/a && echo old > "
       "elsewhere/x/img_0001.mod && ./hdralign --parents -t out " +
           ax1 + " >> elsewhere/x/img_0001.mod",
       2,
       "",
       {{"out/runs/", ""},
        {"out/runs/a", "-> ../../elsewhere"},
        {"elsewhere/x/", ""},
        {"elsewhere/x/img_0001.mod", "old\n"}},
       Say.NotADirectory("out/runs/a")},
      // An existing directory keeps its mode; a new one gets the umask's.
      {"mkdir -m 700 out/runs && umask 027 && ./hdralign --parents -t out " + ax1 +
           " && stat -c '%n %a' out/runs out/runs/a out/runs/a/x",
       0, "out/runs 700\nout/runs/a 750\nout/runs/a/x 750\n", with(chainA, {{oax, Aligned(ax1)}})},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.script);
    Fresh();
    const Result got = Shell(r.script);
    EXPECT_EQ(got.status, r.status);
    EXPECT_EQ(got.out, r.out);
    EXPECT_EQ(got.err, r.err);
    auto want = with(inputs, r.made);
    want["out/"] = "";
    auto tree = TreeOf(dir);
    tree.erase("hdralign");
    for (const auto &[name, bytes] : want) {
      ASSERT_TRUE(tree.count(name)) << "missing " << name;
      EXPECT_TRUE(SameBytes(tree[name], bytes)) << name;
    }
    for (const auto &[name, bytes] : tree) EXPECT_TRUE(want.count(name)) << "stray " << name;
  }
}

// A directory the run made holds nothing once its inputs failed: it is
// removed at the end, a chain of them deepest first, and a directory that
// was there before stays, though it is empty.
TEST_F(Parents, MadeDirectoriesLeftEmptyAreRemoved) {
  Fresh();
  std::string big;
  while (big.size() < 300000) big += Read(dir / "runs/a/x/img_0001.dat");
  fs::create_directories(dir / "deep/er/still");
  Write(dir / "deep/er/still/big.dat", big);
  Write(dir / "runs/a/y/big.dat", big);
  fs::create_directories(dir / "out/runs/a/y");
  const Result got = Shell(
      "ulimit -f 200 && ./hdralign --parents -t out deep/er/still/big.dat missing/m.dat "
      "runs/a/y/big.dat runs/b/x/img_0001.dat");
  EXPECT_EQ(got.status, 3);
  EXPECT_EQ(got.out, Say.CannotWrite("out/deep/er/still/big.mod", "File too large") +
                         Say.CannotOpen("missing/m.dat") +
                         Say.CannotWrite("out/runs/a/y/big.mod", "File too large"));
  auto tree = TreeOf(dir / "out");
  EXPECT_EQ(tree, (std::map<std::string, std::string>{
                      {"runs/", ""},
                      {"runs/a/", ""},
                      {"runs/a/y/", ""},
                      {"runs/b/", ""},
                      {"runs/b/x/", ""},
                      {"runs/b/x/img_0001.mod", Expected(Read(dir / "runs/b/x/img_0001.dat"))}}));
}

// Few descriptors, many directories: 10,000 inputs in 1,000 directories
// three levels deep, and 10 inputs 60 levels deep.
TEST_F(Parents, ManyDirectoriesWithFewDescriptors) {
  Fresh();
  std::string list, deep = "d";
  std::vector<std::string> names;
  for (int k = 0; k < 60; k++) deep += "/l" + std::to_string(k);
  for (int d = 0; d < 1000; d++) {
    const std::string folder =
        "t/" + std::to_string(d % 10) + "/" + std::to_string(d / 10 % 10) + "/" + std::to_string(d);
    fs::create_directories(dir / folder);
    for (int f = 0; f < 10; f++) names.push_back(folder + "/f" + std::to_string(f) + ".dat");
  }
  fs::create_directories(dir / deep);
  for (int f = 0; f < 10; f++) names.push_back(deep + "/g" + std::to_string(f) + ".dat");
  for (size_t n = 0; n < names.size(); n++) {
    Write(dir / names[n], Sample(200 + n % 300));
    list += names[n] + '\0';
  }
  Write(dir / "all.lst", list);
  const Result got = Shell("ulimit -n 32 && ./hdralign --parents -t out --files0-from=all.lst");
  EXPECT_EQ(got.status, 0) << got.out.substr(0, 300);
  EXPECT_EQ(got.out, "");
  for (const std::string &name : names) {
    const fs::path out =
        dir / "out" / fs::path(name).parent_path() / (fs::path(name).stem().string() + ".mod");
    ASSERT_TRUE(SameBytes(Read(out), Expected(Read(dir / name)))) << out;
  }
}

// A directory the run made, swapped for a link before the run opens it: the
// open refuses the link, and nothing is written where it leads.
TEST_F(Parents, MadeDirectorySwappedForALink) {
  if (!Strace().unusable.empty()) GTEST_SKIP() << Strace().unusable;
  Fresh();
  TracedRun got;
  std::thread run([&] {
    got = RunTraced(dir, {"mkdirat", "", {"mkdirat:delay_exit=3000000:when=1"}},
                    {"--parents", "-t", "out", "runs/a/x/img_0001.dat"});
  });
  std::error_code ec;
  const bool made = Within(10000, [&] { return fs::exists(dir / "out/runs"); }) &&
                    fs::remove(dir / "out/runs", ec);
  if (made) fs::create_directory_symlink("../elsewhere", dir / "out/runs", ec);
  run.join();
  ASSERT_TRUE(made);
  EXPECT_EQ(got.run.status, 2);
  EXPECT_EQ(got.run.out, Say.NotADirectory("out/runs"));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// A directory that can't be made gets its line, and the run goes on. In one
// process: the failure is injected by the count of its calls.
TEST_F(Parents, DirectoryThatCannotBeMade) {
  if (!Strace().unusable.empty()) GTEST_SKIP() << Strace().unusable;
  Fresh();
  const TracedRun got = RunTraced(
      dir, {"mkdirat", "", {"mkdirat:error=EROFS:when=2"}},
      {"-j", "1", "--parents", "-t", "out", "runs/a/x/img_0001.dat", "runs/b/x/img_0001.dat"});
  EXPECT_EQ(got.run.status, 2);
  EXPECT_EQ(got.run.out, Say.CannotMake("out/runs/a", "Read-only file system"));
  EXPECT_TRUE(SameBytes(Read(dir / "out/runs/b/x/img_0001.mod"),
                        Expected(Read(dir / "runs/b/x/img_0001.dat"))));
}

// --sync: each directory made is synced, and the one that holds it, before
// the line of the first output written in it.
TEST_F(Parents, SyncedDirectoriesBeforeTheLine) {
  if (!Strace().unusable.empty()) GTEST_SKIP() << Strace().unusable;
  Fresh();
  const TracedRun got =
      RunTraced(dir, {"mkdirat,openat,fsync,writev", "", {}},
                {"-v", "--sync", "--parents", "-t", "out", "runs/a/x/img_0001.dat"});
  ASSERT_EQ(got.run.status, 0) << got.run.out;
  // Each directory by its descriptors: the O_PATH one, and the one opened
  // on "." of it to be synced.
  std::map<long long, std::string> held, opened;
  std::vector<std::string> synced, made;
  size_t line = 0;
  for (const TracedCall &c : Calls(got.text)) {
    if (c.name == "mkdirat" && c.ret == 0) made.push_back(c.path);
    if (c.name == "openat" && c.ret >= 0 && c.line.find("O_PATH") != std::string::npos)
      held[c.ret] = c.path;
    if (c.name == "openat" && c.ret >= 0 && c.path == "." && held.count(c.fd))
      opened[c.ret] = held[c.fd];
    if (c.name == "fsync" && opened.count(c.fd)) synced.push_back(opened[c.fd]);
    if (c.name == "writev" && c.fd == 1 && !line) line = synced.size();
  }
  EXPECT_EQ(made, (std::vector<std::string>{"runs", "a", "x"}));
  // out holds runs, runs holds a, a holds x; x holds the output.
  for (const char *d : {"out", "runs", "a", "x"}) {
    const auto where = std::find(synced.begin(), synced.end(), d);
    EXPECT_NE(where, synced.end()) << d << " was not synced";
    EXPECT_LE(static_cast<size_t>(where - synced.begin()) + 1, line) << d << " after the line";
  }
}

}  // namespace
