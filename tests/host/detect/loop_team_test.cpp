// The loop team's contract: every index of every loop called once, each loop seeing what
// the one before it wrote, a failing call rethrown to the lead, and the whole run done
// by the lead alone when no helper can be started.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "LoopTeam.h"

#include "ThreadStarters.h"

namespace {

using canfdhost::LoopTeam;
using canfdhost::RunAsTeam;
using canfdhost::ThreadStarter;

using hosttest::StartAtMost;

TEST(LoopTeam, RunsLoopAfterLoopOnWhateverThreadsStart) {
  struct Case {
    unsigned threads;
    unsigned startable;
  };
  for (const Case c : {Case{1, 8}, Case{4, 8}, Case{4, 0}, Case{8, 2}, Case{16, 16}}) {
    std::atomic<unsigned> started{0};
    // Each loop's values are the sums of pairs of the one before: a loop that read its
    // predecessor's values before they were all written, or an index called twice or
    // never, leaves the last sum off.
    std::vector<std::vector<std::atomic<int>>> levels;
    levels.emplace_back(1024);
    for (std::size_t i = 0; i < 1024; ++i) {
      levels[0][i] = static_cast<int>(i);
    }
    for (std::size_t size = 512; size >= 1; size /= 2) {
      levels.emplace_back(size);
    }
    RunAsTeam(
        c.threads,
        [&](LoopTeam& team) {
          EXPECT_EQ(team.Threads(), c.threads);
          for (std::size_t level = 1; level < levels.size(); ++level) {
            team.ForEach(levels[level].size(), [&](std::size_t i) {
              levels[level][i] += levels[level - 1][2 * i] + levels[level - 1][2 * i + 1];
            });
            team.ForEach(0, [](std::size_t) { ADD_FAILURE() << "a call of an empty loop"; });
          }
        },
        StartAtMost(c.startable, started));
    EXPECT_EQ(levels.back()[0], 1023 * 1024 / 2) << c.threads << " threads";
    EXPECT_LE(started.load(), c.threads - 1);
  }
}

TEST(LoopTeam, AFailingCallIsRethrownToTheLeadAndTheTeamGoesOn) {
  for (unsigned threads : {1u, 4u}) {
    std::atomic<int> calls{0};
    std::atomic<int> afterwards{0};
    RunAsTeam(threads, [&](LoopTeam& team) {
      EXPECT_THROW(team.ForEach(200,
                                [&](std::size_t i) {
                                  ++calls;
                                  if (i == 7) {
                                    throw std::runtime_error("call 7 failed");
                                  }
                                  std::this_thread::sleep_for(std::chrono::microseconds(200));
                                }),
                   std::runtime_error);
      // No index is handed out after the failure; those under way finish.
      EXPECT_LT(calls.load(), 200);
      team.ForEach(50, [&](std::size_t) { ++afterwards; });
    });
    EXPECT_EQ(afterwards.load(), 50) << threads << " threads";
  }
}

TEST(LoopTeam, WhatTheLeadThrowsLeavesTheRunWithItsHelpersReleased) {
  EXPECT_THROW(RunAsTeam(6,
                         [](LoopTeam& team) {
                           team.ForEach(10, [](std::size_t) {});
                           throw std::logic_error("the lead gives up");
                         }),
               std::logic_error);
}

} // namespace
