// --help and --version: the text that lists the options, and the answer
// printed on standard output.
#include "help.h"

#include <cerrno>
#include <cstdio>

#include "lines.h"
#include "printer.h"

namespace frontend {

namespace {

const char *const HelpText =
    "  -b, --block-size=N  put each brace at offset N - 2 of an N-byte block: N a\n"
    "                      power of two from 512 to 1M, digits with an optional K\n"
    "                      or M (default 512)\n"
    "  -n, --no-clobber    refuse an output file that already exists\n"
    "  -t, --target-directory=DIR\n"
    "                      write each input's .mod file into DIR\n"
    "  -i, --in-place      replace each input by its aligned bytes\n"
    "  -j, --jobs=N        run a batch on N worker processes (0: one a CPU)\n"
    "      --files0-from=F take the inputs from F (- for standard input), each\n"
    "                      name ended by a NUL byte, as find -print0 writes them\n"
    "      --check         read each file, write nothing, and tell whether\n"
    "                      aligning it would change it\n"
    "  -v, --verbose       print a line for each file: its headers and spaces\n"
    "      --progress      show the progress on standard error\n"
    "      --parents       with -t, write each output below DIR in its input's\n"
    "                      directories, made where missing\n"
    "      --sync          have each output on the disk before going on\n"
    "      --help          print this help and exit\n"
    "      --version       print the version and exit\n"
    "See the manual page hdralign(1) for the details.\n";

}  // namespace

// Help and version are the data asked for, on standard output: a failing
// write of them is a failing run, said on standard error. A standard output
// closed at the start takes nothing.
int Help(const Options &opt, Closed closed) {
  RouteLines(true, false);
  int error = EBADF;
  if (!closed.out) {
    if (opt.command == Command::Help)
      std::printf(
          "Usage: %s input-file [output-file]\n"
          "  or:  %s -t DIR input-file...\n"
          "  or:  %s -i input-file...\n"
          "  or:  %s --check file...\n%s",
          opt.self, opt.self, opt.self, opt.self, HelpText);
    else
      std::printf("hdralign %s\n", HDRALIGN_VERSION);
    error = std::fclose(stdout) == 0 ? 0 : errno;
  }
  if (!error) return 0;
  Words w = {opt.self, "", "-"};
  w.error = error;
  return PrintRow(Line::WriteOutput, w);
}

}  // namespace frontend
