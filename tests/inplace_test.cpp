// --in-place: each input replaced by its aligned bytes through a new file in
// its directory renamed over it; a file that needs no spaces left as it is;
// the refusals (other links, no regular file, a directory the run can't
// write); failures and a signal leaving the original whole and no new file
// behind; -v lines and names from --files0-from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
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
#include <map>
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

// The -v line of an input that was replaced, and of one that needed nothing.
std::string Spaced(const std::string &name, const std::string &in, size_t block = 512) {
  return Says::ToldInPlace(name, HeadersIn(in), Expected(in, block).size() - in.size());
}
std::string AlreadyAligned(const std::string &name, const std::string &in) {
  return Says::ToldAligned(name, HeadersIn(in));
}

struct stat StatOf(const fs::path &p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st;
}

// The names in folder, hidden ones too: a new one after a run is a stray file.
std::set<std::string> Listing(const fs::path &folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename());
  return names;
}

// Writes a header to a FIFO should the run open it, so that a run that reads
// it ends; once done, frees the writer's open should the run not have opened
// it.
class FifoFeeder {
 public:
  explicit FifoFeeder(const fs::path &fifo) : fifo_(fifo) {
    writer_ = std::thread([this] {
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
      int fd = open(fifo_.c_str(), O_WRONLY);
      if (fd >= 0) {
        ssize_t ignored = write(fd, "headerid }", 10);
        (void)ignored;
        close(fd);
      }
    });
  }
  ~FifoFeeder() {
    int unblock = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    writer_.join();
    if (unblock >= 0) close(unblock);
  }

 private:
  fs::path fifo_;
  std::thread writer_;
};

// a.dat and b.dat need spaces, ok.dat needs none; sub is a folder; ./hdralign
// is the program.
class InPlace : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    fs::create_symlink(HDRALIGN_BIN, dir / "hdralign");
    a = Sample(3000);
    b = Sample(2500) + " a last headerID with no brace";
    ok = Expected(Sample(1800));
    Write(dir / "a.dat", a);
    Write(dir / "b.dat", b);
    Write(dir / "ok.dat", ok);
    fs::create_directory(dir / "sub");
  }

  // Runs script with sh in dir.
  Result Shell(const std::string &script) { return Exec({"sh", "-c", script}, "/bin/sh"); }

  // setpriv's path, to run As a command as user 65534 in dir, or "" with
  // why in nobody where that can't be done here.
  std::string Nobody() {
    const std::string setpriv = FindInPath("setpriv");
    if (geteuid() != 0) nobody = "not run as root: can't run the program as another user";
    if (geteuid() != 0) return "";
    if (setpriv.empty()) nobody = "setpriv is not installed (not found in PATH)";
    if (setpriv.empty()) return "";
    chmod(dir.c_str(), 0755);
    std::vector<std::string> probe = As;
    probe.insert(probe.end(), {"./hdralign", "--version"});
    if (Exec(probe, setpriv.c_str()).status == 0) return setpriv;
    nobody = "user 65534 can't run the program where it is built";
    return "";
  }

  // The attribute namespaces a row needs, probed in the test's folder: ACLs,
  // and user attributes (tmpfs keeps these only from Linux 6.6 on); "" where
  // they are kept.
  std::string MissingAttributes() {
    if (FindInPath("setfacl").empty() || FindInPath("setfattr").empty())
      return "setfacl or setfattr is not installed (Debian: acl, attr)";
    Result r =
        Shell("touch probe && setfacl -m u:65534:r probe && setfattr -n user.probe -v 1 probe");
    fs::remove(dir / "probe");
    return r.status == 0 ? "" : "this folder keeps no ACL or no user attribute: " + r.err;
  }

  const std::vector<std::string> As = {"setpriv", "--reuid=65534", "--regid=65534",
                                       "--clear-groups"};
  std::string a, b, ok, nobody;
};

// The whole file is replaced by the bytes the alignment gives, by a new file
// (another inode) under the same name; nothing else is left in its folder.
TEST_F(InPlace, ReplacesEachFileWithItsAlignedBytes) {
  const struct {
    std::vector<std::string> options, files;
    size_t block;
  } rows[] = {
      {{"-i"}, {"a.dat"}, 512},
      {{"--in-place"}, {"a.dat", "b.dat", "sub/c.dat"}, 512},
      {{"-b", "4K", "-i"}, {"b.dat", "sub/c.dat"}, 4096},
      {{"-i"}, {"sub/big.dat"}, 512},
  };
  for (const auto &r : rows) {
    std::vector<std::string> args = {"./hdralign"};
    args.insert(args.end(), r.options.begin(), r.options.end());
    args.insert(args.end(), r.files.begin(), r.files.end());
    std::string line;
    for (const std::string &arg : args) line += arg + " ";
    SCOPED_TRACE(line);
    std::vector<std::string> inputs;
    std::vector<ino_t> inodes;
    for (const std::string &f : r.files) {
      inputs.push_back(f == "sub/big.dat" ? Sample(3 << 20) : Sample(1000 + 700 * inputs.size()));
      Write(dir / f, inputs.back());
      inodes.push_back(StatOf(dir / f).st_ino);
    }
    const std::set<std::string> top = Listing(dir), inSub = Listing(dir / "sub");
    Result got = Exec(args);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    for (size_t f = 0; f < r.files.size(); f++) {
      EXPECT_TRUE(SameBytes(Read(dir / r.files[f]), Expected(inputs[f], r.block))) << r.files[f];
      EXPECT_NE(StatOf(dir / r.files[f]).st_ino, inodes[f]) << r.files[f] << " written over";
    }
    EXPECT_EQ(Listing(dir), top);
    EXPECT_EQ(Listing(dir / "sub"), inSub);
    for (const std::string &f : r.files) fs::remove(dir / f);
  }
}

// A failing input gets its line and the next one is still replaced; the
// status is 3 where a read failed, else 2 where an input was refused or
// could not be opened. /proc/self/mem is a regular file with one link whose
// first read fails: nothing is mapped at offset 0.
TEST_F(InPlace, RunGoesOnAfterAFailingInput) {
  const std::string missing = Say.CannotOpen("missing.dat"), folder = Say.NotRegular("sub"),
                    unreadable = Say.CannotRead("/proc/self/mem", "Input/output error");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    bool aReplaced, bReplaced;
  } rows[] = {
      {{"-i", "a.dat", "b.dat"}, 0, "", true, true},
      {{"-i", "a.dat", "missing.dat", "b.dat"}, 2, missing, true, true},
      {{"-i", "sub", "b.dat"}, 2, folder, false, true},
      {{"-i", "a.dat", "/proc/self/mem", "b.dat"}, 3, unreadable, true, true},
      {{"-i", "/proc/self/mem", "missing.dat", "a.dat"}, 3, unreadable + missing, true, false},
      {{"-i", "missing.dat", "b.dat", "sub", "/proc/self/mem"},
       3,
       missing + folder + unreadable,
       false,
       true},
  };
  for (const auto &r : rows) {
    std::vector<std::string> args = {"./hdralign"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    std::string line;
    for (const std::string &arg : args) line += arg + " ";
    SCOPED_TRACE(line);
    Write(dir / "a.dat", a);
    Write(dir / "b.dat", b);
    const std::set<std::string> before = Listing(dir);
    Result got = Exec(args);
    EXPECT_EQ(got.status, r.status);
    EXPECT_EQ(got.out, r.out);
    EXPECT_EQ(got.err, "");
    EXPECT_TRUE(SameBytes(Read(dir / "a.dat"), r.aReplaced ? Expected(a) : a));
    EXPECT_TRUE(SameBytes(Read(dir / "b.dat"), r.bReplaced ? Expected(b) : b));
    EXPECT_EQ(Listing(dir), before);
  }
}

