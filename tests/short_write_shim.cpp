// Loaded into the program with LD_PRELOAD: every write(2) that the program
// calls by that name takes at most 64 KiB, as a pipe, a socket or NFS may
// take less than asked. The stdio streams write through the C library's own
// call, which this can't reach. When HDRALIGN_SHIM_LOG names a file, the
// number of writes cut is put there at exit: a missing file means the shim
// was not loaded, or the program did not exit.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

using WriteCall = ssize_t (*)(int, const void *, size_t);

constexpr size_t Most = 64 << 10;

WriteCall real;
size_t cut;  // the program has one thread

WriteCall Real() {
  if (!real) real = reinterpret_cast<WriteCall>(dlsym(RTLD_NEXT, "write"));
  return real;
}

__attribute__((destructor)) void Report() {
  const char *log = std::getenv("HDRALIGN_SHIM_LOG");
  if (!log || !Real()) return;
  int fd = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[32];
  int n = std::snprintf(line, sizeof line, "%zu\n", cut);
  if (Real()(fd, line, static_cast<size_t>(n)) != n) unlink(log);
  close(fd);
}

}  // namespace

extern "C" ssize_t write(int fd, const void *buf, size_t n) {
  if (n > Most) {
    n = Most;
    cut++;
  }
  return Real()(fd, buf, n);
}
