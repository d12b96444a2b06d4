// strace for the tests that inject faults or trace calls: the one runner of
// the program under it, and the one reader of its lines. The tests skip
// themselves with Strace().unusable where it can't be used.
#ifndef HDRALIGN_STRACE_H
#define HDRALIGN_STRACE_H

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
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

// One line of a trace, its numbers read where they stand: the first argument
// when it is a number (a descriptor), the last when it is one (a write's
// count), the first string argument (a path), and the result. The line is
// the call's, without -f's process id.
struct TracedCall {
  std::string name, line, path;
  long long fd = -1, size = -1, ret = -1;
};

// strace's lines, with or without -f's process id in front. A short call is
// padded with spaces before its " = "; a string argument shows at most 32
// bytes and then "...", so the last " = " is the result's.
inline std::vector<TracedCall> Calls(const std::string &text) {
  std::vector<TracedCall> calls;
  std::stringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    size_t start = 0;
    while (start < l.size() && (isdigit(static_cast<unsigned char>(l[start])) || l[start] == ' '))
      start++;
    const size_t open = l.find('(', start), eq = l.rfind(" = ");
    if (open == std::string::npos || eq == std::string::npos || eq < open) continue;
    const size_t close = l.rfind(')', eq);
    TracedCall c;
    c.name = l.substr(start, open - start);
    c.line = l.substr(start);
    const char *p = l.c_str();
    char *end;
    long long v = std::strtoll(p + open + 1, &end, 10);
    if (end != p + open + 1) c.fd = v;
    const size_t comma = l.rfind(", ", close);
    if (comma != std::string::npos && comma > open) {
      v = std::strtoll(p + comma + 2, &end, 10);
      if (end == p + close) c.size = v;
    }
    const size_t q = l.find('"', open);
    if (q != std::string::npos && q < eq) c.path = l.substr(q + 1, l.find('"', q + 1) - q - 1);
    c.ret = std::strtoll(p + eq + 3, nullptr, 10);
    calls.push_back(c);
  }
  return calls;
}

// How to trace a run: the calls (comma-separated), the file they are
// restricted to, which -P takes to its descriptors and to the calls that name
// it as the program does ("" for every call), strace's whole "-e inject="
// arguments, and whether the program's own process alone is traced. Child
// processes are traced by default: a step that moves into one must not make
// a check of what the run does pass for want of its calls. Each process may
// have a trace of its own (apart), dir/trace.PID, its calls never split by
// another's.
struct TraceOf {
  std::string calls, file;
  std::vector<std::string> inject;
  bool oneProcess = false;
  bool apart = false;
  std::string appendTo =
      "";  // a file in dir that standard output is appended to, in place of a pipe
};

// Whether the call is an open that makes a new file, under a name or with
// none (O_TMPFILE), and it succeeded.
inline bool Creates(const TracedCall &c) {
  return c.name == "openat" && c.ret >= 0 &&
         (c.line.find("O_CREAT") != std::string::npos ||
          c.line.find("O_TMPFILE") != std::string::npos);
}

// An injection picks its call by its file (TraceOf::file) or by its number
// in a dry trace of the same run, never by a bare number: a call added
// elsewhere in the program would move it onto another call. The number,
// from 1 among the calls named call as strace's "when=" counts them, of the
// first call in a trace that pick takes; 0 where none does.
inline size_t When(const std::string &text, const std::string &call,
                   const std::function<bool(const TracedCall &)> &pick) {
  size_t n = 0;
  for (const TracedCall &c : Calls(text))
    if (c.name == call && (++n, pick(c))) return n;
  return 0;
}

// The number, as When gives it, of the nth call named call (from 1) on a
// descriptor opened by a name that named takes, in a trace of open calls
// and those.
inline size_t WhenOn(const std::string &text, const std::string &call,
                     const std::function<bool(const std::string &)> &named, size_t nth) {
  long long fd = -1;
  size_t seen = 0, n = 0;
  for (const TracedCall &c : Calls(text)) {
    if (c.name.rfind("open", 0) == 0 && c.ret >= 0 && named(c.path)) fd = c.ret;
    if (c.name == call && (++n, fd >= 0 && c.fd == fd) && ++seen == nth) return n;
  }
  return 0;
}

// The same for the nth write.
inline size_t WhenWriting(const std::string &text,
                          const std::function<bool(const std::string &)> &named, size_t nth) {
  return WhenOn(text, "write", named, nth);
}

// The same for a name that ends in name.
inline size_t WhenWriting(const std::string &text, const std::string &name, size_t nth) {
  return WhenWriting(
      text,
      [&](const std::string &path) {
        return path.size() >= name.size() &&
               path.compare(path.size() - name.size(), name.size(), name) == 0;
      },
      nth);
}

struct TracedRun {
  Result run;
  std::string text;  // the trace: one call a line
};

// Runs ./hdralign args in dir under strace, the trace in dir/trace. strace
// notes on its standard error, which is the program's, that a -P path
// resolved into another name; that is no line of the program's, and is left
// out.
inline TracedRun RunTraced(const std::filesystem::path &dir, const TraceOf &how,
                           const std::vector<std::string> &args) {
  // LeakSanitizer can't run under ptrace and would fail an ASan build's
  // every exit; a plain build ignores the variable.
  const char *asan = std::getenv("ASAN_OPTIONS");
  const std::string env =
      "ASAN_OPTIONS=" + (asan && *asan ? asan + std::string(":") : std::string()) +
      "detect_leaks=0";
  std::vector<std::string> line = {"strace", "-o", (dir / "trace").string(), "-E", env};
  if (!how.oneProcess) line.push_back(how.apart ? "-ff" : "-f");
  line.insert(line.end(), {"-e", "trace=" + how.calls});
  if (!how.file.empty())
    line.insert(line.end(),
                {"-P", std::filesystem::weakly_canonical(dir / how.file).string(), "-P", how.file});
  for (const std::string &inject : how.inject) line.insert(line.end(), {"-e", "inject=" + inject});
  line.push_back("./hdralign");
  line.insert(line.end(), args.begin(), args.end());
  // A shell appends standard output to the file, and starts strace by its
  // name, which strace's notes begin with.
  if (!how.appendTo.empty())
    line.insert(line.begin(),
                {"/bin/sh", "-c", "f=$1; shift; exec \"$@\" >> \"$f\"", "sh", how.appendTo});
  std::vector<char *> argv;
  for (std::string &a : line) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char *path = how.appendTo.empty() ? Strace().path.c_str() : "/bin/sh";
  TracedRun r = {RunProgram(path, argv.data(), dir.string()), ""};
  std::stringstream lines(r.run.err);
  std::string kept;
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("strace: Requested path ", 0) != 0) kept += l + "\n";
  r.run.err = kept;
  r.text = Read(dir / "trace");
  return r;
}

#endif