// What can't be replaced as a whole is refused with status 2 and left as it
// is: a file with another name (a hard link) would lose it, and only a
// regular file can be replaced. The run goes on with the next input.
TEST_F(InPlace, RefusesWhatItCannotReplace) {
  Write(dir / "h.dat", a);
  ASSERT_EQ(link((dir / "h.dat").c_str(), (dir / "h2.dat").c_str()), 0);
  fs::create_symlink("h.dat", dir / "lh.dat");
  fs::create_symlink("sub", dir / "dirlink");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const ino_t hardLinked = StatOf(dir / "h.dat").st_ino;
  auto links = [](const std::string &x) { return Say.OtherLinks(x); };
  auto notRegular = [](const std::string &x) { return Say.NotRegular(x); };
  const struct {
    const char *script;
    std::string out;
    bool aReplaced;
  } rows[] = {
      {"./hdralign -i h.dat", links("h.dat"), false},
      {"./hdralign -i h2.dat h.dat", links("h2.dat") + links("h.dat"), false},
      {"./hdralign -i lh.dat", links("lh.dat"), false},
      {"./hdralign -i h.dat a.dat", links("h.dat"), true},
      {"./hdralign -i fifo", notRegular("fifo"), false},
      {"./hdralign -i - < a.dat", notRegular("-"), false},
      {"./hdralign -i sub", notRegular("sub"), false},
      {"./hdralign -i dirlink", notRegular("dirlink"), false},
      {"./hdralign -i /dev/null", notRegular("/dev/null"), false},
      {"./hdralign -i fifo - a.dat sub < b.dat",
       notRegular("fifo") + notRegular("-") + notRegular("sub"), true},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.script);
    Write(dir / "a.dat", a);
    const std::set<std::string> before = Listing(dir), inSub = Listing(dir / "sub");
    Result got;
    {
      FifoFeeder feeder(dir / "fifo");
      got = Shell(r.script);
    }
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, r.out);
    EXPECT_EQ(got.err, "");
    EXPECT_TRUE(SameBytes(Read(dir / "a.dat"), r.aReplaced ? Expected(a) : a));
    EXPECT_TRUE(SameBytes(Read(dir / "b.dat"), b));
    for (const char *name : {"h.dat", "h2.dat"}) {
      struct stat st = StatOf(dir / name);
      EXPECT_EQ(st.st_ino, hardLinked) << name;
      EXPECT_EQ(st.st_nlink, 2u) << name;
      EXPECT_TRUE(SameBytes(Read(dir / name), a)) << name;
    }
    EXPECT_TRUE(fs::is_symlink(dir / "lh.dat"));
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    EXPECT_EQ(Listing(dir), before);
    EXPECT_EQ(Listing(dir / "sub"), inSub);
  }
}

// A file whose headers all stand aligned, or that has none, is not written:
// the same inode, bytes, modification and change times, and no new file.
// Its times are set back first, and the change time given time to pass, so
// that a rewrite would show.
TEST_F(InPlace, AlignedFileIsLeftAsItIs) {
  const struct {
    const char *name;
    std::string bytes;
  } rows[] = {
      {"ok.dat", ok},
      {"hand.dat", "headerid" + std::string(501, 'x') + " }\n"},  // its brace at 510
      {"plain.dat", "no keyword in here, a } or two }\n"},
      {"empty.dat", ""},
  };
  std::vector<std::string> args = {"./hdralign", "-v", "-i"};
  std::string lines;
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const auto &r : rows) {
    Write(dir / r.name, r.bytes);
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / r.name).c_str(), old, 0), 0);
    args.push_back(r.name);
    lines += AlreadyAligned(r.name, r.bytes);
  }
  std::vector<struct stat> before;
  for (const auto &r : rows) before.push_back(StatOf(dir / r.name));
  const std::set<std::string> names = Listing(dir);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Result got = Exec(args);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, lines);
  EXPECT_EQ(got.err, "");
  for (size_t f = 0; f < std::size(rows); f++) {
    SCOPED_TRACE(rows[f].name);
    struct stat now = StatOf(dir / rows[f].name);
    EXPECT_EQ(now.st_ino, before[f].st_ino);
    EXPECT_EQ(now.st_mtim.tv_sec, before[f].st_mtim.tv_sec);
    EXPECT_EQ(now.st_mtim.tv_nsec, before[f].st_mtim.tv_nsec);
    EXPECT_EQ(now.st_ctim.tv_sec, before[f].st_ctim.tv_sec);
    EXPECT_EQ(now.st_ctim.tv_nsec, before[f].st_ctim.tv_nsec);
    EXPECT_TRUE(SameBytes(Read(dir / rows[f].name), rows[f].bytes));
  }
  EXPECT_EQ(Listing(dir), names);
}

// A symbolic link stays, pointing where it did, also after a file of its
// folder was replaced; its target is replaced in the target's own folder,
// and keeps its mode. Where /dev/shm is another file
// system than the tests' folder, a target there shows that the new file is
// made beside the target: a rename from the link's folder would fail.
TEST_F(InPlace, SymbolicLinkKeepsTheLinkAndReplacesItsTarget) {
  std::string shm = "/dev/shm/hdralign-test-XXXXXX";
  struct stat shmStat {};
  const bool otherFs = stat("/dev/shm", &shmStat) == 0 && shmStat.st_dev != StatOf(dir).st_dev &&
                       mkdtemp(shm.data()) != nullptr;
  std::vector<std::pair<fs::path, mode_t>> rows = {{dir / "sub" / "t.dat", 0640},
                                                   {dir / "sub" / "t.dat", 0604}};
  struct Removed {
    std::string path;
    ~Removed() {
      std::error_code ec;
      if (!path.empty()) fs::remove_all(path, ec);
    }
  } removed{otherFs ? shm : ""};
  if (otherFs) rows.push_back({fs::path(shm) / "t.dat", 0640});
  for (const auto &[target, mode] : rows) {
    SCOPED_TRACE(target.string() + " mode " + std::to_string(mode));
    fs::remove(dir / "link.dat");
    Write(target, a);
    ASSERT_EQ(chmod(target.c_str(), mode), 0);
    const fs::path pointed = target.parent_path() == dir / "sub" ? fs::path("sub/t.dat") : target;
    fs::create_symlink(pointed, dir / "link.dat");
    Write(dir / "plain.dat", b);  // replaced first, in the link's folder
    const std::set<std::string> top = Listing(dir), there = Listing(target.parent_path());
    Result got = Exec({"./hdralign", "-i", "plain.dat", "link.dat"});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    ASSERT_TRUE(fs::is_symlink(dir / "link.dat"));
    EXPECT_EQ(fs::read_symlink(dir / "link.dat"), pointed);
    EXPECT_TRUE(SameBytes(Read(target), Expected(a)));
    EXPECT_TRUE(SameBytes(Read(dir / "plain.dat"), Expected(b)));
    EXPECT_EQ(StatOf(target).st_mode & 07777, mode);
    EXPECT_EQ(Listing(dir), top);
    EXPECT_EQ(Listing(target.parent_path()), there);
  }
}

