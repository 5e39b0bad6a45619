// Standard output that cannot be written: a full device or a closed descriptor. Every
// command, the help and the version included, must fail with the reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostFixtures.h"

using namespace hostfixtures;

namespace {

// Each command runs once per redirect, through the shell because the redirects are its syntax.
// Short texts such as the version count too: buffered output may fail only when it is flushed.
TEST(WriteFailures, EveryCommandReportsAStandardOutputItCannotWrite) {
  TempDir scratch;
  const std::string vcd = scratch.Path("line.vcd");
  WriteFile(vcd, VcdText(ReferenceLine(false).line, "10 ns", 1, "rx"));
  const std::vector<std::string> commands = {
      "--help",
      "--version",
      "demo --help",
      "demo --print-settings",
      "decode '" + vcd + "' --list-channels",
      "decode '" + vcd + "' --channel rx --print-settings",
      "demo",
      "demo --format jsonl",
      "decode '" + vcd + "' --channel rx --format candump",
  };
  const struct {
    const char* redirect;
    // The system's texts for ENOSPC, which every write to /dev/full gives, and for EBADF, from a
    // descriptor closed by >&-.
    const char* reason;
  } outputs[] = {{">/dev/full", "No space left on device"}, {">&-", "Bad file descriptor"}};
  for (const auto& output : outputs) {
    for (const std::string& command : commands) {
      SCOPED_TRACE(command + " " + output.redirect);
      const RunResult run =
          Shell("'" + CanfdProgramPath() + "' " + command + " --no-progress " + output.redirect);
      EXPECT_EQ(run.status, 1);
      const std::vector<std::string> lines = Lines(run.err);
      // back() on an empty vector is undefined, so the test stops here if nothing was reported.
      // Only the last line is compared; others may come before it.
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(),
                std::string("canfd: error: cannot write the output: ") + output.reason);
    }
  }
}

} // namespace
