#include "options.h"

#include <getopt.h>

#include <cstdint>

namespace {

constexpr uint64_t MaxBlockSize = 1 << 20;

enum LongOnly { Check = 256, ProgressOption, Sync, Help, Version };

}  // namespace

const char *const HelpText =
    "  -b, --block-size=N  align each brace to the end of an N-byte block: a power of\n"
    "                      two from 512 to 1M, with an optional K or M (default 512)\n"
    "  -n, --no-clobber    refuse an output file that already exists\n"
    "      --check         read each input-file, write nothing, and tell whether\n"
    "                      aligning it would change it\n"
    "      --progress      show the progress on standard error\n"
    "      --sync          have the output on the disk before exiting\n"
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

Options Refuse(Options opt, Command c, const char *bad) {
  opt.command = c;
  opt.bad = bad;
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
      {"help", no_argument, nullptr, Help},
      {"version", no_argument, nullptr, Version},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  for (;;) {
    int at = optind;
    int c = getopt_long(argc, argv, "+:b:n", longs, nullptr);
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
        opt.command = Command::Check;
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
        [[fallthrough]];
      default:
        return Refuse(opt, Command::UnknownOption, argv[at]);
    }
  }
  opt.operands = argv + optind;
  opt.count = argc - optind;
  return opt.count < 1 ? Refuse(opt, Command::Usage, "") : opt;
}
