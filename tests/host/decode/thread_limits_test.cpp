// A decode where the host library can start no analysis thread, as under a low process
// limit: each analysis runs on the thread that asked for it, and the output is the same.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "HostFixtures.h"
#include "WorkerThreadStart.h"

using namespace hostfixtures;

namespace {

std::thread NoThreadToGive(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

RunResult WithoutAnalysisThreads(const std::vector<std::string>& args) {
  const WorkerThreadStart before = ReplaceWorkerThreadStart(NoThreadToGive);
  RunResult run = Canfd(args);
  ReplaceWorkerThreadStart(before);
  return run;
}

TEST(ThreadLimits, AnalysesRunOnTheCallingThreadWhenNoThreadCanBeStarted) {
  TempDir scratch;
  const std::string vcd = scratch.Path("cycles.vcd");
  ASSERT_EQ(Canfd({"demo", "--cycles", "40", "--write-vcd", vcd}).status, 0);
  const std::vector<std::vector<std::string>> commands = {
      {"demo"},
      {"decode", vcd, "--threads", "1"},
      {"decode", vcd, "--threads", "4", "--format", "jsonl"}, // in pieces on the pool
      {"decode", vcd, "--export", scratch.Path("e.csv")},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args.size() > 2 ? args[2] + " " + args.back() : args[0]);
    const RunResult normal = Canfd(args);
    ASSERT_EQ(normal.status, 0) << normal.err;
    const RunResult limited = WithoutAnalysisThreads(args);
    EXPECT_EQ(limited.status, 0) << limited.err;
    EXPECT_EQ(limited.err, normal.err);
    EXPECT_EQ(limited.out, normal.out);
  }
}

std::atomic<int> analysisThreadsStarted{0};

std::thread CountedThread(std::function<void()> body) {
  ++analysisThreadsStarted;
  return std::thread(std::move(body));
}

// The pieces of a line are decoded on the host's own worker threads: no thread is started
// per piece. A decode of the whole line through one analyzer still starts its own.
TEST(ThreadLimits, PiecesAreDecodedOnThePoolsThreads) {
  TempDir scratch;
  const std::string vcd = scratch.Path("cycles.vcd");
  ASSERT_EQ(Canfd({"demo", "--cycles", "40", "--write-vcd", vcd}).status, 0);
  const struct {
    std::vector<std::string> args;
    int started;
  } cases[] = {
      {{"decode", vcd, "--threads", "4", "--format", "jsonl"}, 0},
      {{"decode", vcd, "--threads", "1", "--format", "jsonl"}, 1},
      {{"decode", vcd, "--threads", "4", "--export", scratch.Path("e.csv")}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2] + " " + c.args[3] + " " + c.args[4]);
    analysisThreadsStarted = 0;
    const WorkerThreadStart before = ReplaceWorkerThreadStart(CountedThread);
    const RunResult run = Canfd(c.args);
    ReplaceWorkerThreadStart(before);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(analysisThreadsStarted.load(), c.started);
  }
}

} // namespace
