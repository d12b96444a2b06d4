// Replays the fuzzer's seed corpus through the fuzzer's own check, with each
// way of the search.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_check.h"
#include "ways.h"

namespace {

namespace fs = std::filesystem;

TEST(Corpus, EveryCaseMatchesOracle) {
  const fs::path dir = HDRALIGN_CORPUS;
  // Stops here because directory_iterator throws on a path that is not a directory.
  ASSERT_TRUE(fs::is_directory(dir)) << dir << " is not a folder";
  int cases = 0;
  for (const fs::directory_entry &e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    ASSERT_TRUE(f) << "cannot read " << e.path();
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ForEachWay([&] {
      // An empty result is a pass; any other text is printed with the case's file name, and the
      // remaining cases still run.
      EXPECT_EQ(CheckCase(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), "")
          << e.path().filename();
    });
    cases++;
  }
  // Without this, a folder holding no regular files would pass with nothing checked.
  EXPECT_GT(cases, 0) << "no case in " << dir;
}

}  // namespace
