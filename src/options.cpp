#include "options.h"

#include <getopt.h>

#include <cstdint>
#include <cstring>

namespace frontend {

namespace {

constexpr uint64_t MaxBlockSize = 1 << 20;

enum LongOnly { Check = 256, ProgressOption, Sync, Help, Version, FilesFrom };

}  // namespace

const char *const HelpText =
    "  -b, --block-size=N  put each brace at offset N - 2 of an N-byte block: N a\n"
    "                      power of two from 512 to 1M, digits with an optional K\n"
    "                      or M (default 512)\n"
    "  -n, --no-clobber    refuse an output file that already exists\n"
    "  -t, --target-directory=DIR\n"
    "                      write each input's .mod file into DIR\n"
    "  -i, --in-place      replace each input by its aligned bytes\n"
    "      --files0-from=F take the inputs from F (- for standard input), each\n"
    "                      name ended by a NUL byte, as find -print0 writes them\n"
    "      --check         read each file, write nothing, and tell whether\n"
    "                      aligning it would change it\n"
    "  -v, --verbose       print a line for each file: its headers and spaces\n"
    "      --progress      show the progress on standard error\n"
    "      --sync          have each output on the disk before going on\n"
    "      --help          print this help and exit\n"
    "      --version       print the version and exit\n"
    "See the manual page hdralign(1) for the details.\n";

namespace {

// Decimal digits with at most one suffix, K or M: nothing else, so that a
// typo never turns into some other block.
bool ParseBlockSize(const char *text, int &size) {
  uint64_t n = 0;
  const char *p = text;
  for (; *p >= '0' && *p <= '9'; p++) {
    n = n * 10 + static_cast<uint64_t>(*p - '0');
    if (n > MaxBlockSize) return false;
  }
  if (p == text) return false;
  if (*p == 'k' || *p == 'K')
    n <<= 10, p++;
  else if (*p == 'm' || *p == 'M')
    n <<= 20, p++;
  if (*p != '\0' || n < AlignSize || n > MaxBlockSize || (n & (n - 1)) != 0) return false;
  size = static_cast<int>(n);
  return true;
}

Options Refuse(Options opt, Command c, const char *bad, const char *bad2 = "") {
  opt.command = c;
  opt.bad = bad;
  opt.bad2 = bad2;
  return opt;
}

bool StartsWith(const char *s, const char *prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Whether an argument reads as -t, -i or --files0-from, as getopt_long
// would read it: a long name abbreviated, or a cluster of short options.
bool IsBatchOption(const char *a) {
  if (StartsWith(a, "--")) {
    size_t n = std::strcspn(a + 2, "=");
    static const char *const names[] = {"target-directory", "in-place", "files0-from"};
    for (const char *name : names)
      if (n > 0 && std::strncmp(a + 2, name, n) == 0) return true;
    return false;
  }
  for (const char *p = a[0] == '-' ? a + 1 : ""; *p && *p != 'b'; p++)
    if (*p == 't' || *p == 'i') return true;
  return false;
}

// The lines a command line gets before anything is opened, the first that
// applies. An option after the files would otherwise be taken for a file:
// "a.dat b.dat -t out" would write a.dat's output over b.dat.
Options Validate(Options opt) {
  const bool batch = opt.targetDir || opt.inPlace;
  if (!opt.check)
    for (int n = 1; n < opt.count; n++)
      if (IsBatchOption(opt.operands[n])) return Refuse(opt, Command::AfterFiles, opt.operands[n]);
  const char *t = "--target-directory", *i = "--in-place", *c = "--check";
  if (opt.targetDir && opt.inPlace) return Refuse(opt, Command::Conflict, t, i);
  if (opt.check && opt.targetDir) return Refuse(opt, Command::Conflict, c, t);
  if (opt.check && opt.inPlace) return Refuse(opt, Command::Conflict, c, i);
  if (opt.inPlace && opt.noClobber) return Refuse(opt, Command::Conflict, i, "--no-clobber");
  if (opt.list && opt.count > 0) return Refuse(opt, Command::OperandsWithList, "");
  if (opt.list && !batch && !opt.check) return Refuse(opt, Command::ListAlone, "");
  if (opt.count < 1 && !opt.list) return Refuse(opt, Command::Usage, "");
  opt.command = opt.check ? Command::Check : batch ? Command::Batch : Command::Align;
  return opt;
}

}  // namespace

// Options come before the input path only: "+" stops getopt_long at the
// first operand, so that "in.dat -n" writes a file named -n as it always did.
Options ReadOptions(int argc, char **argv) {
  Options opt;
  opt.self = argc > 0 && argv[0] && argv[0][0] ? argv[0] : "hdralign";
  opt.operands = argv + (argc > 0 ? argc : 0);
  opt.count = 0;
  if (argc < 1) return Refuse(opt, Command::Usage, "");
  static const option longs[] = {
      {"block-size", required_argument, nullptr, 'b'},
      {"no-clobber", no_argument, nullptr, 'n'},
      {"check", no_argument, nullptr, Check},
      {"progress", no_argument, nullptr, ProgressOption},
      {"sync", no_argument, nullptr, Sync},
      {"target-directory", required_argument, nullptr, 't'},
      {"in-place", no_argument, nullptr, 'i'},
      {"files0-from", required_argument, nullptr, FilesFrom},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, Help},
      {"version", no_argument, nullptr, Version},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  for (;;) {
    int at = optind;
    int c = getopt_long(argc, argv, "+:b:nt:iv", longs, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'b':
        if (!ParseBlockSize(optarg, opt.blockSize))
          return Refuse(opt, Command::InvalidBlockSize, optarg);
        break;
      case 'n':
        opt.noClobber = true;
        break;
      case Check:
        opt.check = true;
        break;
      case 't':
        opt.targetDir = optarg;
        break;
      case 'i':
        opt.inPlace = true;
        break;
      case FilesFrom:
        opt.list = optarg;
        break;
      case 'v':
        opt.verbose = true;
        break;
      case ProgressOption:
        opt.progress = true;
        break;
      case Sync:
        opt.sync = true;
        break;
      case Help:
        return Refuse(opt, Command::Help, "");
      case Version:
        return Refuse(opt, Command::Version, "");
      case ':':
        if (optopt == 'b') return Refuse(opt, Command::InvalidBlockSize, "");
        if (optopt == 't' || optopt == FilesFrom) return Refuse(opt, Command::Usage, "");
        [[fallthrough]];
      default:
        return Refuse(opt, Command::UnknownOption, argv[at]);
    }
  }
  opt.operands = argv + optind;
  opt.count = argc - optind;
  return Validate(opt);
}

}  // namespace frontend
