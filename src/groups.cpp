// The groups of a batch on workers: every key an input has, kept in a table
// to the first input that had it, and inputs of one key joined.
#include "groups.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cleanup.h"
#include "names.h"
#include "printer.h"
#include "target.h"

namespace frontend {

namespace {

constexpr int MaxLinks = 40;

// Keys that are no file's: a device's number, standard input. A path's key
// is its text's hash.
constexpr dev_t DeviceKey = 0xfffffffe, InputKey = 0xfffffffd;

int Find(int *group, int n) {
  while (group[n] != n) n = group[n] = group[group[n]];
  return n;
}

// The first input of each key, by the key's 64-bit hash alone, in 8 bytes a
// slot: two keys of one hash join their groups, which only costs speed. The
// table is made once, for all the keys a batch may have (Room), and never
// grows: full, the batch runs in one process.
struct Firsts {
  struct Slot {
    uint32_t check;  // the hash's high half
    int32_t first;   // -1: empty
  };
  Slot *slots = nullptr;
  size_t size = 0, used = 0;
};

// Every input has a key or two: room for each and 1,024 more (links, FIFOs,
// devices), at three quarters full.
bool Room(Firsts &t, int inputs) {
  t.size = (static_cast<size_t>(inputs) + 1024) * 4 / 3;
  t.slots = static_cast<Firsts::Slot *>(std::malloc(t.size * sizeof(Firsts::Slot)));
  for (size_t k = 0; t.slots && k < t.size; k++) t.slots[k] = {0, -1};
  return t.slots != nullptr;
}

uint64_t HashOf(Key key) {
  uint64_t h = static_cast<uint64_t>(key.ino) ^ (static_cast<uint64_t>(key.dev) << 32);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 33);
}

// The first input that had the key of hash h and n share a group, whose
// first input is the smaller. False where the table is full.
bool Join(Firsts &t, int *group, uint64_t h, int n) {
  const uint32_t check = static_cast<uint32_t>(h >> 32);
  size_t at = static_cast<size_t>((static_cast<unsigned __int128>(h) * t.size) >> 64);
  while (t.slots[at].first >= 0 && t.slots[at].check != check) at = at + 1 < t.size ? at + 1 : 0;
  Firsts::Slot &s = t.slots[at];
  if (s.first < 0) {
    if (t.used + 1 >= t.size) return false;
    t.used++;
    s = {check, n};
    return true;
  }
  const int a = Find(group, s.first), b = Find(group, n);
  if (a < b) group[b] = a;
  if (b < a) group[a] = b;
  return true;
}

bool Join(Firsts &t, int *group, Key key, int n) { return Join(t, group, HashOf(key), n); }

// Whether some input had the key of hash h.
bool Has(const Firsts &t, uint64_t h) {
  const uint32_t check = static_cast<uint32_t>(h >> 32);
  size_t at = static_cast<size_t>((static_cast<unsigned __int128>(h) * t.size) >> 64);
  for (; t.slots[at].first >= 0; at = at + 1 < t.size ? at + 1 : 0)
    if (t.slots[at].check == check) return true;
  return false;
}

// path as text alone, empty and "." components dropped and ".." taking back
// the component before it, into out, of strlen(path) + 2 bytes.
void Normal(const char *path, char *out) {
  char *o = out;
  if (*path == '/') *o++ = '/';
  char *const root = o;
  for (const char *p = path; *p;) {
    while (*p == '/') p++;
    const char *e = p;
    while (*e && *e != '/') e++;
    const size_t n = static_cast<size_t>(e - p);
    char *last = o;
    while (last > root && last[-1] != '/') last--;
    const bool back = n == 2 && p[0] == '.' && p[1] == '.' && o > root &&
                      !(o - last == 2 && last[0] == '.' && last[1] == '.');
    if (back) {
      o = last > root ? last - 1 : root;
    } else if (n > 0 && !(n == 1 && p[0] == '.')) {
      if (o > root) *o++ = '/';
      std::memcpy(o, p, n);
      o += n;
    }
    p = e;
  }
  *o = '\0';
}

// The key of path as text.
bool JoinPath(Firsts &keys, int *group, const char *path, int n) {
  char *normal = static_cast<char *>(std::malloc(std::strlen(path) + 2));
  if (!normal) return false;
  Normal(path, normal);
  const bool ok = Join(keys, group, TextHash(normal), n);
  std::free(normal);
  return ok;
}

// A FIFO or a device, which two names may reach, by its file or number.
bool JoinSpecial(Firsts &keys, int *group, const struct stat &st, int n) {
  if (S_ISFIFO(st.st_mode)) return Join(keys, group, KeyOf(st), n);
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
    return Join(keys, group, {DeviceKey, static_cast<ino_t>(st.st_rdev)}, n);
  return true;
}

// Each name the links at path lead to, as text: a link among the outputs
// writes its target, which may be another output, or a dangling link's
// target, which a later output may make.
bool JoinLinks(Firsts &keys, int *group, const char *path, int n) {
  char at[PATH_MAX + 1], target[PATH_MAX + 1], next[2 * PATH_MAX + 2];
  if (std::strlen(path) > PATH_MAX) return true;
  std::strcpy(at, path);
  for (int hops = 0; hops < MaxLinks; hops++) {
    const ssize_t length = readlink(at, target, sizeof target - 1);
    if (length < 0) break;
    target[length] = '\0';
    const char *slash = std::strrchr(at, '/');
    const size_t dir = target[0] == '/' || !slash ? 0 : static_cast<size_t>(slash - at) + 1;
    std::memcpy(next, at, dir);
    std::strcpy(next + dir, target);
    Normal(next, at);
    if (!JoinPath(keys, group, at, n)) return false;
  }
  return true;
}

bool JoinOutput(Firsts &keys, int *group, const Mode &mode, const char *input, int n) {
  if (!TargetName(mode.targetDir, input, mode.parents)) return true;
  if (!JoinPath(keys, group, OutFileName, n)) return false;
  if (mode.names && !MayBeOther(*mode.names, n)) return true;
  struct stat st;
  if (lstat(OutFileName, &st) != 0) return true;
  if (S_ISLNK(st.st_mode) && !JoinLinks(keys, group, OutFileName, n)) return false;
  return stat(OutFileName, &st) != 0 || JoinSpecial(keys, group, st, n);
}

// Only --check reads an input that is no regular file, which has no size.
void AddSize(int64_t &total, const File &f, bool check) {
  if (total < 0) return;
  if (f.known && S_ISREG(f.st.st_mode)) total += f.st.st_size;
  if (check && (f.standard || (f.known && !S_ISREG(f.st.st_mode)))) total = -1;
}

// What the look at an input found, f, joined to the keys.
bool JoinLooked(Firsts &keys, int *group, const Mode &mode, const File &f, int n, int64_t &total) {
  if (mode.sizes) AddSize(total, f, mode.check);
  if (mode.check ? RoutesOpen() : RoutesOpenToRegularFiles()) RouteAwayFrom(f);
  if (f.standard) return Join(keys, group, {InputKey, 0}, n);
  if (!f.known) return true;
  return mode.check ? JoinSpecial(keys, group, f.st, n) : Join(keys, group, KeyOf(f.st), n);
}

// Under --check and in place each input is looked at here, and nowhere
// else: the look that routes the lines away from the files of the run.
bool JoinInput(Firsts &keys, int *group, const Inputs &inputs, Closed closed, const Mode &mode,
               int n, int64_t &total) {
  if (mode.targetDir) {  // an input the run makes has its output's key
    if (mode.sizes) AddSize(total, LookAtName(inputs, n, closed), false);
    return !NameAt(inputs, n, closed).standard || Join(keys, group, {InputKey, 0}, n);
  }
  return JoinLooked(keys, group, mode, LookAtName(inputs, n, closed), n, total);
}

// The directory that many inputs share, read once as ls reads it: the entry
// of a regular file tells its inode, and the file needs no call of its own.
// A file bind-mounted on a name shows the inode under it, and is not seen
// there. Too few inputs are left to a look each, and so are those not found
// among the first 4 entries an input (and 4,096): an entry costs some
// fifth of a look, and a directory of many more files than inputs would
// cost more read whole than looked at name by name.
constexpr int ManyInOne = 64;
constexpr int MostDirectories = 4096;

struct Directory {
  const char *path;  // an input's, whose first length bytes name the directory
  size_t length;     // up to its last slash; 0 for the current directory
  int first;         // its inputs, chained by next
  int count;
};

size_t DirectoryLength(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash ? static_cast<size_t>(slash - path) + 1 : 0;
}

// Chains each input to its directory's slot in dirs, of 2 * MostDirectories;
// an input past the table's room is left out.
void Bucket(const Inputs &inputs, Closed closed, Directory *dirs, int *next) {
  constexpr size_t Size = 2 * MostDirectories;
  int used = 0;
  for (int n = 0; n < inputs.count; n++) {
    const char *path = inputs.names[n];
    next[n] = -1;
    if (!*path || NameAt(inputs, n, closed).standard) continue;
    const size_t length = DirectoryLength(path);
    size_t at = TextHash(path, length) % Size;
    while (dirs[at].path &&
           !(dirs[at].length == length && std::memcmp(dirs[at].path, path, length) == 0))
      at = (at + 1) % Size;
    if (!dirs[at].path) {
      if (used == MostDirectories) continue;
      used++;
      dirs[at] = {path, length, -1, 0};
    }
    next[n] = dirs[at].first;
    dirs[at].first = n;
    dirs[at].count++;
  }
}

// What a read of a directory does with each input it finds a regular file:
// joins its keys there, or, where keys is null, marks it in done (Mark), so
// that threads may read directories at once: under --check a regular file
// has no key, and may only move the lines.
struct Found {
  Firsts *keys;
  int *group;
  const Mode *mode;
  int64_t *total;
};

// 1, and 2 where f is standard output's file, 4 where standard error's.
unsigned char Mark(const File &f) {
  return static_cast<unsigned char>(1 | (OnStandardOutput(f) ? 2 : 0) |
                                    (OnStandardError(f) ? 4 : 0));
}

// Reads directory d and looks at each of its inputs found a regular file
// there, done[n] set for it; false where memory runs out.
bool ReadDirectory(const Directory &d, const Inputs &inputs, const int *next, const Found &found,
                   unsigned char *done) {
  size_t size = 1;
  while (size < 2 * static_cast<size_t>(d.count)) size *= 2;
  int *names = static_cast<int *>(std::malloc(size * sizeof(int)));
  char *path = static_cast<char *>(std::malloc(d.length + 2));
  if (!names || !path) {
    std::free(names);
    std::free(path);
    return false;
  }
  for (size_t k = 0; k < size; k++) names[k] = -1;
  for (int n = d.first; n >= 0; n = next[n]) {
    size_t at = TextHash(inputs.names[n] + d.length) & (size - 1);
    while (names[at] >= 0) at = (at + 1) & (size - 1);
    names[at] = n;
  }
  std::memcpy(path, d.path, d.length);
  std::strcpy(path + d.length, d.length ? "" : ".");
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  DIR *dir = fd >= 0 && fstat(fd, &st) == 0 ? fdopendir(fd) : nullptr;
  if (!dir && fd >= 0) close(fd);
  bool ok = true;
  long most = 4L * d.count + 4096;
  int left = d.count;
  for (const struct dirent *e; ok && dir && left > 0 && most-- > 0 && (e = readdir(dir));) {
    if (e->d_type != DT_REG) continue;
    for (size_t at = TextHash(e->d_name) & (size - 1); ok && names[at] >= 0;
         at = (at + 1) & (size - 1)) {
      const int n = names[at];
      if (done[n] || std::strcmp(inputs.names[n] + d.length, e->d_name) != 0) continue;
      File f = {inputs.names[n], inputs.names[n]};
      f.known = true;
      f.st.st_mode = S_IFREG;
      f.st.st_dev = st.st_dev;
      f.st.st_ino = e->d_ino;
      if (found.keys) ok = JoinLooked(*found.keys, found.group, *found.mode, f, n, *found.total);
      done[n] = found.keys ? 1 : Mark(f);
      left--;
    }
  }
  if (dir) closedir(dir);
  std::free(names);
  std::free(path);
  return ok;
}

// A thread's share of the directories to read: every one that many inputs
// share whose slot is its number modulo the threads.
struct Share {
  const Directory *dirs;
  const Inputs *inputs;
  const int *next;
  unsigned char *done;
  int number, threads;
  bool ok;
};

void *ReadShare(void *share) {
  Share &s = *static_cast<Share *>(share);
  s.ok = true;
  for (int k = s.number; s.ok && k < 2 * MostDirectories; k += s.threads)
    if (s.dirs[k].count >= ManyInOne)
      s.ok = ReadDirectory(s.dirs[k], *s.inputs, s.next, Found{}, s.done);
  return nullptr;
}

// Whether threads read the directories: under --check on workers.
bool InThreads(const Mode &mode) { return mode.check && mode.workers > 1; }

// Under --check the workers wait for the look, most of which is reading
// the directories: threads of this process read them at once, one a
// worker, and are gone before the workers start. They only mark; the lines
// are moved here after, in input order. The signals stay with this thread.
bool ReadInThreads(const Directory *dirs, const Inputs &inputs, const int *next,
                   unsigned char *done, int threads) {
  constexpr int Most = 64;
  Share shares[Most];
  pthread_t ids[Most];
  bool started[Most] = {};
  if (threads > Most) threads = Most;
  BlockSignals(SIG_BLOCK);
  for (int k = 0; k < threads; k++) {
    shares[k] = {dirs, &inputs, next, done, k, threads, true};
    started[k] = k > 0 && pthread_create(&ids[k], nullptr, ReadShare, &shares[k]) == 0;
  }
  BlockSignals(SIG_UNBLOCK);
  for (int k = 1; k < threads; k++)
    if (!started[k]) ReadShare(&shares[k]);
  ReadShare(&shares[0]);
  bool ok = true;
  for (int k = 0; k < threads; k++) {
    if (started[k]) pthread_join(ids[k], nullptr);
    ok = ok && shares[k].ok;
  }
  for (int n = 0; ok && n < inputs.count; n++)
    if ((done[n] & 6) && RoutesOpen()) RouteLines(done[n] & 2, done[n] & 4);
  return ok;
}

// The inputs of each directory that many share, looked at by one read of
// it: each found joins its keys where found has them; else it is marked
// in done, by threads at once, and its lines routed after them.
bool ReadDirectories(const Inputs &inputs, Closed closed, const Found &found, int threads,
                     unsigned char *done) {
  Directory *dirs = static_cast<Directory *>(std::calloc(2 * MostDirectories, sizeof(Directory)));
  int *next = static_cast<int *>(std::malloc(sizeof(int) * static_cast<size_t>(inputs.count)));
  bool ok = dirs && next;
  if (ok) Bucket(inputs, closed, dirs, next);
  if (ok && !found.keys)
    ok = ReadInThreads(dirs, inputs, next, done, threads);
  else
    for (int k = 0; ok && k < 2 * MostDirectories; k++)
      if (dirs[k].count >= ManyInOne) ok = ReadDirectory(dirs[k], inputs, next, found, done);
  std::free(dirs);
  std::free(next);
  return ok;
}

// Under --parents, whether a directory of an output's path is the path of
// another output, or of a name a link among them leads to: which of the two
// a run makes first decides what the other meets, and only one process
// keeps that order. True also where memory runs out.
bool OutputHoldsAnother(const Firsts &keys, const Inputs &inputs, const Mode &mode) {
  for (int n = 0; n < inputs.count; n++) {
    if (!*inputs.names[n] || !TargetName(mode.targetDir, inputs.names[n], true)) continue;
    char *normal = static_cast<char *>(std::malloc(std::strlen(OutFileName) + 2));
    if (!normal) return true;
    Normal(OutFileName, normal);
    bool holds = false;
    for (const char *p = normal; !holds && (p = std::strchr(p + 1, '/'));)
      holds = Has(keys, TextHash(normal, static_cast<size_t>(p - normal)));
    std::free(normal);
    if (holds) return true;
  }
  return false;
}

}  // namespace

