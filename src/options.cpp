// Reading the command line: the one table of options, read by getopt_long
// and by the look at the arguments after the files.
#include "options.h"

#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace frontend {

namespace {

constexpr uint64_t MaxBlockSize = 1 << 20;
constexpr int MaxJobs = 256;

enum LongOnly { Check = 256, ProgressOption, Parents, Sync, Help, Version, FilesFrom };

// Every option, with its short letter where it has one as its value, in the
// order of --help: an ambiguous abbreviation lists its candidates so.
constexpr option Longs[] = {
    {"block-size", required_argument, nullptr, 'b'},
    {"no-clobber", no_argument, nullptr, 'n'},
    {"target-directory", required_argument, nullptr, 't'},
    {"in-place", no_argument, nullptr, 'i'},
    {"files0-from", required_argument, nullptr, FilesFrom},
    {"jobs", required_argument, nullptr, 'j'},
    {"check", no_argument, nullptr, Check},
    {"verbose", no_argument, nullptr, 'v'},
    {"progress", no_argument, nullptr, ProgressOption},
    {"parents", no_argument, nullptr, Parents},
    {"sync", no_argument, nullptr, Sync},
    {"help", no_argument, nullptr, Help},
    {"version", no_argument, nullptr, Version},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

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

// Decimal digits alone, 0 to MaxJobs.
bool ParseJobs(const char *text, int &jobs) {
  int n = 0;
  const char *p = text;
  for (; *p >= '0' && *p <= '9'; p++)
    if ((n = n * 10 + (*p - '0')) > MaxJobs) return false;
  if (p == text || *p != '\0') return false;
  jobs = n;
  return true;
}

Options Refuse(Options opt, Line why, const char *offending, const char *conflicting = "") {
  opt.command = Command::Refused;
  opt.refusal = why;
  opt.offending = offending;
  opt.conflicting = conflicting;
  return opt;
}

Options Answering(Options opt, Command c) {
  opt.command = c;
  return opt;
}

// getopt_long's short options, made from the table when the program is
// built: "+" stops at the first operand, ":" tells a missing value from an
// unknown option.
struct Letters {
  char s[2 + 2 * (sizeof Longs / sizeof *Longs)];
};

constexpr Letters MakeShortOptions() {
  Letters l = {};
  int p = 0;
  l.s[p++] = '+';
  l.s[p++] = ':';
  for (const option &o : Longs) {
    if (!o.name || o.val >= 256) continue;
    l.s[p++] = static_cast<char>(o.val);
    if (o.has_arg == required_argument) l.s[p++] = ':';
  }
  return l;
}

constexpr Letters ShortOptions = MakeShortOptions();

}  // namespace

// As getopt_long matches a long name: the name itself, or a prefix of only
// one name.
const option *MatchLong(const char *name, size_t n, bool &ambiguous) {
  const option *match = nullptr;
  ambiguous = false;
  if (n == 0) return nullptr;
  for (const option *o = Longs; o->name; o++) {
    if (std::strncmp(o->name, name, n) != 0) continue;
    if (o->name[n] == '\0') {
      ambiguous = false;
      return o;
    }
    ambiguous = ambiguous || match;
    match = o;
  }
  return ambiguous ? nullptr : match;
}

const char *ListCandidates(const char *arg, char *buf, size_t size) {
  const char *name = arg + 2;
  const size_t n = std::strcspn(name, "=");
  size_t at = 0;
  buf[0] = '\0';
  for (const option *o = Longs; o->name && at < size; o++)
    if (std::strncmp(o->name, name, n) == 0)
      at += static_cast<size_t>(
          std::snprintf(buf + at, size - at, "%s--%s", at ? ", " : "", o->name));
  return buf;
}

namespace {

// The option an argument "--name" or "--name=value" stands for, as
// MatchLong finds it; nullptr for any other argument.
const option *LongOf(const char *arg, bool &ambiguous) {
  ambiguous = false;
  if (std::strncmp(arg, "--", 2) != 0) return nullptr;
  return MatchLong(arg + 2, std::strcspn(arg + 2, "="), ambiguous);
}

bool IsBatch(const option *o) {
  return o && (o->val == 't' || o->val == 'i' || o->val == 'j' || o->val == FilesFrom ||
               o->val == Parents);
}

const option *ShortOption(char letter) {
  for (const option *o = Longs; o->name; o++)
    if (o->val == static_cast<unsigned char>(letter)) return o;
  return nullptr;
}

// Whether arg is a long option that begins several names.
bool IsAmbiguous(const char *arg) {
  bool ambiguous;
  LongOf(arg, ambiguous);
  return ambiguous;
}

// Whether an argument reads as -t, -i, -j, --files0-from or --parents, as getopt_long
// would read it: a long name abbreviated, or a cluster of short options,
// which ends at an option that takes a value.
bool IsBatchOption(const char *a) {
  bool ambiguous;
  if (std::strncmp(a, "--", 2) == 0) return IsBatch(LongOf(a, ambiguous));
  for (const char *p = a[0] == '-' ? a + 1 : ""; *p; p++) {
    const option *o = ShortOption(*p);
    if (IsBatch(o)) return true;
    if (o && o->has_arg == required_argument) break;
  }
  return false;
}

// In a batch or --check every argument is a file: the first "--" among them
// ends the look for options after the files, and is no file itself; a later
// one is a file named "--". The number of operands before it, or count.
int DropFirstDashes(Options &opt) {
  for (int n = 0; n < opt.count; n++)
    if (std::strcmp(opt.operands[n], "--") == 0) {
      for (int m = n; m + 1 < opt.count; m++) opt.operands[m] = opt.operands[m + 1];
      opt.count--;
      return n;
    }
  return opt.count;
}

// The lines a command line gets before anything is opened, the first that
// applies. An option after the files would otherwise be taken for a file:
// "a.dat b.dat -t out" would write a.dat's output over b.dat. dashes: the
// "--" that getopt_long took came before the files. The one-file form is
// looked at whole, and keeps a "--" among its operands as a file: "a.dat --"
// writes a file named "--".
Options Validate(Options opt, bool dashes) {
  const Settings &s = opt.settings;
  const bool batch = opt.targetDir || s.inPlace;
  const int looked = !batch && !s.check ? opt.count : dashes ? 0 : DropFirstDashes(opt);
  if (!s.check)
    for (int n = 1; n < looked; n++)
      if (IsBatchOption(opt.operands[n])) return Refuse(opt, Line::AfterFiles, opt.operands[n]);
  const char *t = "--target-directory", *i = "--in-place", *c = "--check";
  if (opt.targetDir && s.inPlace) return Refuse(opt, Line::Conflict, t, i);
  if (s.check && opt.targetDir) return Refuse(opt, Line::Conflict, c, t);
  if (s.check && s.inPlace) return Refuse(opt, Line::Conflict, c, i);
  if (s.inPlace && s.noClobber) return Refuse(opt, Line::Conflict, i, "--no-clobber");
  if (opt.list && opt.count > 0) return Refuse(opt, Line::OperandsWithList, "");
  if (opt.parents && !opt.targetDir) return Refuse(opt, Line::ParentsAlone, "");
  if (opt.jobs >= 0 && !batch && !s.check) return Refuse(opt, Line::JobsAlone, "");
  if (opt.list && !batch && !s.check) return Refuse(opt, Line::ListAlone, "");
  if (opt.count < 1 && !opt.list) return Refuse(opt, Line::Usage, "");
  opt.command = s.check ? Command::Check : batch ? Command::Batch : Command::Align;
  return opt;
}

}  // namespace

// Options come before the input path only: getopt_long stops at the first
// operand, so that "in.dat -n" writes a file named -n as it always did.
Options ReadOptions(int argc, char **argv) {
  Options opt;
  opt.self = argc > 0 && argv[0] && argv[0][0] ? argv[0] : "hdralign";
  opt.operands = argv + (argc > 0 ? argc : 0);
  opt.count = 0;
  if (argc < 1) return Refuse(opt, Line::Usage, "");
  opterr = 0;
  bool dashes = false;  // getopt_long took a "--" that ends the options
  for (;;) {
    int at = optind;
    int c = getopt_long(argc, argv, ShortOptions.s, Longs, nullptr);
    dashes = c == -1 && optind == at + 1 && std::strcmp(argv[at], "--") == 0;
    if (c == -1) break;
    switch (c) {
      case 'b':
        if (!ParseBlockSize(optarg, opt.settings.blockSize))
          return Refuse(opt, Line::InvalidBlockSize, optarg);
        break;
      case 'n':
        opt.settings.noClobber = true;
        break;
      case Check:
        opt.settings.check = true;
        break;
      case 't':
        opt.targetDir = optarg;
        break;
      case 'i':
        opt.settings.inPlace = true;
        break;
      case FilesFrom:
        opt.list = optarg;
        break;
      case 'j':
        if (!ParseJobs(optarg, opt.jobs)) return Refuse(opt, Line::InvalidJobs, optarg);
        break;
      case 'v':
        opt.settings.verbose = true;
        break;
      case ProgressOption:
        opt.progress = true;
        break;
      case Parents:
        opt.parents = true;
        break;
      case Sync:
        opt.settings.sync = true;
        break;
      case Help:
        return Answering(opt, Command::Help);
      case Version:
        return Answering(opt, Command::Version);
      case ':':
        if (optopt == 'b') return Refuse(opt, Line::InvalidBlockSize, "");
        if (optopt == 'j') return Refuse(opt, Line::InvalidJobs, "");
        if (optopt == 't' || optopt == FilesFrom) return Refuse(opt, Line::Usage, "");
        [[fallthrough]];
      default:
        if (IsAmbiguous(argv[at])) return Refuse(opt, Line::Ambiguous, argv[at]);
        return Refuse(opt, Line::UnknownOption, argv[at]);
    }
  }
  opt.operands = argv + optind;
  opt.count = argc - optind;
  return Validate(opt, dashes);
}

}  // namespace frontend
