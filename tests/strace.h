// strace, which the tests that inject faults or
// trace calls need; they skip themselves with Strace().unusable where it
// can't be used.
#ifndef HDRALIGN_STRACE_H
#define HDRALIGN_STRACE_H

#include <string>
#include <vector>

#include "run.h"

// The strace to run, and the reason it can't be used here when it can't.
struct Tracer {
  std::string path, unusable;
};

inline const Tracer &Strace() {
  static const Tracer tracer = [] {
    Tracer t{FindInPath("strace"), ""};
    if (t.path.empty()) {
      t.unusable = "strace is not installed (not found in PATH)";
      return t;
    }
    std::vector<std::string> args = {"strace", "-o", "/dev/null", "true"};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = RunProgram(t.path.c_str(), argv.data(), "/").status;
    if (status != 0)
      t.unusable = "strace cannot trace here (ptrace not permitted?): " +
                   std::string("\"strace -o /dev/null true\" exited with status ") +
                   std::to_string(status);
    return t;
  }();
  return tracer;
}

#endif