bool GroupInputs(const Inputs &inputs, Closed closed, const Mode &mode, int *group,
                 int64_t &total) {
  total = 0;
  Firsts keys;
  unsigned char *done = static_cast<unsigned char *>(std::calloc(inputs.count + 1u, 1));
  bool ok = done != nullptr;
  for (int n = 0; n < inputs.count; n++) group[n] = n;
  // Threads that read the directories join no key: the keys' room is made
  // after them, and the two are never held at once.
  const bool read = !mode.targetDir && !mode.sizes;
  if (ok && read && InThreads(mode))
    ok = ReadDirectories(inputs, closed, Found{}, mode.workers, done);
  ok = ok && Room(keys, inputs.count);
  if (ok && read && !InThreads(mode))
    ok = ReadDirectories(inputs, closed, {&keys, group, &mode, &total}, 1, done);
  for (int n = 0; ok && n < inputs.count; n++) {
    const char *name = inputs.names[n];
    if (!*name || done[n]) continue;
    ok = JoinInput(keys, group, inputs, closed, mode, n, total) &&
         (!mode.targetDir || JoinOutput(keys, group, mode, name, n));
  }
  if (ok && mode.parents && OutputHoldsAnother(keys, inputs, mode)) ok = false;
  for (int n = 0; n < inputs.count; n++) group[n] = Find(group, n);
  std::free(keys.slots);
  std::free(done);
  return ok;
}

bool LookInDirectories(const Inputs &inputs, Closed closed, unsigned char *found) {
  return ReadDirectories(inputs, closed, Found{}, 1, found);
}

}  // namespace frontend
