// The bash completion script, run by bash after bash-completion's own script:
// what it offers for a table of command lines, in a folder with files and
// directories.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"
#include "same_bytes.h"

namespace {

namespace fs = std::filesystem;

const char *const BashCompletion = "/usr/share/bash-completion/bash_completion";
const char *const Script = HDRALIGN_SOURCE_DIR "/completion/hdralign";

// Sources both scripts, sets the line and its words as bash does before it
// calls a completion function, calls the function that "complete" gave
// hdralign, and prints COMPREPLY one per line. compopt outside a completion
// only fails, so a stand-in reports its arguments on standard error.
const char *const Harness = R"(
BASH_COMPLETION_USER_FILE=/dev/null
source "$1" && source "$2" || exit 1
compopt() { echo "compopt $*" >&2; }
COMP_LINE=$3
COMP_POINT=${#COMP_LINE}
COMP_WORDS=("${@:4}")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
[[ $(complete -p hdralign) =~ -F\ ([^ ]+) ]] || exit 1
"${BASH_REMATCH[1]}" hdralign "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}"
)";

// The words of a line typed up to the cursor at its end, as readline splits
// them: at spaces, and with each "=" a word of its own, as in "--b", "=", "4"
// for "--b=4". A space at the end starts an empty word.
std::vector<std::string> Words(const std::string &line) {
  std::vector<std::string> words;
  bool inWord = false;
  for (char c : line) {
    if (c == ' ') {
      inWord = false;
      continue;
    }
    if (c == '=' || !inWord) words.emplace_back();
    words.back() += c;
    inWord = c != '=';
  }
  if (!line.empty() && line.back() == ' ') words.emplace_back();
  return words;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

const std::vector<std::string> Sizes = {"512", "1K",  "2K",   "4K",   "8K",   "16K",
                                        "32K", "64K", "128K", "256K", "512K", "1M"};
const std::vector<std::string> Longs = {"--block-size=", "--no-clobber", "--target-directory=",
                                        "--in-place",    "--jobs=",      "--files0-from=",
                                        "--check",       "--verbose",    "--progress",
                                        "--parents",     "--sync",       "--help",
                                        "--version"};

std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::string> All = Plus({"-b", "-n", "-t", "-i", "-j", "-v"}, Longs);
const std::vector<std::string> Dirs = {"out", "runs"};
const std::vector<std::string> Files = {"a1.dat", "a2.dat", "b.dat", "-x.dat", "out", "runs"};

class Completion : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    bash = FindInPath("bash");
    if (bash.empty()) GTEST_SKIP() << "no bash in PATH";
    if (access(BashCompletion, R_OK) != 0)
      GTEST_SKIP() << "no " << BashCompletion << " (the package bash-completion)";
    for (const char *f : {"a1.dat", "a2.dat", "b.dat", "-x.dat"}) Write(dir / f, "");
    fs::create_directory(dir / "out");
    fs::create_directory(dir / "runs");
  }

  // What the script offers for line, and whether it asked for no space after
  // it: exactly when some long option ending with "=" is offered.
  void Offers(const std::string &line, const std::vector<std::string> &offered) {
    std::vector<std::string> args = {"bash", "-c", Harness, "bash", BashCompletion, Script, line};
    for (const std::string &w : Words(line)) args.push_back(w);
    Result got = Exec(args, bash.c_str());
    ASSERT_EQ(got.status, 0) << line << "\n" << Excerpt(got.err);
    std::vector<std::string> reply;
    std::istringstream out(got.out);
    for (std::string l; std::getline(out, l);) reply.push_back(l);
    EXPECT_EQ(Sorted(reply), Sorted(offered)) << "\"" << line << "\"\n" << Excerpt(got.err);
    const bool nospace = std::any_of(offered.begin(), offered.end(),
                                     [](const std::string &o) { return o.back() == '='; });
    EXPECT_EQ(got.err.find("compopt -o nospace") != std::string::npos, nospace)
        << "\"" << line << "\"\n"
        << Excerpt(got.err);
  }

  std::string bash;
};

TEST_F(Completion, OffersForEachLine) {
  Offers("hdralign --bl", {"--block-size="});
  Offers("hdralign --t", {"--target-directory="});
  Offers("hdralign --in", {"--in-place"});
  Offers("hdralign --", Longs);
  Offers("hdralign -", All);
  Offers("hdralign -b ", Sizes);
  Offers("hdralign -b 1", {"1K", "16K", "128K", "1M"});
  Offers("hdralign -nb ", Sizes);
  Offers("hdralign --block-size=", Sizes);
  Offers("hdralign --block-size=4", {"4K"});
  Offers("hdralign --block ", Sizes);
  Offers("hdralign -t ", Dirs);
  Offers("hdralign -vt ", Dirs);
  Offers("hdralign --target-directory=", Dirs);
  Offers("hdralign --target-directory=r", {"runs"});
  Offers("hdralign --files0-from=", Files);
  Offers("hdralign --files0-from ", Files);
  Offers("hdralign ", Files);
  Offers("hdralign a", {"a1.dat", "a2.dat"});
  Offers("hdralign -b 4K -", All);
  Offers("hdralign -b4K -t out -", All);
  Offers("hdralign --block-size=1M --files0-from=list -", All);
  Offers("hdralign -t out a", {"a1.dat", "a2.dat"});
  Offers("hdralign in.dat -", {"-x.dat"});
  Offers("hdralign in.dat --", {});
  Offers("hdralign -n in.dat -", {"-x.dat"});
  Offers("hdralign -- -", {"-x.dat"});
  Offers("hdralign -n -- -", {"-x.dat"});
  Offers("hdralign -- ", Files);
  Offers("hdralign --jo", {"--jobs="});
  Offers("hdralign -j 0 -t out -", All);
  Offers("hdralign -nj 2 a", {"a1.dat", "a2.dat"});
  Offers("hdralign --jobs 2 -", All);
}

}  // namespace