// The new file gets the original's owner and group where the run may set
// them (as root here: the originals are handed to 65534 first, every other
// one its group alone, so that only the group differs from the new file's)
// and then its permission bits, set-user-ID, set-group-ID and sticky
// included, whatever the umask.
TEST_F(InPlace, OwnerGroupAndModeAreKept) {
  const bool root = geteuid() == 0;
  const mode_t modes[] = {0640, 0604, 0600, 0444, 0755, 02755, 04755, 06750, 01644};
  std::string script = "umask 077; exec ./hdralign -i";
  for (size_t f = 0; f < std::size(modes); f++) {
    const fs::path p = dir / ("m" + std::to_string(f) + ".dat");
    Write(p, a);
    if (root) {
      ASSERT_EQ(chown(p.c_str(), f % 2 ? 0 : 65534, 65534), 0);
    }
    ASSERT_EQ(chmod(p.c_str(), modes[f]), 0);
    script += " " + p.filename().string();
  }
  Result got = Shell(script);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "");
  for (size_t f = 0; f < std::size(modes); f++) {
    const fs::path p = dir / ("m" + std::to_string(f) + ".dat");
    std::stringstream octal;
    octal << std::oct << modes[f];
    SCOPED_TRACE(p.filename().string() + " mode 0" + octal.str());
    struct stat st = StatOf(p);
    EXPECT_EQ(st.st_mode & 07777, modes[f]);
    EXPECT_EQ(st.st_uid, root ? (f % 2 ? 0u : 65534u) : getuid());
    EXPECT_EQ(st.st_gid, root ? 65534u : getgid());
    EXPECT_TRUE(SameBytes(Read(p), Expected(a)));
  }
}

// Root may write into any folder, so this runs as the unprivileged user
// 65534: its file in a folder it can't write can't be replaced (status 2,
// the line names the input as given), and its file in a folder it can write
// still is.
// The new file's name holds the original's, cut where it would pass the
// longest name a directory takes.
TEST_F(InPlace, LongestNameIsReplacedToo) {
  const std::string name = std::string(NAME_MAX - 4, 'x') + ".dat";
  Write(dir / name, a);
  const std::set<std::string> before = Listing(dir);
  Result got = Exec({"./hdralign", "-i", name});
  EXPECT_EQ(got.status, 0) << Excerpt(got.out);
  EXPECT_EQ(got.out + got.err, "");
  EXPECT_TRUE(SameBytes(Read(dir / name), Expected(a)));
  EXPECT_EQ(Listing(dir), before);
}

