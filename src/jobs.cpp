// A batch on worker processes, after ninja's SubprocessSet: the workers
// forked once the inputs are read, a chunk of inputs handed to each as it
// asks, signals passed on to them and the workers reaped; their lines come
// back as records and go out through the printer in input order.
#include "jobs.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cleanup.h"
#include "lines.h"
#include "printer.h"

namespace frontend {

namespace {

// A chunk's end wakes this process on another CPU, which costs a virtual
// machine more than a chunk of small files takes: chunks are large, and
// still at least eight a worker.
constexpr int MaxChunk = 512;
// Lines held for inputs after one not yet done: past this, no chunk goes out
// but the one that holds the earliest input not done.
constexpr size_t HeldCap = 4 << 20;

// What the signal handler reads: the workers to pass a signal on to, and
// the first signal that came.
constexpr int MaxWorkers = 256;
volatile sig_atomic_t Ended = 0;
pid_t Workers[MaxWorkers];
volatile sig_atomic_t WorkerCount = 0;

// What each worker writes once an input is done, its status plus one, in
// memory shared with the batch's process: a worker killed before it sent
// its records still tells which inputs it finished.
unsigned char *Finishes = nullptr;

extern "C" void PassOn(int sig) {
  if (!Ended) Ended = sig;
  if (sig == SIGPIPE) DyingOfPipe();
  for (int w = 0; w < WorkerCount; w++)
    if (Workers[w] > 0) kill(Workers[w], sig);
}

// The batch's own arrays of every input, kept out of the workers, so that a
// worker holds what one process would, however many inputs the batch has.
template <typename T>
T *Allocate(size_t n) {
  const size_t bytes = (n ? n : 1) * sizeof(T);
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  madvise(p, bytes, MADV_DONTFORK);
  return static_cast<T *>(p);
}

template <typename T>
void Release(T *p, size_t n) {
  if (p) munmap(p, (n ? n : 1) * sizeof(T));
}

// Reads n bytes whole; false at the end or a failure first.
bool ReadAll(int fd, void *to, size_t n) {
  char *at = static_cast<char *>(to);
  while (n > 0) {
    const ssize_t got = read(fd, at, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// A worker as the batch sees it: its end of the socket, the chunk it runs,
// and the bytes of its records read but not yet whole.
struct Worker {
  pid_t pid = -1;
  int fd = -1;
  int chunks[2] = {-1, -1};  // the chunk it runs and the next, queued on its socket
  int queued = 0;
  bool waiting = false;  // has room for a chunk, which the cap holds back
  bool closed = false;   // told there is no more
  char *bytes = nullptr;
  size_t have = 0, room = 0;
};

// The lines held until every input before theirs is done: each record
// apart, in a heap by input and then by arrival, so that the earliest
// input's lines are on top in the order they came. It holds what the cap
// bounds, whatever the inputs of the batch.
struct Held {
  struct Line {
    int32_t input;
    uint32_t length;
    uint64_t arrival;
    char *bytes;  // a record, its line after it
  };
  Line *lines = nullptr;
  size_t count = 0, room = 0;
  uint64_t arrivals = 0;
};

bool Before(const Held::Line &a, const Held::Line &b) {
  return a.input != b.input ? a.input < b.input : a.arrival < b.arrival;
}

bool Push(Held &h, int input, char *bytes, uint32_t length) {
  if (h.count == h.room) {
    const size_t room = h.room ? 2 * h.room : 1024;
    Held::Line *lines = static_cast<Held::Line *>(std::realloc(h.lines, room * sizeof *lines));
    if (!lines) return false;
    h.lines = lines;
    h.room = room;
  }
  size_t at = h.count++;
  const Held::Line line = {input, length, h.arrivals++, bytes};
  for (; at > 0 && Before(line, h.lines[(at - 1) / 2]); at = (at - 1) / 2)
    h.lines[at] = h.lines[(at - 1) / 2];
  h.lines[at] = line;
  return true;
}

// Takes the top line off.
void Pop(Held &h) {
  const Held::Line last = h.lines[--h.count];
  size_t at = 0;
  for (size_t child; (child = 2 * at + 1) < h.count; at = child) {
    if (child + 1 < h.count && Before(h.lines[child + 1], h.lines[child])) child++;
    if (!Before(h.lines[child], last)) break;
    h.lines[at] = h.lines[child];
  }
  if (h.count) h.lines[at] = last;
}

// What became of an input: not yet done, done, or else the signal that
// ended its worker first.
constexpr unsigned char Pending = 0, Through = 255;

struct Set {
  const Plan &plan;
  const Work &work;
  Worker *workers;
  int count;        // workers started
  int nextChunk;    // the first chunk not handed out
  bool *chunkDone;  // chunks done, or lost with their worker
  Held held;
  size_t heldBytes;  // of all inputs
  size_t cap;
  int next;             // the first input whose lines are not yet out
  int status;           // the worst so far
  unsigned char *fate;  // per input
  int done;             // inputs through, for the progress line
  int64_t bytes, headers;
};

// A worker's loop: each chunk's inputs in order, as the batch sends them,
// then the end of the chunk, until the batch has no more to hand out.
[[noreturn]] void Serve(int fd, const Work &work) {
  SendLines(fd);
  int32_t *inputs = nullptr;
  for (int32_t head[2], room = 0; ReadAll(fd, head, sizeof head) && head[1] >= 0;) {
    const int32_t chunk = head[0], count = head[1];
    if (count > room) {
      std::free(inputs);
      inputs = static_cast<int32_t *>(std::malloc(sizeof(int32_t) * static_cast<size_t>(count)));
      room = inputs ? count : 0;
    }
    if (!inputs || !ReadAll(fd, inputs, sizeof(int32_t) * static_cast<size_t>(count))) break;
    for (int k = 0; k < count; k++) {
      const int input = inputs[k];
      LinesFor(input);
      const Ran f = work.one(work.context, input);
      SendDone(input, f.status, f.headers);
      Finishes[input] = static_cast<unsigned char>(f.status + 1);
    }
    SendChunkDone(chunk);
  }
  _exit(0);
}

// Room for the workers' descriptors: two a worker, four kept for the batch.
int DescriptorRoom() {
  struct rlimit r;
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return MaxWorkers;
  const int lowest = fcntl(0, F_DUPFD_CLOEXEC, 0);
  if (lowest < 0) return 0;
  close(lowest);
  const long room = (static_cast<long>(r.rlim_cur) - lowest - 4) / 2;
  return room < 0 ? 0 : room > MaxWorkers ? MaxWorkers : static_cast<int>(room);
}

// Forks up to want workers, each with a socket to the batch; the signals
// wait meanwhile, so that none reaches a worker before it is one. The
// workers started.
int Start(Set &s, int want) {
  std::fflush(nullptr);
  const pid_t parent = getpid();
  for (int w = 0; w < want; w++) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) break;
    const pid_t pid = fork();
    if (pid == 0) {
      for (int v = 0; v < w; v++) close(s.workers[v].fd);
      close(pair[0]);
      EndWithParent(parent);
      BlockSignals(SIG_UNBLOCK);
      Serve(pair[1], s.work);
    }
    close(pair[1]);
    if (pid < 0) {
      close(pair[0]);
      break;
    }
    s.workers[w].pid = pid;
    s.workers[w].fd = pair[0];
    Workers[w] = pid;
    WorkerCount = w + 1;
    s.count = w + 1;
  }
  return s.count;
}

// A chunk goes to its worker whole: its number, its count, its inputs.
bool Send(const Plan &plan, Worker &w, int chunk) {
  int32_t head[2] = {chunk, plan.first[chunk + 1] - plan.first[chunk]};
  struct iovec parts[2] = {{head, sizeof head},
                           {const_cast<int *>(plan.order + plan.first[chunk]),
                            sizeof(int32_t) * static_cast<size_t>(head[1])}};
  struct msghdr m = {};
  m.msg_iov = parts;
  m.msg_iovlen = 2;
  while (m.msg_iovlen > 0) {
    ssize_t n = sendmsg(w.fd, &m, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (; m.msg_iovlen > 0 && static_cast<size_t>(n) >= m.msg_iov->iov_len;
         m.msg_iov++, m.msg_iovlen--)
      n -= static_cast<ssize_t>(m.msg_iov->iov_len);
    if (m.msg_iovlen > 0) {
      m.msg_iov->iov_base = static_cast<char *>(m.msg_iov->iov_base) + n;
      m.msg_iov->iov_len -= static_cast<size_t>(n);
    }
  }
  return true;
}

// Keeps w two chunks ahead, the one it runs and the next, so that it never
// waits for this process between two; tells it once there are no more, and
// it ends. Past the cap only the chunk that holds the earliest input not
// done goes out.
void HandOut(Set &s, Worker &w) {
  while (!w.closed && w.queued < 2) {
    if (Ended || s.nextChunk >= s.plan.chunks) {
      w.closed = true;
      w.waiting = false;
      shutdown(w.fd, SHUT_WR);
      return;
    }
    const bool earliest = s.next < s.plan.count && s.plan.chunkOf[s.next] >= s.nextChunk;
    w.waiting = s.heldBytes > s.cap && !earliest;
    if (w.waiting) return;
    if (!Send(s.plan, w, s.nextChunk)) {
      w.closed = true;  // gone: another worker takes the chunk
      return;
    }
    w.chunks[w.queued++] = s.nextChunk++;
  }
}

bool Hold(Set &s, int input, const char *record, size_t n) {
  char *bytes = static_cast<char *>(std::malloc(n));
  if (!bytes) return false;
  std::memcpy(bytes, record, n);
  if (!Push(s.held, input, bytes, static_cast<uint32_t>(n))) {
    std::free(bytes);
    return false;
  }
  s.heldBytes += n;
  return true;
}

// The held lines of input n, through the printer in the order they came,
// and the line of an input its worker left.
void PutOut(Set &s, int n) {
  for (Held &h = s.held; h.count && h.lines[0].input <= n; Pop(h)) {
    const Held::Line &top = h.lines[0];
    Record r;
    std::memcpy(&r, top.bytes, sizeof r);
    Pieces line;
    line.parts[0] = {top.bytes + sizeof r, r.value};
    line.count = 1;
    if (Ended != SIGPIPE) s.status = Worse(s.status, WriteLine(line, static_cast<To>(r.to), 0));
    s.heldBytes -= top.length;
    std::free(top.bytes);
  }
  if (s.fate[n] == Pending || s.fate[n] == Through || Ended == SIGPIPE) return;
  Words w = {s.work.self};
  w.in = s.work.names[n];
  w.signal = s.fate[n];
  s.status = Worse(s.status, PrintRow(Line::NotFinished, w));
}

// Every input whose chunk is done, and all before it, has its lines out;
// lines the cap held back may let a waiting worker go on.
void Advance(Set &s) {
  while (s.next < s.plan.count && s.chunkDone[s.plan.chunkOf[s.next]]) PutOut(s, s.next++);
  for (int w = 0; w < s.count; w++)
    if (s.workers[w].waiting) HandOut(s, s.workers[w]);
}

void MarkDone(Set &s, const Record &r, const char *figures) {
  Figures f;
  std::memcpy(&f, figures, sizeof f);
  s.fate[r.input] = Through;
  s.status = Worse(s.status, static_cast<int>(r.value));
  s.done++;
  s.bytes += f.bytes;
  s.headers += f.headers;
  BatchProgress(s.done, s.bytes, s.headers);
}

// The whole records in w's bytes; false where one can't be kept.
bool Take(Set &s, Worker &w) {
  size_t at = 0;
  bool ok = true;
  while (w.have - at >= sizeof(Record)) {
    Record r;
    std::memcpy(&r, w.bytes + at, sizeof r);
    const size_t n = sizeof r + (r.kind == Kind::Line   ? r.value
                                 : r.kind == Kind::Done ? sizeof(Figures)
                                                        : 0);
    if (w.have - at < n) break;
    const bool of = r.input >= 0 && r.input < s.plan.count;
    if (r.kind == Kind::Line && of) ok = Hold(s, r.input, w.bytes + at, n) && ok;
    if (r.kind == Kind::Done && of) MarkDone(s, r, w.bytes + at + sizeof r);
    if (r.kind == Kind::ChunkDone && w.queued > 0 && r.input == w.chunks[0]) {
      s.chunkDone[w.chunks[0]] = true;
      w.chunks[0] = w.chunks[1];
      w.queued--;
      HandOut(s, w);
      Advance(s);
    }
    at += n;
  }
  std::memmove(w.bytes, w.bytes + at, w.have - at);
  w.have -= at;
  return ok;
}

// Reads what w sent: false once it has sent all it will.
bool Read(Set &s, Worker &w) {
  if (w.room - w.have < 4096) {
    const size_t room = w.room ? 2 * w.room : 65536;
    char *bytes = static_cast<char *>(std::realloc(w.bytes, room));
    if (!bytes) return false;
    w.bytes = bytes;
    w.room = room;
  }
  ssize_t n = read(w.fd, w.bytes + w.have, w.room - w.have);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  w.have += static_cast<size_t>(n);
  if (!Take(s, w)) s.status = Worse(s.status, 3);
  return true;
}

// A signal that ends a run: a worker ended by it ends the batch so.
bool EndsTheRun(int sig) {
  return sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGPIPE;
}

// The inputs of w's chunks whose records it did not send: one it finished
// has its status, its lines lost with the worker; one it did not gets the
// line that its worker ended by sig, or, for an end that was no signal,
// the status.
void Lose(Set &s, const Worker &w, int sig) {
  for (int k = 0; k < w.queued; k++)
    for (int at = s.plan.first[w.chunks[k]]; at < s.plan.first[w.chunks[k] + 1]; at++) {
      const int n = s.plan.order[at];
      if (s.fate[n] != Pending) continue;
      if (Finishes[n]) {
        s.fate[n] = Through;
        s.status = Worse(s.status, Finishes[n] - 1);
        continue;
      }
      if (sig) s.fate[n] = static_cast<unsigned char>(sig);
      s.status = Worse(s.status, 3);
    }
}

// A worker that sent all it will is reaped, its pid no longer one the
// handler passes signals to. Its chunks not finished are lost: with no more
// lines where the run was ended, else with the line of each input left.
void Reap(Set &s, Worker &w) {
  close(w.fd);
  w.fd = -1;
  int wstatus = 0;
  BlockSignals(SIG_BLOCK);
  while (waitpid(w.pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  Workers[&w - s.workers] = 0;
  BlockSignals(SIG_UNBLOCK);
  const int sig = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  const bool clean = WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
  if (sig && EndsTheRun(sig) && !Ended) PassOn(sig);
  const bool killed = sig && !EndsTheRun(sig);  // by a signal the run did not send
  if (!Ended || killed) Lose(s, w, killed ? sig : 0);
  if (!Ended && !clean && !sig) s.status = Worse(s.status, 3);
  for (int k = 0; k < w.queued; k++) s.chunkDone[w.chunks[k]] = true;
  w.queued = 0;
  w.closed = true;
  w.waiting = false;
  Advance(s);
}

void Loop(Set &s) {
  struct pollfd fds[MaxWorkers];
  for (;;) {
    int n = 0;
    int of[MaxWorkers];
    for (int w = 0; w < s.count; w++)
      if (s.workers[w].fd >= 0) fds[n] = {s.workers[w].fd, POLLIN, 0}, of[n++] = w;
    if (n == 0) return;
    if (Ended)  // no more work: each worker ends with the chunk it has
      for (int w = 0; w < s.count; w++)
        if (s.workers[w].waiting) HandOut(s, s.workers[w]);
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int k = 0; k < n; k++)
      if (fds[k].revents && !Read(s, s.workers[of[k]])) Reap(s, s.workers[of[k]]);
  }
}

// A test's hook: a small cap shows the batch holding its work back.
size_t CapOf() {
  const char *cap = std::getenv("HDRALIGN_TEST_HELD_CAP");
  return cap && *cap ? static_cast<size_t>(std::strtoull(cap, nullptr, 10)) : HeldCap;
}

}  // namespace

bool MakePlan(const int *group, int count, int workers, Plan &plan) {
  plan.count = count;
  plan.order = Allocate<int>(count);
  plan.first = Allocate<int>(count + 1);
  plan.chunkOf = Allocate<int>(count);
  int *after = Allocate<int>(count);  // the next of one's group; a group's first is its number
  const bool ok = plan.order && plan.first && plan.chunkOf && after;
  if (ok) {
    for (int n = 0; n < count; n++) plan.chunkOf[n] = after[n] = -1;
    for (int n = count - 1; n >= 0; n--)
      if (group[n] != n) after[n] = after[group[n]], after[group[n]] = n;
    int size = count / (workers * 8 > 0 ? workers * 8 : 1);
    size = size < 1 ? 1 : size > MaxChunk ? MaxChunk : size;
    int at = 0;
    plan.chunks = 0;
    for (int n = 0; n < count; n++) {
      if (plan.chunkOf[n] >= 0) continue;
      if (at == 0 || at - plan.first[plan.chunks - 1] >= size) plan.first[plan.chunks++] = at;
      for (int m = group[n]; m >= 0; m = after[m])
        plan.order[at++] = m, plan.chunkOf[m] = plan.chunks - 1;
    }
    plan.first[plan.chunks] = at;
  }
  Release(after, count);
  if (!ok) FreePlan(plan);
  return ok;
}

void FreePlan(Plan &plan) {
  Release(plan.order, plan.count);
  Release(plan.first, plan.count + 1);
  Release(plan.chunkOf, plan.count);
  plan = Plan{};
}

int JobsAsked(int jobs) {
  if (jobs != 0) return jobs < 0 ? 1 : jobs;
  cpu_set_t set;
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return cpus > 0 ? cpus : 1;
}

int RunOnWorkers(const Plan &plan, int workers, const Work &work) {
  int want = workers < plan.chunks ? workers : plan.chunks;
  const int room = DescriptorRoom();
  if (want > room) want = room;
  if (want < 2) return -1;
  Worker ws[MaxWorkers];
  Set s = {plan, work, ws, 0, 0, nullptr, {}, 0, CapOf(), 0, 0, nullptr, 0, 0, 0};
  const size_t count = static_cast<size_t>(plan.count ? plan.count : 1);
  s.chunkDone = static_cast<bool *>(std::calloc(static_cast<size_t>(plan.chunks), sizeof(bool)));
  s.fate = Allocate<unsigned char>(count);
  void *shared = mmap(nullptr, count, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  Finishes = shared == MAP_FAILED ? nullptr : static_cast<unsigned char *>(shared);
  BlockSignals(SIG_BLOCK);
  const int started = s.chunkDone && s.fate && Finishes ? Start(s, want) : 0;
  if (started > 0) PassSignalsWith(PassOn);
  BlockSignals(SIG_UNBLOCK);
  if (started > 0) {
    BatchProgressStart(plan.count, work.total);
    for (int w = 0; w < s.count; w++) HandOut(s, ws[w]);
    Loop(s);
    for (int n = s.next; n < plan.count; n++) PutOut(s, n);  // the inputs a signal left
    if (s.nextChunk < plan.chunks && !Ended) s.status = Worse(s.status, 3);  // every worker lost
  }
  for (int w = 0; w < s.count; w++) std::free(ws[w].bytes);
  std::free(s.chunkDone);
  std::free(s.held.lines);
  Release(s.fate, count);
  if (Finishes) munmap(Finishes, count);
  Finishes = nullptr;
  if (Ended) DieBy(Ended);
  return started > 0 ? s.status : -1;
}

}  // namespace frontend
