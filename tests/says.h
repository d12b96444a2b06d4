// The program's lines as the manual page words them, spelled here apart from
// the program's own table: a line changed there fails the tests that expect
// it here. Says is made with the name the program is run by.
#ifndef HDRALIGN_SAYS_H
#define HDRALIGN_SAYS_H

#include <cstdint>
#include <string>
#include <utility>

// Builds each expected line as one finished string, newline included, so that a test can compare
// it whole with what a run printed. The messages that begin with the program's name are put
// together by Line, which adds that name and the newline, while Q puts the quotes around the
// values they name. The lines of -v are static and go without the name, so they need no object.
// The only state is the name, which no method changes, so calls may come in any order.
class Says {
 public:
  explicit Says(std::string self) : self_(std::move(self)) {}

  // The usage error and the options that can't be read: status 1.
  std::string Usage() const { return "Usage: " + self_ + " input-file [output-file]\n"; }
  std::string Unknown(const std::string &option) const {
    // The hint is quoted as one command, not word by word: for a program run as "./hdralign" it
    // ends in (try "./hdralign --help").
    return Line("unknown option " + Q(option) + " (try " + Q(self_ + " --help") + ")");
  }
  std::string Ambiguous(const std::string &option, const std::string &candidates) const {
    // The candidates go in as they are, without Q, so the caller passes the list already worded
    // and punctuated as it is to be printed.
    return Line("option " + Q(option) + " is ambiguous: " + candidates + " (try " +
                Q(self_ + " --help") + ")");
  }
  std::string InvalidBlock(const std::string &value) const {
    // The value is text, not a number, so that one that doesn't parse can be expected back as it
    // was typed. The limits are fixed words here.
    return Line("invalid block size " + Q(value) + " (a power of two from 512 to 1M)");
  }
  std::string InvalidJobs(const std::string &value) const {
    return Line("invalid number of jobs " + Q(value) + " (0, or 1 to 256)");
  }
  std::string JobsNeedBatch() const {
    return Line("\"--jobs\" needs \"--target-directory\", \"--in-place\" or \"--check\"");
  }
  std::string After(const std::string &option) const {
    return Line("option " + Q(option) + " after the files: options come first (try " +
                Q(self_ + " --help") + ")");
  }
  std::string Combined(const std::string &a, const std::string &b) const {
    // The options appear in the order passed: swapping a and b gives another line, and a
    // comparison for equality fails.
    return Line("options " + Q(a) + " and " + Q(b) + " cannot be combined (try " +
                Q(self_ + " --help") + ")");
  }
  std::string WithOperands() const {
    return Line("file operands cannot be combined with \"--files0-from\"");
  }
  std::string ParentsNeedTarget() const {
    return Line("\"--parents\" needs \"--target-directory\"");
  }
  std::string NeedsBatch() const {
    return Line("\"--files0-from\" needs \"--target-directory\", \"--in-place\" or \"--check\"");
  }

