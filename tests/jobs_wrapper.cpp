// Runs the program with "-j N" first, N from HDRALIGN_TEST_JOBS, where the
// command line asks for a batch or a check: the batch tests, run through
// it, hold a batch on workers to every line, status and file of one
// process. argv[0] is passed on as it is, for the program's name in lines.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Looks at the options before the first operand, as the program reads
// them: an option with a separate value takes the next argument.
bool AsksForBatch(int argc, char **argv) {
  for (int n = 1; n < argc; n++) {
    const char *a = argv[n];
    if (a[0] != '-' || !a[1] || std::strcmp(a, "--") == 0) return false;
    if (std::strncmp(a, "--", 2) == 0) {
      const size_t length = std::strcspn(a, "=");
      for (const char *name : {"--target-directory", "--in-place", "--check"})
        if (length > 3 && std::strncmp(a, name, length) == 0) return true;
      for (const char *name : {"--block-size", "--files0-from"})
        if (length > 3 && std::strncmp(a, name, length) == 0 && !a[length]) n++;
      continue;
    }
    for (const char *p = a + 1; *p; p++) {
      if (*p == 't' || *p == 'i') return true;
      if (*p == 'b') {
        if (!p[1]) n++;
        break;
      }
    }
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  const char *jobs = std::getenv("HDRALIGN_TEST_JOBS");
  std::vector<char *> args = {argv[0]};
  std::string j = "-j";
  if (jobs && *jobs && AsksForBatch(argc, argv)) {
    args.push_back(j.data());
    args.push_back(const_cast<char *>(jobs));
  }
  for (int n = 1; n < argc; n++) args.push_back(argv[n]);
  args.push_back(nullptr);
  execv(HDRALIGN_BIN, args.data());
  return 127;
}