TEST_F(InPlace, FolderTheRunCannotWrite) {
  const std::string setpriv = Nobody();
  if (setpriv.empty()) GTEST_SKIP() << nobody;
  fs::create_directory(dir / "ro");
  fs::create_directory(dir / "rw");
  for (const char *f : {"ro/in.dat", "rw/in.dat"}) {
    Write(dir / f, a);
    ASSERT_EQ(chown((dir / f).c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((dir / f).c_str(), 0644), 0);
  }
  ASSERT_EQ(chown((dir / "rw").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod((dir / "ro").c_str(), 0555), 0);
  // A group the user may not give keeps the file from nothing: it takes the
  // user's. A hard-linked file is refused before it is opened, which the
  // user could not do.
  Write(dir / "rw/grp.dat", a);
  ASSERT_EQ(chown((dir / "rw/grp.dat").c_str(), 65534, 0), 0);
  Write(dir / "rw/h.dat", a);
  fs::create_hard_link(dir / "rw/h.dat", dir / "rw/h2.dat");
  ASSERT_EQ(chmod((dir / "rw/h.dat").c_str(), 0), 0);
  const ino_t inode = StatOf(dir / "ro/in.dat").st_ino;
  const std::set<std::string> ro = Listing(dir / "ro"), rw = Listing(dir / "rw");
  std::vector<std::string> args = As;
  args.insert(args.end(), {"./hdralign", "-i", "ro/in.dat", "rw/in.dat", "rw/grp.dat", "rw/h.dat"});
  Result got = Exec(args, setpriv.c_str());
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.out, Say.CannotOpenOut("ro/in.dat") + Say.OtherLinks("rw/h.dat"));
  EXPECT_TRUE(SameBytes(Read(dir / "rw/grp.dat"), Expected(a)));
  EXPECT_EQ(StatOf(dir / "rw/grp.dat").st_gid, 65534u);
  EXPECT_EQ(got.err, "");
  EXPECT_TRUE(SameBytes(Read(dir / "ro/in.dat"), a));
  EXPECT_EQ(StatOf(dir / "ro/in.dat").st_ino, inode);
  EXPECT_TRUE(SameBytes(Read(dir / "rw/in.dat"), Expected(a)));
  EXPECT_EQ(Listing(dir / "ro"), ro);
  EXPECT_EQ(Listing(dir / "rw"), rw);
}

// A chain of links, each relative to the folder that holds it, is followed
// to its end as the system follows one, up to 40 links: in place and as an
// output, the file at the end is written and every link stays.
TEST_F(InPlace, LinksAreFollowedToTheirEnd) {
  Write(dir / "sub/f", a);
  fs::create_symlink("sub/f", dir / "l1");
  fs::create_symlink("../l1", dir / "sub/l2");
  fs::create_symlink("sub/l2", dir / "l3");
  Result got = Exec({"./hdralign", "-i", "l3"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(SameBytes(Read(dir / "sub/f"), Expected(a)));
  for (const char *l : {"l1", "sub/l2", "l3"}) EXPECT_TRUE(fs::is_symlink(dir / l)) << l;
  // Forty links to a new name: the last one's target is created.
  for (int n = 1; n <= 40; n++)
    fs::create_symlink(n == 40 ? "new.mod" : "c" + std::to_string(n + 1),
                       dir / ("c" + std::to_string(n)));
  got = Exec({"./hdralign", "b.dat", "c1"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(SameBytes(Read(dir / "new.mod"), Expected(b)));
  EXPECT_TRUE(fs::is_symlink(dir / "c1"));
  // One more is a loop to the system too: nothing is written.
  fs::create_symlink("c1", dir / "c0");
  got = Exec({"./hdralign", "a.dat", "c0"});
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.out, Say.CannotOpenOut("c0"));
  EXPECT_TRUE(SameBytes(Read(dir / "new.mod"), Expected(b)));
}

// A folder the user may write and enter but not read (-wx): the new file,
// the rename and the output are made in it by their names; it can't be
// opened to be synced, which is no failure.
TEST_F(InPlace, FolderTheRunCanWriteButNotRead) {
  const std::string setpriv = Nobody();
  if (setpriv.empty()) GTEST_SKIP() << nobody;
  fs::create_directory(dir / "wx");
  for (const char *f : {"wx/a.dat", "wx/s.dat"}) {
    Write(dir / f, a);
    ASSERT_EQ(chown((dir / f).c_str(), 65534, 65534), 0);
  }
  fs::create_symlink("s.dat", dir / "wx/l.dat");
  ASSERT_EQ(chown((dir / "wx").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod((dir / "wx").c_str(), 0300), 0);
  std::vector<std::string> args = As;
  args.insert(args.end(), {"./hdralign", "--sync", "-i", "wx/a.dat", "wx/l.dat"});
  Result inPlace = Exec(args, setpriv.c_str());
  args = As;
  args.insert(args.end(), {"./hdralign", "--sync", "-t", "wx", "b.dat"});
  Result target = Exec(args, setpriv.c_str());
  ASSERT_EQ(chmod((dir / "wx").c_str(), 0700), 0);
  EXPECT_EQ(inPlace.status, 0);
  EXPECT_EQ(inPlace.out, "");
  EXPECT_EQ(target.status, 0);
  EXPECT_EQ(target.out, "");
  EXPECT_TRUE(SameBytes(Read(dir / "wx/a.dat"), Expected(a)));
  EXPECT_TRUE(SameBytes(Read(dir / "wx/s.dat"), Expected(a)));
  EXPECT_TRUE(fs::is_symlink(dir / "wx/l.dat"));
  EXPECT_TRUE(SameBytes(Read(dir / "wx/b.mod"), Expected(b)));
  EXPECT_EQ(Listing(dir / "wx"), (std::set<std::string>{"a.dat", "b.mod", "l.dat", "s.dat"}));
}

// A folder whose path is longer than PATH_MAX, reached by relative cd's as
// the tests' helpers can't: in place, a link followed there, and a failing
// output of a single run and of -t removed there, all by the names given.
// The script reports what it finds to the test's folder, and removes the
// deep folder itself.
TEST_F(InPlace, FolderPastPathMax) {
  Write(dir / "big.dat", Sample(3 << 20));
  const std::string script = R"(
top=$PWD
PATH=$top:$PATH
n=$(printf '%0250d' 0)
for i in $(seq 20); do mkdir $n && cd -P $n || exit 9; done
cp "$top/a.dat" a.dat && cp "$top/b.dat" t.dat && cp "$top/big.dat" big.dat && mkdir out
ln -s t.dat l.dat
hdralign -i a.dat l.dat; echo "in place $?" >> "$top/log"
(trap '' XFSZ; ulimit -f 64; hdralign big.dat o.mod); echo "single $?" >> "$top/log"
(trap '' XFSZ; ulimit -f 64; hdralign -t out big.dat); echo "target $?" >> "$top/log"
cat a.dat > "$top/got-a"; cat t.dat > "$top/got-t"
{ ls -A; ls -A out; } > "$top/left"; [ -L l.dat ] && echo link >> "$top/left"
cd "$top" && rm -rf $n
)";
  Result got = Shell(script);
  EXPECT_EQ(got.status, 0);
  const Says say("hdralign");
  EXPECT_EQ(got.out, say.CannotWrite("o.mod", "File too large") +
                         say.CannotWrite("out/big.mod", "File too large"));
  EXPECT_EQ(Read(dir / "log"), "in place 0\nsingle 3\ntarget 3\n");
  EXPECT_TRUE(SameBytes(Read(dir / "got-a"), Expected(a)));
  EXPECT_TRUE(SameBytes(Read(dir / "got-t"), Expected(b)));
  EXPECT_EQ(Read(dir / "left"), "a.dat\nbig.dat\nl.dat\nout\nt.dat\nlink\n");
}

// The -v line of each input, where the messages go: the headers and the
// spaces written, or that it needed none. "one.dat" and "two.dat" are
// counted by hand: a brace at offset 9 takes 501 spaces to reach 510, and
// the second header's brace, at 20 + 501 = 521, 501 more to reach 1022.
TEST_F(InPlace, VerboseLines) {
  Write(dir / "one.dat", "headerid }\n");
  Write(dir / "two.dat", "headerid }\nHEADERID }\n");
  const struct {
    const char *script;
    int status;
    std::string out, err;
    size_t block = 512;         // the block a.dat is aligned to; 0: a.dat untouched
    const char *log = nullptr;  // a file that must hold logged
    std::string logged = "";
  } rows[] = {
      {"./hdralign -v -i one.dat two.dat", 0,
       "one.dat: 1 headers, 501 spaces\ntwo.dat: 2 headers, 1002 spaces\n", "", 0},
      {"./hdralign -v -i a.dat ok.dat", 0, Spaced("a.dat", a) + AlreadyAligned("ok.dat", ok), ""},
      {"./hdralign --verbose --in-place a.dat a.dat", 0,
       Spaced("a.dat", a) + AlreadyAligned("a.dat", Expected(a)), ""},
      {"./hdralign -b 4K -v -i a.dat", 0, Spaced("a.dat", a, 4096), "", 4096},
      {"./hdralign -v -i a.dat missing.dat b.dat", 2,
       Spaced("a.dat", a) + Say.CannotOpen("missing.dat") + Spaced("b.dat", b), ""},
      {"./hdralign -v -i a.dat > log", 0, "", "", 512, "log", Spaced("a.dat", a)},
      // Standard output is one of the inputs: the lines keep out of it.
      {"./hdralign -v -i a.dat >> a.dat", 0, "", Spaced("a.dat", a)},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.script);
    Write(dir / "a.dat", a);
    Write(dir / "b.dat", b);
    Result got = Shell(r.script);
    EXPECT_EQ(got.status, r.status);
    EXPECT_EQ(got.out, r.out);
    EXPECT_EQ(got.err, r.err);
    EXPECT_TRUE(SameBytes(Read(dir / "a.dat"), r.block ? Expected(a, r.block) : a));
    if (r.log) {
      EXPECT_EQ(Read(dir / r.log), r.logged);
    }
  }
}

// Names from a list, as find -print0 writes them, spaces and all; the last
// one may lack its NUL.
TEST_F(InPlace, NamesFromAList) {
  fs::create_directory(dir / "sub dir");
  Write(dir / "list", std::string("a b.dat\0sub dir/c d.dat\0", 24));
  const struct {
    const char *script;
  } rows[] = {
      {"./hdralign -v --in-place --files0-from=list"},
      {"printf 'a b.dat\\0sub dir/c d.dat' | ./hdralign -v -i --files0-from=-"},
  };
  const std::string c = Sample(1500);
  for (const auto &r : rows) {
    SCOPED_TRACE(r.script);
    Write(dir / "a b.dat", a);
    Write(dir / "sub dir" / "c d.dat", c);
    Result got = Shell(r.script);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, Spaced("a b.dat", a) + Spaced("sub dir/c d.dat", c));
    EXPECT_EQ(got.err, "");
    EXPECT_TRUE(SameBytes(Read(dir / "a b.dat"), Expected(a)));
    EXPECT_TRUE(SameBytes(Read(dir / "sub dir" / "c d.dat"), Expected(c)));
  }
}

// SIGTERM while the second of three inputs is being aligned ends the run by
// that signal: the first stays replaced, the second is the old file (the
// same inode, size and bytes) and its new file is gone, the third is
// untouched. The second is a sparse 16 GiB file with a header at its start,
// so that the run is killed long before its end.
TEST_F(InPlace, SigtermLeavesTheOriginalWhole) {
  constexpr off_t Big = off_t{16} << 30;
  {
    int fd = open((dir / "big.dat").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "headerid }", 10), 10);
    ASSERT_EQ(ftruncate(fd, Big), 0);
    close(fd);
  }
  const ino_t aInode = StatOf(dir / "a.dat").st_ino, bigInode = StatOf(dir / "big.dat").st_ino;
  const std::set<std::string> before = Listing(dir);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    alarm(RunTimeout);
    if (chdir(dir.c_str()) == 0)
      execl(HDRALIGN_BIN, "./hdralign", "-i", "a.dat", "big.dat", "b.dat",
            static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Once a.dat is replaced, a new name with bytes in it is big.dat's new file.
  auto writing = [&] {
    struct stat st {};
    if (stat((dir / "a.dat").c_str(), &st) != 0 || st.st_ino == aInode) return false;
    for (const std::string &n : Listing(dir))
      if (!before.count(n) && stat((dir / n).c_str(), &st) == 0 && st.st_size > 0) return true;
    return false;
  };
  int st = 0;
  bool ended = false, started = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!started && !ended && std::chrono::steady_clock::now() < deadline) {
    started = writing();
    ended = !started && waitpid(pid, &st, WNOHANG) == pid;
    if (!started && !ended) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (!ended) {
    kill(pid, started ? SIGTERM : SIGKILL);
    waitpid(pid, &st, 0);
  }
  ASSERT_TRUE(started) << "the second input's new file never showed"
                       << (ended && WIFEXITED(st)
                               ? "; the run exited with status " + std::to_string(WEXITSTATUS(st))
                               : "");
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << "wait status " << st;
  EXPECT_TRUE(SameBytes(Read(dir / "a.dat"), Expected(a)));
  struct stat big = StatOf(dir / "big.dat");
  EXPECT_EQ(big.st_ino, bigInode);
  EXPECT_EQ(big.st_size, Big);
  int fd = open((dir / "big.dat").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (off_t at : {off_t{0}, off_t{10}, off_t{511}, off_t{1} << 30, Big - 1}) {
    char got[10] = {1};
    const size_t n = at == 0 ? 10 : 1;
    ASSERT_EQ(pread(fd, got, n, at), static_cast<ssize_t>(n)) << at;
    EXPECT_EQ(std::string(got, n), at == 0 ? "headerid }" : std::string(1, '\0')) << at;
  }
  close(fd);
  EXPECT_TRUE(SameBytes(Read(dir / "b.dat"), b));
  EXPECT_EQ(Listing(dir), before);
}

// In place, the new file carries exactly the original's ACL and attributes:
// a named entry's rights stay its own, not the group's; an ACL inherited from
// the folder's default ACL, which the original lacks, is not kept. Each row
// compares getfacl and getfattr of the file before and after.
TEST_F(InPlace, RightsAreExactlyTheOriginals) {
  const std::string missing = MissingAttributes();
  if (!missing.empty()) GTEST_SKIP() << missing;
  const std::string show = "getfacl -c f; getfattr -d -m - f";
  const struct {
    const char *name, *setup;
  } rows[] = {
      {"a named entry", "chmod 640 f && setfacl -m u:65534:rw f"},
      {"a default ACL of the folder", "chmod 640 f && setfacl -d -m u:65534:rw ."},
      {"user attributes",
       "chmod 604 f && setfattr -n user.note -v hello f && setfattr -n user.b -v 2 f"},
      {"both", "chmod 660 f && setfacl -m g:65534:r f && setfattr -n user.note -v x f"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(dir / "d");
    fs::create_directory(dir / "d");
    Write(dir / "d/f", a);
    ASSERT_EQ(Shell(std::string("cd d && ") + r.setup).status, 0);
    const std::string before = Shell("cd d && " + show).out;
    Result got = Shell("./hdralign -i d/f");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "");
    EXPECT_TRUE(SameBytes(Read(dir / "d/f"), Expected(a)));
    EXPECT_EQ(Shell("cd d && " + show).out, before);
    EXPECT_EQ(Listing(dir / "d"), std::set<std::string>{"f"});
  }
}

// An attribute the user may not set (security.*, which any user reads) is
// left out, and the rest is carried.
TEST_F(InPlace, AttributeTheUserMayNotSetIsLeftOut) {
  const std::string missing = MissingAttributes();
  if (!missing.empty()) GTEST_SKIP() << missing;
  const std::string setpriv = Nobody();
  if (setpriv.empty()) GTEST_SKIP() << nobody;
  fs::create_directory(dir / "d");
  Write(dir / "d/f", a);
  if (Shell("setfattr -n security.hdralign -v 1 d/f").status != 0)
    GTEST_SKIP() << "this folder keeps no security.* attribute";
  ASSERT_EQ(Shell("setfattr -n user.note -v kept d/f && chown -R 65534:65534 d").status, 0);
  std::vector<std::string> args = As;
  args.insert(args.end(), {"./hdralign", "-i", "d/f"});
  Result got = Exec(args, setpriv.c_str());
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(SameBytes(Read(dir / "d/f"), Expected(a)));
  EXPECT_EQ(Shell("getfattr -d -m - --absolute-names d/f").out,
            "# file: d/f\nuser.note=\"kept\"\n\n");
}

// A user's own file of a group the user is not in: the new file can't have
// that group and gets the user's, which must gain no right the original gave
// its group: the group bits are the original's ANDed with its other bits,
// and so are a carried ACL's group entry and mask.
TEST_F(InPlace, GroupThatCannotBeGivenGainsNoRight) {
  const std::string setpriv = Nobody();
  if (setpriv.empty()) GTEST_SKIP() << nobody;
  const bool acls = MissingAttributes().empty();
  const struct {
    const char *mode, *acl;
    mode_t want;
  } rows[] = {
      {"640", "", 0600},          {"660", "", 0600},          {"664", "", 0644},
      {"640", "u:1234:rw", 0600}, {"660", "u:1234:rw", 0600},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(r.mode) + " " + r.acl);
    if (*r.acl && !acls) continue;
    fs::remove_all(dir / "d");
    fs::create_directory(dir / "d");
    Write(dir / "d/f", a);
    std::string setup =
        "chown -R 65534:65534 d && chgrp 0 d/f && chmod " + std::string(r.mode) + " d/f";
    if (*r.acl) setup += std::string(" && setfacl -m ") + r.acl + " d/f";
    ASSERT_EQ(Shell(setup).status, 0);
    std::vector<std::string> args = As;
    args.insert(args.end(), {"./hdralign", "-i", "d/f"});
    Result got = Exec(args, setpriv.c_str());
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_EQ(got.out, "");
    EXPECT_TRUE(SameBytes(Read(dir / "d/f"), Expected(a)));
    const struct stat st = StatOf(dir / "d/f");
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, r.want) << std::oct << (st.st_mode & 07777);
    if (*r.acl) {
      const std::string acl = Shell("getfacl -c d/f").out;
      EXPECT_NE(acl.find("group::---\n"), std::string::npos) << acl;
      EXPECT_NE(acl.find("mask::---\n"), std::string::npos) << acl;
    }
  }
}

// ---- Under strace: the calls the run makes, and calls made to fail.

bool IsRename(const TracedCall &c) { return c.name.rfind("rename", 0) == 0; }

// The renames: "?" lets strace pass over rename where the system has none.
const std::string Renames = "?rename,renameat,renameat2";

// The calls of a run that touch its new files, in order, one letter each:
// c for a new file's creation (an open with O_CREAT), w for a write on it, n
// for its fsync, x for its close, r for a rename that succeeded, d for an
// fsync of a descriptor opened on folder (by its path, or as "." in it held
// as O_PATH), ? for any other fsync. at holds
// each letter's call, counted from 1 among the calls of its name, as
// strace's "when=" counts them.
struct Story {
  std::string letters;
  std::vector<size_t> at;
};

Story Tell(const std::string &text, const fs::path &cwd, const fs::path &folder) {
  Story s;
  long long newFd = -1, dirFd = -1, heldFd = -1;
  std::map<std::string, size_t> counts;
  const fs::path wanted = fs::weakly_canonical(folder);
  for (const TracedCall &c : Calls(text)) {
    const size_t n = ++counts[IsRename(c) ? "rename" : c.name];
    char letter = 0;
    if (c.name == "openat" && c.ret >= 0) {
      if (c.ret == newFd) newFd = -1;
      if (c.ret == dirFd) dirFd = -1;
      if (c.ret == heldFd) heldFd = -1;
      fs::path p = c.path;
      const bool folderByPath = c.line.rfind("openat(AT_FDCWD", 0) == 0 &&
                                fs::weakly_canonical(p.is_absolute() ? p : cwd / p) == wanted;
      if (c.line.find("O_CREAT") != std::string::npos) {
        newFd = c.ret;
        letter = 'c';
      } else if (c.line.find("O_PATH") != std::string::npos) {
        if (folderByPath) heldFd = c.ret;  // held for the *at calls, not to be synced
      } else if (folderByPath || (heldFd >= 0 && c.fd == heldFd && c.path == "." &&
                                  c.line.find("O_DIRECTORY") != std::string::npos)) {
        dirFd = c.ret;
      }
    } else if (c.name == "write" && c.fd == newFd && newFd >= 0) {
      letter = 'w';
    } else if (c.name == "fsync") {
      letter = c.fd == newFd && newFd >= 0 ? 'n' : c.fd == dirFd && dirFd >= 0 ? 'd' : '?';
    } else if (c.name == "close" && c.fd >= 0) {
      if (c.fd == newFd) letter = 'x', newFd = -1;
      if (c.fd == dirFd) dirFd = -1;
    } else if (IsRename(c) && c.ret == 0) {
      letter = 'r';
    }
    if (letter) {
      s.letters += letter;
      s.at.push_back(n);
    }
  }
  return s;
}

// in.dat is a few MiB, several reads and writes long.
class InPlaceTraced : public InPlace {
 protected:
  void SetUp() override {
    if (!Strace().unusable.empty()) GTEST_SKIP() << Strace().unusable;
    InPlace::SetUp();
    input = Sample(3 << 20);
    Write(dir / "in.dat", input);
    Write(dir / "trace", "");  // made now, so that it is no new name after a run
  }

  // Runs ./hdralign args under strace tracing calls, on the descriptors and
  // paths of file only where one is given; inject, when given, is the whole
  // "-e inject=" argument.
  TracedRun Trace(const std::string &calls, const std::vector<std::string> &args,
                  const std::string &inject = "", const std::string &file = "") {
    std::vector<std::string> injected;
    if (!inject.empty()) injected.push_back(inject);
    return RunTraced(dir, {calls, file, injected}, args);
  }

  std::string input;
};

// Aligned files need no new file and no rename: a second run over the
// first's outputs opens nothing to create and renames nothing. The first
// run, traced the same way, shows that the trace sees both.
TEST_F(InPlaceTraced, SecondRunCreatesAndRenamesNothing) {
  const std::vector<std::string> args = {"-i", "a.dat", "b.dat"};
  for (int run : {1, 2}) {
    SCOPED_TRACE("run " + std::to_string(run));
    TracedRun got = Trace("openat," + Renames, args);
    EXPECT_EQ(got.run.status, 0);
    EXPECT_EQ(got.run.out, "");
    EXPECT_EQ(got.run.err, "");
    size_t creates = 0, renames = 0;
    for (const TracedCall &c : Calls(got.text)) {
      creates += c.name == "openat" && c.line.find("O_CREAT") != std::string::npos;
      renames += IsRename(c);
    }
    EXPECT_EQ(creates, run == 1 ? 2u : 0u) << Excerpt(got.text);
    EXPECT_EQ(renames, run == 1 ? 2u : 0u) << Excerpt(got.text);
    EXPECT_TRUE(SameBytes(Read(dir / "a.dat"), Expected(a)));
    EXPECT_TRUE(SameBytes(Read(dir / "b.dat"), Expected(b)));
  }
}

// A file whose bytes fit the pass's window is read once: checked, then
// aligned from the window; one that does not is read again from its start.
// Both are replaced by exactly their aligned bytes, and a second run reads
// each once and leaves it as it is.
TEST_F(InPlaceTraced, FileThatFitsTheWindowIsReadOnce) {
  const size_t window = 1 << 20 | 8;  // 1 MiB read after the 8 bytes of the tail
  for (size_t size : {window - 1, window + 1}) {
    SCOPED_TRACE(size);
    std::string bytes = Sample(size).substr(0, size);
    bytes.replace(0, 10, "headerid }");  // its spaces, and the check's stop, come first
    Write(dir / "in.dat", bytes);
    for (int run : {1, 2}) {
      SCOPED_TRACE("run " + std::to_string(run));
      const ino_t inode = StatOf(dir / "in.dat").st_ino;
      TracedRun got = Trace("read", {"-i", "in.dat"}, "", "in.dat");
      EXPECT_EQ(got.run.status, 0) << got.run.out;
      long long read = 0;
      for (const TracedCall &c : Calls(got.text)) read += c.ret > 0 ? c.ret : 0;
      const std::string expected = Expected(bytes);
      // The check stops in the first window, at the unaligned header.
      const size_t wanted = run == 2 ? expected.size() : size < window ? size : window + size;
      EXPECT_EQ(read, static_cast<long long>(wanted)) << Excerpt(got.text);
      EXPECT_TRUE(SameBytes(Read(dir / "in.dat"), expected));
      EXPECT_EQ(StatOf(dir / "in.dat").st_ino != inode, run == 1);
    }
  }
}

// The run holds the directory of the input it replaced for the next input
// named in it, but replaces a file only in the directory that holds the file
// it opened: a directory renamed away between two inputs, and another made
// under its name, gets the second input's new file, and the old one keeps
// its own file. The first input's rename, found in a dry run, is held up
// until the swap is done.
TEST_F(InPlaceTraced, DirectoryReplacedBetweenTwoInputs) {
  fs::create_directory(dir / "runs");
  Write(dir / "runs/a.dat", a);
  Write(dir / "runs/b.dat", b);
  TracedRun dry = Trace(Renames, {"-i", "runs/a.dat", "runs/b.dat"});
  ASSERT_EQ(dry.run.status, 0) << dry.run.out;
  std::string call;  // the first input's rename, and its number among the calls of its name
  size_t first = 0;
  std::map<std::string, size_t> numbers;
  for (const TracedCall &c : Calls(dry.text)) {
    const size_t n = IsRename(c) ? ++numbers[c.name] : 0;
    if (n && !first && c.line.find("\"a.dat\"") != std::string::npos) call = c.name, first = n;
  }
  ASSERT_GT(first, 0u) << Excerpt(dry.text);
  Write(dir / "runs/a.dat", a);
  Write(dir / "runs/b.dat", b);
  const std::string other = Sample(1800);
  std::thread swap([&] {
    const bool mid = Within(10000, [&] {
      for (const auto &e : fs::directory_iterator(dir / "runs"))
        if (e.path().filename().string().rfind(".a.dat.", 0) == 0) return true;
      return false;
    });
    if (!mid) return;
    fs::rename(dir / "runs", dir / "old");
    fs::create_directory(dir / "runs");
    Write(dir / "runs/b.dat", other);
  });
  TracedRun got = Trace(Renames, {"-i", "runs/a.dat", "runs/b.dat"},
                        call + ":delay_enter=1500000:when=" + std::to_string(first));
  swap.join();
  EXPECT_EQ(got.run.status, 0) << got.run.out;
  EXPECT_EQ(got.run.out, "");
  ASSERT_TRUE(fs::exists(dir / "old")) << "the swap came too late: " << Excerpt(got.text);
  EXPECT_TRUE(SameBytes(Read(dir / "old/a.dat"), Expected(a)));
  EXPECT_TRUE(SameBytes(Read(dir / "old/b.dat"), b));
  EXPECT_TRUE(SameBytes(Read(dir / "runs/b.dat"), Expected(other)));
  EXPECT_EQ(Listing(dir / "old"), (std::set<std::string>{"a.dat", "b.dat"}));
  EXPECT_EQ(Listing(dir / "runs"), std::set<std::string>{"b.dat"});
}

// A read that fails midway leaves the original as it was and its new file
// gone.
TEST_F(InPlaceTraced, ReadFailingMidway) {
  TracedRun dry = Trace("read", {"-i", "in.dat"}, "", "in.dat");
  ASSERT_EQ(dry.run.status, 0) << dry.run.out;
  const size_t reads = Calls(dry.text).size();
  ASSERT_GE(reads, 4u) << Excerpt(dry.text);
  Write(dir / "in.dat", input);
  const ino_t inode = StatOf(dir / "in.dat").st_ino;
  const std::set<std::string> before = Listing(dir);
  TracedRun got = Trace("read", {"-i", "in.dat"},
                        "read:error=EIO:when=" + std::to_string(reads / 2 + 1), "in.dat");
  EXPECT_NE(got.text.find("(INJECTED)"), std::string::npos) << Excerpt(got.text);
  EXPECT_EQ(got.run.status, 3);
  EXPECT_EQ(got.run.out, Say.CannotRead("in.dat", "Input/output error"));
  EXPECT_EQ(got.run.err, "");
  EXPECT_TRUE(SameBytes(Read(dir / "in.dat"), input));
  EXPECT_EQ(StatOf(dir / "in.dat").st_ino, inode);
  EXPECT_EQ(Listing(dir), before);
}

enum Pick { First, Middle, Last };

// A write, the close, the sync or the rename of the new file that fails is
// status 3 and the output's line, naming the input: the original is left
// whole and the new file removed. Once the rename is done the new file is the
// only copy: a failing sync of the folder after it is status 3 too, and the
// replaced file stays.
TEST_F(InPlaceTraced, FailuresOnTheNewFile) {
  const std::string calls = "openat,write,close,fsync," + Renames;
  const std::string eio = Say.CannotWrite("in.dat", "Input/output error"),
                    full = Say.CannotWrite("in.dat", "No space left on device");
  const struct {
    char letter;  // the call in the Story made to fail
    Pick pick;
    const char *error;
    bool sync;
    std::string line;
    bool replaced;  // the failure came after the rename
  } rows[] = {
      {'w', First, "EIO", false, eio, false},    {'w', Middle, "ENOSPC", false, full, false},
      {'w', Last, "ENOSPC", false, full, false}, {'x', First, "EIO", false, eio, false},
      {'n', First, "EIO", true, eio, false},     {'r', First, "EIO", false, eio, false},
      {'w', Middle, "EIO", true, eio, false},    {'d', First, "EIO", true, eio, true},
  };
  Story dry[2];
  for (bool sync : {false, true}) {
    std::vector<std::string> args = {"-i", "in.dat"};
    if (sync) args.insert(args.begin(), "--sync");
    TracedRun t = Trace(calls, args);
    ASSERT_EQ(t.run.status, 0) << t.run.out;
    dry[sync] = Tell(t.text, dir, dir);
    Write(dir / "in.dat", input);
  }
  for (const auto &r : rows) {
    const Story &s = dry[r.sync];
    std::vector<size_t> whens;
    for (size_t i = 0; i < s.letters.size(); i++)
      if (s.letters[i] == r.letter) whens.push_back(s.at[i]);
    SCOPED_TRACE(std::string("call ") + r.letter + " of " + s.letters + " failing with " + r.error +
                 (r.sync ? " under --sync" : ""));
    ASSERT_GE(whens.size(), r.pick == Middle ? 3u : 1u);
    const size_t when = r.pick == First    ? whens.front()
                        : r.pick == Middle ? whens[whens.size() / 2]
                                           : whens.back();
    const std::string call = r.letter == 'w'   ? "write"
                             : r.letter == 'x' ? "close"
                             : r.letter == 'r' ? Renames
                                               : "fsync";
    std::vector<std::string> args = {"-i", "in.dat"};
    if (r.sync) args.insert(args.begin(), "--sync");
    Write(dir / "in.dat", input);
    const ino_t inode = StatOf(dir / "in.dat").st_ino;
    const std::set<std::string> before = Listing(dir);
    TracedRun got =
        Trace(calls, args, call + ":error=" + r.error + ":when=" + std::to_string(when));
    EXPECT_NE(got.text.find("(INJECTED)"), std::string::npos) << Excerpt(got.text);
    EXPECT_EQ(got.run.status, 3);
    EXPECT_EQ(got.run.out, r.line);
    EXPECT_EQ(got.run.err, "");
    if (r.replaced) {
      EXPECT_TRUE(SameBytes(Read(dir / "in.dat"), Expected(input)));
    } else {
      EXPECT_TRUE(SameBytes(Read(dir / "in.dat"), input));
      EXPECT_EQ(StatOf(dir / "in.dat").st_ino, inode);
    }
    EXPECT_EQ(Listing(dir), before);
  }
}

// A hidden name that is taken (a stray file, or another run's) is passed
// over for the next: the first create fails with EEXIST, the second makes
// the new file, and the file is replaced.
TEST_F(InPlaceTraced, TakenHiddenNameIsPassedOver) {
  TracedRun dry = Trace("openat", {"-i", "in.dat"});
  ASSERT_EQ(dry.run.status, 0) << dry.run.out;
  const size_t create = When(dry.text, "openat", [](const TracedCall &c) {
    return c.path.rfind(".in.dat.hdralign-", 0) == 0;
  });
  ASSERT_GT(create, 0u) << Excerpt(dry.text);
  Write(dir / "in.dat", input);
  TracedRun got =
      Trace("openat", {"-i", "in.dat"}, "openat:error=EEXIST:when=" + std::to_string(create));
  EXPECT_EQ(got.run.status, 0) << got.run.out;
  EXPECT_EQ(got.run.out, "");
  size_t hidden = 0;
  for (const TracedCall &c : Calls(got.text)) hidden += c.path.rfind(".in.dat.hdralign-", 0) == 0;
  EXPECT_EQ(hidden, 2u) << Excerpt(got.text);
  EXPECT_TRUE(SameBytes(Read(dir / "in.dat"), Expected(input)));
  for (const auto &e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".hdralign-"), std::string::npos);
}

