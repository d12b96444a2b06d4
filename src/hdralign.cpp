// The front end: takes the command line, fixes the output path, opens the
// two files, runs the pass and turns its result into a line and a status.
#include "hdralign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if __has_include(<stdio_ext.h>)
#include <stdio_ext.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

char OutFileName[NameSize];

bool CreateFileName(const char *Input) {
  const char *slash = std::strrchr(Input, '/');
  const char *base = slash ? slash + 1 : Input;
  const char *dot = std::strrchr(base, '.');
  size_t stem = dot ? static_cast<size_t>(dot - base) : std::strlen(base);
  OutFileName[0] = '\0';
  if (stem + sizeof ".mod" > sizeof OutFileName) return false;
  std::memcpy(OutFileName, base, stem);
  std::memcpy(OutFileName + stem, ".mod", sizeof ".mod");
  return true;
}

namespace {

enum class Opened { Yes, Failed, IsInput };

// fopen succeeds on a directory; the read would fail only later.
std::FILE *OpenInput(const char *path) {
  std::FILE *in = std::fopen(path, "rb");
  struct stat st;
  if (in && (fstat(fileno(in), &st) != 0 || S_ISDIR(st.st_mode))) {
    std::fclose(in);
    return nullptr;
  }
  return in;
}

bool FixOutFileName(int argc, char **argv) {
  if (argc == 2) return CreateFileName(argv[1]);
  if (std::strlen(argv[2]) >= sizeof OutFileName) return false;
  std::strcpy(OutFileName, argv[2]);
  return true;
}

// Opens the output as "wb" would, but truncates only after making sure that
// it is not the input: "wb" itself would empty the input before its first read.
Opened OpenOutput(const char *path, std::FILE *in, std::FILE **out) {
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Opened::Failed;
  struct stat o, i;
  if (fstat(fd, &o) != 0 || fstat(fileno(in), &i) != 0) {
    close(fd);
    return Opened::Failed;
  }
  if (S_ISREG(o.st_mode) && o.st_dev == i.st_dev && o.st_ino == i.st_ino) {
    close(fd);
    return Opened::IsInput;
  }
  if ((S_ISREG(o.st_mode) && ftruncate(fd, 0) != 0) || !(*out = fdopen(fd, "wb"))) {
    close(fd);
    return Opened::Failed;
  }
  return Opened::Yes;
}

// A full disk or a failing device often shows only when the last buffer is
// written at close, so the close is checked like every write.
int CloseOutput(std::FILE *out) {
  bool bad = std::ferror(out);
  if (std::fclose(out) != 0) return errno;
  return bad ? EIO : 0;
}

// The streams' default buffers cost system calls: the output's 4 KiB one
// turns every 4 KiB into a write, where headers are dense some 40 times as
// many writes as a copy in 1 MiB blocks makes, and the input's splits each
// 1 MiB chunk into three reads. A larger output buffer lets the writes reach
// the kernel in long runs (a whole window's write still goes mostly straight
// from the window), and an unbuffered input makes each chunk one read
// straight into the window. The program has one thread, so the streams' locks
// are only a cost, some 10% of a run where headers are dense. Called once,
// after both streams are open and before either is used.
void SetBuffers(std::FILE *in, std::FILE *out) {
  static char buffer[OutBufferSize];
  std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
  std::setvbuf(in, nullptr, _IONBF, 0);
#if __has_include(<stdio_ext.h>)
  __fsetlocking(in, FSETLOCKING_BYCALLER);
  __fsetlocking(out, FSETLOCKING_BYCALLER);
#endif
}

}  // namespace

int main(int argc, char **argv) {
  const char *self = argc > 0 && argv[0] && argv[0][0] ? argv[0] : "hdralign";
  if (argc < 2) {
    std::printf("Usage: %s input-file [output-file]\n", self);
    return 1;
  }

  std::FILE *in = OpenInput(argv[1]);
  if (!in) {
    std::printf("%s: cannot open input file \"%s\"\n", self, argv[1]);
    return 2;
  }

  std::FILE *out = nullptr;
  const char *outName = argc > 2 ? argv[2] : OutFileName;
  Opened opened = FixOutFileName(argc, argv) ? OpenOutput(OutFileName, in, &out) : Opened::Failed;
  if (opened == Opened::IsInput) {
    std::printf("%s: output file \"%s\" is the input file\n", self, outName);
    return 2;
  }
  if (opened == Opened::Failed) {
    std::printf("%s: cannot open output file \"%s\"\n", self, outName);
    return 2;
  }

  SetBuffers(in, out);
  AlignResult r = AlignHeaders(in, out);
  std::fclose(in);
  int closeError = CloseOutput(out);
  if (r.fault == Fault::None && closeError) r = {Fault::Write, closeError};

  if (r.fault == Fault::Read) {
    std::printf("%s: cannot read input file \"%s\": %s\n", self, argv[1], std::strerror(r.error));
    return 3;
  }
  if (r.fault == Fault::Write) {
    std::printf("%s: cannot write output file \"%s\": %s\n", self, outName, std::strerror(r.error));
    return 3;
  }
  return 0;
}
