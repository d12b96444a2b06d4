// --progress on the built binary: where the line goes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "oracle.h"
#include "run.h"
#include "same_bytes.h"
#include "terminal.h"

namespace {

namespace fs = std::filesystem;

// Each test runs the program as ./hdralign, the name its lines start with.
class ProgressLine : public Run {
 protected:
  void SetUp() override {
    Run::SetUp();
    fs::create_symlink(HDRALIGN_BIN, dir / "hdralign");
  }

  Result Hdralign(std::vector<std::string> args) {
    args.insert(args.begin(), "./hdralign");
    return Exec(args);
  }

  Result Terminal(const std::string &command) { return OnTerminal(command, dir); }
};

// On a terminal the line is drawn at the start and cleared at the end; in a
// file a short run shows none.
TEST_F(ProgressLine, GoesToStandardErrorOnly) {
  const std::string big = Sample(8 << 20);
  Write(dir / "big.dat", big);
  Result file = Hdralign({"--progress", "big.dat", "out2.mod"});
  EXPECT_EQ(file.status, 0);
  EXPECT_EQ(file.out + file.err, "");
  EXPECT_TRUE(SameBytes(Read(dir / "out2.mod"), Expected(big)));

  if (Script().empty()) GTEST_SKIP() << NoScript;
  Result tty = Terminal("./hdralign --progress big.dat out.mod 2>&1 >/dev/null");
  EXPECT_EQ(tty.status, 0) << tty.out;
  char first[100];
  std::snprintf(first, sizeof first,
                "\r./hdralign: 0.0 MiB of %.1f MiB (0%%), 0.0 MiB/s, 0 headers",
                big.size() / 1048576.0);
  EXPECT_NE(tty.out.find(first), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("\r\033[K"), std::string::npos) << tty.out;
  EXPECT_TRUE(SameBytes(Read(dir / "out.mod"), Expected(big)));
}

}  // namespace