// A new file that can't be removed after a failing write is said by the
// name the user would give it, beside the original, and is left there. The
// new file's second write, counted in a dry run, fails.
TEST_F(InPlaceTraced, NewFileThatCannotBeRemoved) {
  Write(dir / "sub/in.dat", input);
  TracedRun dry = Trace("openat,write", {"-i", "sub/in.dat"});
  ASSERT_EQ(dry.run.status, 0) << dry.run.out;
  const Story story = Tell(dry.text, dir, dir / "sub");
  const size_t cww = story.letters.find("cww");
  ASSERT_NE(cww, std::string::npos) << story.letters;
  Write(dir / "sub/in.dat", input);
  TracedRun got = RunTraced(
      dir,
      {"write,unlinkat",
       "",
       {"write:error=ENOSPC:when=" + std::to_string(story.at[cww + 2]), "unlinkat:error=EIO"}},
      {"-i", "sub/in.dat"});
  EXPECT_EQ(got.run.status, 3);
  const std::string first = Say.CannotWrite("sub/in.dat", "No space left on device");
  ASSERT_EQ(got.run.out.substr(0, first.size()), first) << Excerpt(got.run.out);
  const std::regex second(
      R"(\./hdralign: cannot remove "sub/\.in\.dat\.hdralign-[A-Za-z0-9]{6}": Input/output error\n)");
  EXPECT_TRUE(std::regex_match(got.run.out.substr(first.size()), second)) << Excerpt(got.run.out);
  EXPECT_TRUE(SameBytes(Read(dir / "sub/in.dat"), input));
  EXPECT_EQ(Listing(dir / "sub").size(), 2u);
}

