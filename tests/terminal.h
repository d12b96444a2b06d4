// Runs a command on a pseudo-terminal with script (util-linux), and reads the
// progress line out of what the terminal showed or what a log holds.
#ifndef HDRALIGN_TERMINAL_H
#define HDRALIGN_TERMINAL_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"
#include "same_bytes.h"

// The script to run, or "" where there is none; tests that need a terminal
// skip themselves with NoScript then.
inline const std::string &Script() {
  static const std::string path = FindInPath("script");
  return path;
}

constexpr const char *NoScript = "script (util-linux) is not installed (not found in PATH)";

// Runs command with the shell in dir, its standard streams on a fresh
// pseudo-terminal: out is all that the terminal showed, status the command's.
// script copies its own standard input to the terminal, where it would be
// echoed among what the command shows; it gets /dev/null, whatever the test's is.
inline Result OnTerminal(const std::string &command, const std::string &dir) {
  std::vector<std::string> args = {"sh", "-c", "exec \"$0\" -qec \"$1\" /dev/null </dev/null",
                                   Script(), command};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return RunProgram("/bin/sh", argv.data(), dir);
}

// One drawing of the progress line, as "./hdralign" prints it.
struct Shown {
  int file = 0, files = 0;  // a batch's "file N of M", 0 of 0 for a single run
  double mib;
  double total = -1;  // MiB; -1 where none is shown
  int percent = -1;   // -1 where none is shown
  double rate;
  long long headers;
};

enum class Form { Terminal, Log };

// Splits what was shown into progress lines, and fails where any byte is not
// in one. On a terminal each redraw starts with a carriage return and ends
// with erase-to-end-of-line, never a newline, and the clear "\r\033[K" comes
// last; in a log each line ends with a newline.
inline ::testing::AssertionResult ReadProgress(const std::string &shown, Form form,
                                               std::vector<Shown> &lines) {
  static const std::string body =
      R"(\./hdralign: (?:file (\d+) of (\d+), )?(\d+\.\d) MiB(?: of (\d+\.\d) MiB \((\d+)%\))?, )"
      R"((\d+\.\d) MiB/s, (\d+) headers)";
  const std::regex line(form == Form::Terminal ? "\\r" + body + "\\x1b\\[K" : body + "\\n");
  std::string rest = shown;
  if (form == Form::Terminal) {
    const std::string clear = "\r\033[K";
    if (rest.size() < clear.size() || rest.compare(rest.size() - clear.size(), clear.size(), clear))
      return ::testing::AssertionFailure() << "no clear at the end: " << Excerpt(shown);
    rest.resize(rest.size() - clear.size());
  }
  std::smatch m;
  for (auto at = rest.cbegin(); at != rest.cend(); at = m[0].second) {
    if (!std::regex_search(at, rest.cend(), m, line, std::regex_constants::match_continuous))
      return ::testing::AssertionFailure()
             << "no progress line at byte " << (at - rest.cbegin()) << " of: " << Excerpt(shown);
    Shown s;
    if (m[1].matched) s.file = std::stoi(m[1]), s.files = std::stoi(m[2]);
    s.mib = std::stod(m[3]);
    if (m[4].matched) s.total = std::stod(m[4]), s.percent = std::stoi(m[5]);
    s.rate = std::stod(m[6]);
    s.headers = std::stoll(m[7]);
    lines.push_back(s);
  }
  return ::testing::AssertionSuccess();
}

// The percent shown for a line showing mib of total MiB: bytes * 100 / total
// rounded down, for some bytes that print as mib.
inline ::testing::AssertionResult PercentOf(const Shown &s) {
  double low = std::floor(100 * (s.mib - 0.05) / s.total);
  double high = std::floor(100 * (s.mib + 0.05) / s.total);
  if (s.percent >= 0 && s.percent <= 100 && s.percent >= low && s.percent <= high)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << s.percent << "% shown for " << s.mib << " MiB of " << s.total << " MiB";
}

#endif
