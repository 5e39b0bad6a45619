// The demo builds its whole line before decoding it: a line whose decode would not fit
// in the memory left is refused at once, with what it would take.
#include <gtest/gtest.h>

#include <string>

#include "HostFixtures.h"

using namespace hostfixtures;

namespace {

TEST(DemoMemory, ALineThatWouldNotFitIsRefusedBeforeItIsBuilt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes reserve more address space than the limit";
#endif
  if (Shell("command -v prlimit").status != 0) {
    GTEST_SKIP() << "prlimit is not installed (Debian package util-linux)";
  }
  // 3 GB of address space: room for a few thousand cycles, far from a million.
  const std::string limited = "prlimit --as=3000000000 '" + CanfdProgramPath() + "' demo ";
  const RunResult large = Shell(limited + "--cycles 1000000 --no-progress");
  EXPECT_EQ(large.status, 2);
  EXPECT_EQ(large.err.rfind("canfd: error: --cycles 1000000 would take about 22.9 GiB of memory, "
                            "and ",
                            0),
            0u)
      << large.err;
  EXPECT_NE(large.err.find(" cycles fit\n"), std::string::npos) << large.err;
  EXPECT_EQ(large.out, "");

  const RunResult many_samples = Shell(limited + "--samples 100000000000 --no-progress");
  EXPECT_EQ(many_samples.status, 2);
  EXPECT_EQ(many_samples.err.rfind("canfd: error: --samples 100000000000 (", 0), 0u)
      << many_samples.err;

  const RunResult fits = Shell(limited + "--cycles 2000 --no-progress");
  EXPECT_EQ(fits.status, 0) << fits.err;
  EXPECT_EQ(Lines(fits.out).size(), 2000u * 43 + 2) << "every record and the two summaries";
}

} // namespace