// Where the ACL can't be carried (every fsetxattr fails), the group bits
// are the ACL's group entry ANDed with its mask: the named entry's rights
// never go to the group. Where an ACL the original lacks can't be removed
// from the new file, a right would be wider: the run fails, and the
// original stays.
TEST_F(InPlaceTraced, RightsWhereTheAclCannotBeCarried) {
  const std::string missing = MissingAttributes();
  if (!missing.empty()) GTEST_SKIP() << missing;
  fs::create_directory(dir / "d");
  Write(dir / "d/f", a);
  // The folder's default ACL gives the new file one of its own first.
  ASSERT_EQ(
      Shell("chmod 640 d/f && setfacl -m u:65534:rw d/f && setfacl -d -m u:65534:rwx d").status, 0);
  TracedRun got = Trace("fsetxattr", {"-i", "d/f"}, "fsetxattr:error=EOPNOTSUPP");
  EXPECT_EQ(got.run.status, 0);
  EXPECT_EQ(got.run.out, "");
  EXPECT_TRUE(SameBytes(Read(dir / "d/f"), Expected(a)));
  EXPECT_EQ(StatOf(dir / "d/f").st_mode & 0777, 0640u);
  EXPECT_EQ(Shell("getfacl -c d/f").out, "user::rw-\ngroup::r--\nother::---\n\n");
  // A group entry wider than the mask: the group gets only what both allow.
  Write(dir / "d/g", a);
  ASSERT_EQ(Shell("chmod 640 d/g && setfacl -m u:65534:rwx,g::rwx,m::r d/g").status, 0);
  got = Trace("fsetxattr", {"-i", "d/g"}, "fsetxattr:error=EOPNOTSUPP");
  EXPECT_EQ(got.run.status, 0);
  EXPECT_EQ(got.run.out, "");
  EXPECT_TRUE(SameBytes(Read(dir / "d/g"), Expected(a)));
  EXPECT_EQ(StatOf(dir / "d/g").st_mode & 0777, 0640u);

  fs::remove_all(dir / "e");
  fs::create_directory(dir / "e");
  Write(dir / "e/g", a);
  ASSERT_EQ(Shell("chmod 640 e/g && setfacl -d -m u:65534:rw e").status, 0);
  const ino_t inode = StatOf(dir / "e/g").st_ino;
  got = Trace("fremovexattr", {"-i", "e/g"}, "fremovexattr:error=EPERM");
  EXPECT_EQ(got.run.status, 3);
  EXPECT_EQ(got.run.out, Say.CannotWrite("e/g", "Operation not permitted"));
  EXPECT_TRUE(SameBytes(Read(dir / "e/g"), a));
  EXPECT_EQ(StatOf(dir / "e/g").st_ino, inode);
  EXPECT_EQ(Listing(dir / "e"), std::set<std::string>{"g"});
}

