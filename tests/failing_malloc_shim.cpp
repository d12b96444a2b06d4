// Loaded into the program with LD_PRELOAD: counts the program's calls of
// malloc, calloc and realloc, and makes the one numbered HDRALIGN_FAIL_ALLOC
// (from 1) fail with ENOMEM, as when memory runs out. When HDRALIGN_SHIM_LOG
// names a file, the number of calls is put there at exit, for a dry run to
// count them.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

namespace {

unsigned long calls, fail;  // the program has one thread
bool looked;

// The environment is read at the first call, without allocating.
bool Fails() {
  if (!looked) {
    looked = true;
    const char *n = std::getenv("HDRALIGN_FAIL_ALLOC");
    fail = n ? std::strtoul(n, nullptr, 10) : 0;
  }
  return ++calls == fail;
}

__attribute__((destructor)) void Report() {
  const char *log = std::getenv("HDRALIGN_SHIM_LOG");
  if (!log) return;
  int fd = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[32];
  int n = std::snprintf(line, sizeof line, "%lu\n", calls);
  if (write(fd, line, static_cast<size_t>(n)) != n) unlink(log);
  close(fd);
}

}  // namespace

extern "C" void *malloc(size_t n) {
  if (Fails()) return errno = ENOMEM, nullptr;
  return __libc_malloc(n);
}

extern "C" void *calloc(size_t n, size_t size) {
  if (Fails()) return errno = ENOMEM, nullptr;
  return __libc_calloc(n, size);
}

extern "C" void *realloc(void *p, size_t n) {
  if (Fails()) return errno = ENOMEM, nullptr;
  return __libc_realloc(p, n);
}