  // A file refused or failed: status 2, or 3 for a read, write or memory.
  std::string CannotOpenList(const std::string &list) const {
    return Line("cannot open file list " + Q(list));
  }
  std::string CannotReadList(const std::string &list, const std::string &reason) const {
    // The reason follows the last colon bare, as in "No space left on device" for a failed write.
    return Line("cannot read file list " + Q(list) + ": " + reason);
  }
  std::string NotDir(const std::string &dir) const {
    return Line("target directory " + Q(dir) + " is not a directory");
  }
  std::string EmptyName(const std::string &list) const {
    // Here the quoted list comes first, so the line has two colons: one after the program's name
    // and one after the list.
    return Line(Q(list) + ": empty file name in the list");
  }
  std::string NotRegular(const std::string &in) const {
    return Line("input file " + Q(in) + " is not a regular file");
  }
  std::string OtherLinks(const std::string &in) const {
    return Line("input file " + Q(in) + " has other links");
  }
  std::string DotDot(const std::string &in) const {
    return Line("input file " + Q(in) + " has \"..\" in its path");
  }
  std::string NotADirectory(const std::string &dir) const {
    return Line("output directory " + Q(dir) + " is not a directory");
  }
  std::string CannotMake(const std::string &dir, const std::string &reason) const {
    return Line("cannot make directory " + Q(dir) + ": " + reason);
  }
  std::string InputOfTheRun(const std::string &out) const {
    return Line("output file " + Q(out) + " is an input of this run");
  }
  std::string AlsoOutput(const std::string &out, const std::string &first) const {
    // Both arguments are strings, so the compiler can't catch them swapped: the output comes
    // first, then the name it is already the output of.
    return Line("output file " + Q(out) + " is also the output of " + Q(first));
  }
  std::string CannotOpen(const std::string &in) const {
    return Line("cannot open input file " + Q(in));
  }
  std::string CannotOpenOut(const std::string &out) const {
    return Line("cannot open output file " + Q(out));
  }
  std::string IsTheInput(const std::string &out) const {
    return Line("output file " + Q(out) + " is the input file");
  }
  std::string Exists(const std::string &out) const {
    return Line("output file " + Q(out) + " exists");
  }
  std::string CannotRead(const std::string &in, const std::string &reason) const {
    return Line("cannot read input file " + Q(in) + ": " + reason);
  }
  std::string Changed(const std::string &in) const {
    return Line("input file " + Q(in) + " changed while it was read");
  }
  std::string CannotWrite(const std::string &out, const std::string &reason) const {
    return Line("cannot write output file " + Q(out) + ": " + reason);
  }
  std::string CannotRemove(const std::string &file, const std::string &reason) const {
    return Line("cannot remove " + Q(file) + ": " + reason);
  }
  std::string NotFinished(const std::string &in, int sig) const {
    // The signal is printed as its number, not its name: SIGKILL gives 9.
    return Line("input file " + Q(in) + " was not finished: a worker ended by signal " +
                std::to_string(sig));
  }
  std::string OutOfMemory() const { return Line("out of memory"); }

  // --check: status 4 for a file that aligning would change.
  std::string NotAligned(const std::string &file, uint64_t offset) const {
    // Unlike the refusals above, the file stands without quotes. The 64-bit offset keeps a place
    // past 4 GiB whole.
    return Line(file + ": header at offset " + std::to_string(offset) + " is not aligned");
  }

  // The lines of -v, which change no status.
  static std::string Told(const std::string &in, const std::string &out, uint64_t headers,
                          uint64_t spaces) {
    // For example, 3 headers and 40 spaces give "a.dat -> a.mod: 3 headers, 40 spaces".
    return in + " -> " + out + ": " + Counted(headers, spaces);
  }
  static std::string ToldInPlace(const std::string &in, uint64_t headers, uint64_t spaces) {
    return in + ": " + Counted(headers, spaces);
  }
  static std::string ToldAligned(const std::string &in, uint64_t headers) {
    // This doesn't go through Counted, so it has to end the line itself.
    return in + ": " + std::to_string(headers) + " headers, already aligned\n";
  }
  static std::string ToldChecked(const std::string &file, uint64_t headers) {
    return file + ": " + std::to_string(headers) + " headers, aligned\n";
  }

 private:
  // Nothing inside s is escaped: a quote or a newline in a name comes out as it is.
  static std::string Q(const std::string &s) { return "\"" + s + "\""; }
  static std::string Counted(uint64_t headers, uint64_t spaces) {
    // The plural is fixed, so a count of one reads "1 headers". The newline is added here, and
    // callers must not add another.
    return std::to_string(headers) + " headers, " + std::to_string(spaces) + " spaces\n";
  }
  // The text comes without a newline of its own, or the expected output would hold an empty line.
  std::string Line(const std::string &text) const { return self_ + ": " + text + "\n"; }

  std::string self_;
};

#endif