// Another process at the file while it is replaced: the run sees what it can
// and refuses, keeping the name's file, or, in the one window it can't see,
// replaces it. A thread waits for the new file (whole, or just made), then
// 100 ms, while strace holds a call for a second, and does what another
// writer would.
TEST_F(InPlaceTraced, InputChangedWhileItWasRead) {
  const std::string record = "headerid appended by another writer }";
  const std::string other = Sample(1700);
  const size_t whole = Expected(input).size();
  TracedRun dry = Trace("openat,write", {"-i", "in.dat"});
  ASSERT_EQ(dry.run.status, 0) << dry.run.out;
  const Story story = Tell(dry.text, dir, dir);
  const size_t lastWrite = story.at[story.letters.rfind('w')];
  const std::string all = "read,write," + Renames;
  const struct {
    const char *what;
    std::string calls, file;  // traced, and the file -P restricts them to
    std::vector<std::string> inject;
    bool waitWhole;  // for the new file's every byte, else for the file alone
    std::function<void()> act;
    std::string out, left;  // the run's line, and what the name holds after it
  } rows[] = {
      {"a record appended during the last write",
       all,
       "",
       {"write:delay_exit=1000000:when=" + std::to_string(lastWrite)},
       true,
       [&] { std::ofstream(dir / "in.dat", std::ios::binary | std::ios::app) << record; },
       Say.Changed("in.dat"),
       input + record},
      {"rewritten in place during a read of the pass that writes",
       "read",
       "in.dat",
       {"read:delay_exit=1000000:when=3"},
       false,
       [&] {
         std::fstream f(dir / "in.dat", std::ios::binary | std::ios::in | std::ios::out);
         f << "REWRITTEN";
       },
       Say.Changed("in.dat"),
       "REWRITTEN" + input.substr(9)},
      {"another file renamed over the name before the exchange",
       all,
       "",
       {"renameat2:delay_enter=1000000"},
       true,
       [&] {
         Write(dir / "other.tmp", other);
         fs::rename(dir / "other.tmp", dir / "in.dat");
       },
       Say.Changed("in.dat"),
       other},
      // Where names can't be exchanged, the name is looked at just before the
      // rename: a change before the look is seen, and a file renamed over the
      // name between the two is replaced.
      {"appended during the last write, where names can't be exchanged",
       all,
       "",
       {"renameat2:error=EINVAL", "write:delay_exit=1000000:when=" + std::to_string(lastWrite)},
       true,
       [&] { std::ofstream(dir / "in.dat", std::ios::binary | std::ios::app) << record; },
       Say.Changed("in.dat"),
       input + record},
      {"renamed over after the look, where names can't be exchanged",
       all,
       "",
       {"renameat2:error=EINVAL", "renameat:delay_enter=1000000"},
       true,
       [&] {
         Write(dir / "other.tmp", other);
         fs::rename(dir / "other.tmp", dir / "in.dat");
       },
       "",
       Expected(input)},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    Write(dir / "in.dat", input);
    auto hidden = [&]() -> fs::path {
      for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".in.dat.hdralign-", 0) == 0) return e.path();
      return {};
    };
    bool acted = false;
    std::thread writer([&] {
      acted = Within(20000, [&] {
        const fs::path h = hidden();
        std::error_code ec;
        return !h.empty() && (!r.waitWhole || fs::file_size(h, ec) == whole);
      });
      if (!acted) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      r.act();
    });
    TracedRun got = RunTraced(dir, {r.calls, r.file, r.inject}, {"-i", "in.dat"});
    writer.join();
    ASSERT_TRUE(acted) << "the new file never showed: " << Excerpt(got.text);
    EXPECT_NE(got.text.find("(DELAYED)"), std::string::npos) << Excerpt(got.text);
    EXPECT_EQ(got.run.status, r.out.empty() ? 0 : 3);
    EXPECT_EQ(got.run.out, r.out);
    EXPECT_TRUE(SameBytes(Read(dir / "in.dat"), r.left));
    EXPECT_TRUE(hidden().empty()) << hidden();
  }
}

// --sync syncs the new file before it is renamed over the original and its
// folder after that; without it nothing is synced. The input lies in sub, so
// the folder synced must be sub.
TEST_F(InPlaceTraced, SyncBeforeAndAfterTheRename) {
  const struct {
    bool sync;
    const char *letters;
  } rows[] = {{true, "cnxrd"}, {false, "cxr"}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.sync ? "--sync" : "no --sync");
    Write(dir / "sub" / "in.dat", input);
    std::vector<std::string> args = {"-i", "sub/in.dat"};
    if (r.sync) args.insert(args.begin(), "--sync");
    TracedRun got = Trace("openat,fsync,close," + Renames, args);
    EXPECT_EQ(got.run.status, 0);
    EXPECT_EQ(got.run.out, "");
    EXPECT_EQ(Tell(got.text, dir, dir / "sub").letters, r.letters) << Excerpt(got.text);
    EXPECT_TRUE(SameBytes(Read(dir / "sub" / "in.dat"), Expected(input)));
  }
}

}  // namespace
