// Running an analyzer: how a run ends, stopping it from outside and inside, and the
// cursors and results a run leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "SdkTestDoubles.h"

namespace {

// Gives ScriptedAnalyzer short worker scripts and checks which AnalysisEnd each run comes to,
// either on the caller's thread through RunAnalysis or on its own through StartAnalysis and
// WaitForAnalysis. A capture is set before the run, and the script reads it through a cursor from
// GetAnalyzerChannelData. Running off the capture or obeying a stop leaves the script from inside
// the call, so a statement after such a call shows whether it returned. The threaded tests share
// atomics with the worker and wait on them, so that a stop or a second start meets a run that is
// really under way.
const Channel kLine(1, 0, DigitalChannel);

// The line starts high and changes at 10, 20 and 30, so it is low from 30 to its last sample, 40.
std::shared_ptr<const ChannelCapture> SmallCapture() {
  auto capture = std::make_shared<ChannelCapture>();
  capture->initialState = HighLevel;
  capture->transitions = {10, 20, 30};
  capture->lastSample = 40;
  return capture;
}

// One record per edge, committed at once.
void RecordEveryEdge(ScriptedAnalyzer& self) {
  Channel line = kLine;
  AnalyzerChannelData* cursor = self.GetAnalyzerChannelData(line);
  // The loop has no exit of its own: the fourth search finds no edge after 30 and ends the run
  // from inside AdvanceToNextEdge.
  while (true) {
    cursor->AdvanceToNextEdge();
    Frame frame;
    frame.startSample = cursor->GetSampleNumber();
    self.results.AddFrame(frame);
    self.results.CommitResults();
  }
}

TEST(SdkAnalysis, EdgeSearchPastTheLastEdgeEndsTheCaptureAndKeepsCommittedResults) {
  ScriptedAnalyzer analyzer(RecordEveryEdge);
  analyzer.SetChannelCapture(kLine, SmallCapture());
  EXPECT_EQ(analyzer.RunAnalysis(), AnalysisEnd::EndOfCapture);
  EXPECT_EQ(analyzer.GetAnalysisEnd(), AnalysisEnd::EndOfCapture);
  ASSERT_EQ(analyzer.results.GetNumFrames(), 3u);
  EXPECT_EQ(analyzer.results.GetFrame(0).startSample, 10u);
  EXPECT_EQ(analyzer.results.GetFrame(2).startSample, 30u);
}

TEST(SdkAnalysis, MovePastTheLastSampleEndsTheCaptureAndDropsUncommittedRecords) {
  std::vector<U32> crossed;
  ScriptedAnalyzer analyzer([&](ScriptedAnalyzer& self) {
    Channel line = kLine;
    AnalyzerChannelData* cursor = self.GetAnalyzerChannelData(line);
    // The move returns the number of edges it crosses: from 0 to 25 these are 10 and 20, giving 2,
    // and from 25 to 40 only 30, giving 1.
    crossed.push_back(cursor->AdvanceToAbsPosition(25));
    self.results.AddFrame(Frame());
    self.results.CommitResults();
    // Sample 40 is the last one and can still be reached; the later move to 41 is the one that
    // ends the capture.
    crossed.push_back(cursor->AdvanceToAbsPosition(40));
    self.results.AddFrame(Frame()); // never committed
    cursor->AdvanceToAbsPosition(41);
  });
  analyzer.SetChannelCapture(kLine, SmallCapture());
  EXPECT_EQ(analyzer.RunAnalysis(), AnalysisEnd::EndOfCapture);
  EXPECT_EQ(crossed, (std::vector<U32>{2, 1}));
  EXPECT_EQ(analyzer.results.GetNumFrames(), 1u);
}

TEST(SdkAnalysis, ReturnAndFailuresAreToldApart) {
  ScriptedAnalyzer returns([](ScriptedAnalyzer&) {});
  EXPECT_EQ(returns.RunAnalysis(), AnalysisEnd::Returned);

  ScriptedAnalyzer throws_standard([](ScriptedAnalyzer&) { throw std::runtime_error("boom"); });
  EXPECT_EQ(throws_standard.RunAnalysis(), AnalysisEnd::Failed);
  EXPECT_EQ(throws_standard.GetFailureText(), "boom");

  ScriptedAnalyzer throws_other([](ScriptedAnalyzer&) { throw 42; });
  // An int carries no message, so only the kind of end is checked.
  EXPECT_EQ(throws_other.RunAnalysis(), AnalysisEnd::Failed);
}

TEST(SdkAnalysis, ChannelWithoutCaptureGivesAnEmptyLine) {
  // These start at values an empty line does not have, so the checks below fail if the script
  // never stored what it read.
  U64 sample = 99;
  BitState level = HighLevel;
  U64 last = 99;
  ScriptedAnalyzer analyzer([&](ScriptedAnalyzer& self) {
    Channel unknown(7, 3, DigitalChannel);
    AnalyzerChannelData* cursor = self.GetAnalyzerChannelData(unknown);
    sample = cursor->GetSampleNumber();
    level = cursor->GetBitState();
    last = cursor->GetLastSample();
    // With no edge to find, the first search already ends the capture.
    cursor->AdvanceToNextEdge();
  });
  EXPECT_EQ(analyzer.RunAnalysis(), AnalysisEnd::EndOfCapture);
  EXPECT_EQ(sample, 0u);
  EXPECT_EQ(level, LowLevel);
  EXPECT_EQ(last, 0u);
}

TEST(SdkAnalysis, OneCursorPerChannelAndRunStartingAfresh) {
  std::vector<U64> start_samples;
  bool same_cursor = false;
  ScriptedAnalyzer analyzer([&](ScriptedAnalyzer& self) {
    Channel line = kLine;
    AnalyzerChannelData* cursor = self.GetAnalyzerChannelData(line);
    // Compares addresses: asking twice for one channel must give the same cursor, not a second one
    // at its own position.
    same_cursor = cursor == self.GetAnalyzerChannelData(line);
    start_samples.push_back(cursor->GetSampleNumber());
    // Moves away from the start so that a cursor kept over from the first run would show 35, not
    // 0, in the second.
    cursor->AdvanceToAbsPosition(35);
  });
  analyzer.SetChannelCapture(kLine, SmallCapture());
  EXPECT_EQ(analyzer.RunAnalysis(), AnalysisEnd::Returned);
  EXPECT_EQ(analyzer.RunAnalysis(), AnalysisEnd::Returned);
  EXPECT_TRUE(same_cursor);
  EXPECT_EQ(start_samples, (std::vector<U64>{0, 0}));
}

TEST(SdkAnalysis, ProgressIsStoredAndPassedToTheCallback) {
  std::vector<U64> seen;
  ScriptedAnalyzer analyzer([](ScriptedAnalyzer& self) {
    self.ReportProgress(5);
    self.ReportProgress(42);
  });
  // The callback must see both reports in order, while GetProgress keeps just the latest.
  analyzer.SetProgressCallback([&](U64 sample) { seen.push_back(sample); });
  analyzer.RunAnalysis();
  EXPECT_EQ(seen, (std::vector<U64>{5, 42}));
  EXPECT_EQ(analyzer.GetProgress(), 42u);
}

// A stop asked from inside the worker is obeyed by the next edge move or check.
TEST(SdkAnalysisStop, StopIsObeyedByEveryMoveAndByTheCheck) {
  enum class Then { NextEdge, AbsoluteMove, Check };
  for (Then then : {Then::NextEdge, Then::AbsoluteMove, Then::Check}) {
    bool went_on = false;
    ScriptedAnalyzer analyzer([&](ScriptedAnalyzer& self) {
      Channel line = kLine;
      AnalyzerChannelData* cursor = self.GetAnalyzerChannelData(line);
      // Called on the worker's own thread, so it must not wait for the run to end; it only asks
      // for the stop, which the next call obeys.
      self.KillThread();
      switch (then) {
      case Then::NextEdge:
        cursor->AdvanceToNextEdge();
        break;
      case Then::AbsoluteMove:
        // Position 5 is inside the capture and before the first edge at 10, so nothing but the
        // stop can end the run here.
        cursor->AdvanceToAbsPosition(5);
        break;
      case Then::Check:
        self.CheckIfThreadShouldExit();
        break;
      }
      // Reached only if the call above returned in spite of the stop.
      went_on = true;
    });
    analyzer.SetChannelCapture(kLine, SmallCapture());
    EXPECT_EQ(analyzer.RunAnalysis(), AnalysisEnd::Stopped) << static_cast<int>(then);
    EXPECT_FALSE(went_on) << static_cast<int>(then);
  }
}

TEST(SdkAnalysisStop, HostStopsAWorkerThatOnlyWalksEdges) {
  // Edges lie at 2, 4 and so on up to 16000000, enough of them that the walk is still going when
  // the host's stop arrives.
  constexpr U64 kEdges = 8000000;
  auto capture = std::make_shared<ChannelCapture>();
  capture->transitions.reserve(kEdges);
  for (U64 i = 1; i <= kEdges; ++i) {
    capture->transitions.push_back(2 * i);
  }
  capture->lastSample = 2 * kEdges + 1;

  std::atomic<bool> walking{false};
  std::atomic<U64> stopped_at{0};
  ScriptedAnalyzer analyzer([&](ScriptedAnalyzer& self) {
    Channel line = kLine;
    AnalyzerChannelData* cursor = self.GetAnalyzerChannelData(line);
    for (U64 walked = 0;; ++walked) {
      // The host is let go only after 1000 edges, so the stop meets a walk in progress and not a
      // run that has yet to begin.
      if (walked == 1000) {
        walking = true;
      }
      // Stored before each move, so it holds the last position reached. Relaxed order is enough
      // because no other data depends on it.
      stopped_at.store(cursor->GetSampleNumber(), std::memory_order_relaxed);
      cursor->AdvanceToNextEdge();
    }
  });
  analyzer.SetChannelCapture(kLine, capture);
  ASSERT_TRUE(analyzer.StartAnalysis());
  while (!walking) {
    std::this_thread::yield();
  }
  analyzer.KillThread();
  // Read straight after KillThread with no wait between, so KillThread itself must return only
  // once the run has ended.
  EXPECT_EQ(analyzer.GetAnalysisEnd(), AnalysisEnd::Stopped);
  // The right side is 16000000, the last edge; a smaller value shows that the walk was cut short.
  EXPECT_LT(stopped_at.load(), capture->lastSample - 1);
  EXPECT_EQ(analyzer.WaitForAnalysis(), AnalysisEnd::Stopped);
}

TEST(SdkAnalysisStop, KillThreadIsSafeWhenNeverStartedAfterTheEndAndTwice) {
  ScriptedAnalyzer idle([](ScriptedAnalyzer&) {});
  idle.KillThread();
  idle.KillThread();
  EXPECT_EQ(idle.GetAnalysisEnd(), AnalysisEnd::NotStarted);
  EXPECT_EQ(idle.WaitForAnalysis(), AnalysisEnd::NotStarted);

  ScriptedAnalyzer finished(RecordEveryEdge);
  finished.SetChannelCapture(kLine, SmallCapture());
  ASSERT_TRUE(finished.StartAnalysis());
  EXPECT_EQ(finished.WaitForAnalysis(), AnalysisEnd::EndOfCapture);
  // A stop that comes after the end must not turn EndOfCapture into Stopped.
  finished.KillThread();
  finished.KillThread();
  EXPECT_EQ(finished.GetAnalysisEnd(), AnalysisEnd::EndOfCapture);
}

TEST(SdkAnalysisStop, ThreadedRunsDoNotOverlapAndANewRunClearsTheStop) {
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  ScriptedAnalyzer analyzer([&](ScriptedAnalyzer& self) {
    ++runs;
    // Holds the run open while the test tries to start others. The loop does not check for a stop,
    // so release must be set before anything waits for this run.
    while (!release) {
      std::this_thread::yield();
    }
    Channel line = kLine;
    self.GetAnalyzerChannelData(line)->AdvanceToAbsPosition(1000); // past the end
  });
  analyzer.SetChannelCapture(kLine, SmallCapture());
  ASSERT_TRUE(analyzer.StartAnalysis());
  EXPECT_FALSE(analyzer.StartAnalysis()) << "a run is still going";
  EXPECT_EQ(analyzer.RunAnalysis(), AnalysisEnd::Running) << "no second run alongside";
  release = true;
  EXPECT_EQ(analyzer.WaitForAnalysis(), AnalysisEnd::EndOfCapture);

  analyzer.KillThread(); // leaves the stop flag set
  // If the old stop were still in force, the move past the end would report Stopped. release is
  // still true, so this run does not pause.
  ASSERT_TRUE(analyzer.StartAnalysis());
  EXPECT_EQ(analyzer.WaitForAnalysis(), AnalysisEnd::EndOfCapture);
  // The refused StartAnalysis and RunAnalysis calls must not have entered the script.
  EXPECT_EQ(runs.load(), 2);
}

TEST(SdkAnalysisStop, DestroyingTheAnalyzerStopsItsRun) {
  // Its destructor runs as the script's stack unwinds, so the flag shows that the stop left the
  // script by way of normal cleanup.
  struct SetOnExit {
    std::atomic<bool>& flag;
    ~SetOnExit() { flag = true; }
  };
  // Both flags are declared before the analyzer because the worker refers to them and they must
  // outlive it.
  std::atomic<bool> walking{false};
  std::atomic<bool> exited{false};
  auto analyzer = std::make_unique<ScriptedAnalyzer>([&](ScriptedAnalyzer& self) {
    SetOnExit on_exit{exited};
    walking = true;
    while (true) {
      self.CheckIfThreadShouldExit();
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(analyzer->StartAnalysis());
  // walking is set after on_exit exists; destroying the analyzer earlier could stop the run before
  // there was anything to unwind.
  while (!walking) {
    std::this_thread::yield();
  }
  analyzer.reset();
  EXPECT_TRUE(exited) << "the worker had unwound before the analyzer was gone";
}

} // namespace
