// An analysis when the system gives no thread or no memory: a start that fails and a
// failure text that cannot be copied leave an analyzer that can still be stopped,
// waited for, destroyed and run again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "SdkGlobalNew.h"
#include "SdkTestDoubles.h"
#include "WorkerThreadStart.h"

namespace {

// Runs a scripted analyzer under two shortages, a thread start that throws and an allocation that
// fails while a failure is being recorded, and checks the state left behind. ThreadStartReplaced
// swaps the shared thread starter within a scope, so a start made after that scope gets a real
// thread again. The memory test turns failing_global_new on from inside the worker and off again
// before its checks, which may allocate themselves.
const Channel kLine(1, 0, DigitalChannel);

std::shared_ptr<const ChannelCapture> SmallCapture() {
  auto capture = std::make_shared<ChannelCapture>();
  capture->initialState = HighLevel;
  capture->transitions = {10, 20, 30};
  capture->lastSample = 40;
  return capture;
}

// Position 1000 lies past the capture's last sample, 40, so the move does not return and the run
// ends as EndOfCapture.
void WalkPastTheEnd(ScriptedAnalyzer& self) {
  Channel line = kLine;
  self.GetAnalyzerChannelData(line)->AdvanceToAbsPosition(1000);
}

// Throws what the constructor of std::thread throws when the system has no thread left, in place
// of returning one.
std::thread NoThreadToGive(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// Puts a thread start in place for the life of the guard.
class ThreadStartReplaced {
public:
  // The replace call hands back the starter it displaces, and the destructor puts that one back.
  // Guards must therefore end in the reverse order of their making.
  explicit ThreadStartReplaced(WorkerThreadStart start)
      : replaced(ReplaceWorkerThreadStart(start)) {}
  ~ThreadStartReplaced() { ReplaceWorkerThreadStart(replaced); }
  ThreadStartReplaced(const ThreadStartReplaced&) = delete;
  ThreadStartReplaced& operator=(const ThreadStartReplaced&) = delete;

private:
  WorkerThreadStart replaced;
};

TEST(SdkAnalysisStartFailure, FailedStartIsReportedAndLeavesTheAnalyzerAsItWas) {
  for (bool ran_before : {false, true}) {
    SCOPED_TRACE(ran_before ? "after a finished run" : "never started");
    ScriptedAnalyzer analyzer(WalkPastTheEnd);
    analyzer.SetChannelCapture(kLine, SmallCapture());
    if (ran_before) {
      ASSERT_TRUE(analyzer.StartAnalysis());
      ASSERT_EQ(analyzer.WaitForAnalysis(), AnalysisEnd::EndOfCapture);
    }
    // NotStarted on the first pass and EndOfCapture on the second; the failed start must keep
    // either one.
    const AnalysisEnd before = analyzer.GetAnalysisEnd();
    {
      // The guard lives only in this inner block, so the start after it has threads again.
      ThreadStartReplaced no_threads(NoThreadToGive);
      try {
        analyzer.StartAnalysis();
        ADD_FAILURE() << "a start without a thread returned";
      } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::resource_unavailable_try_again);
        EXPECT_NE(std::string(error.what()).find("the analysis thread could not be started"),
                  std::string::npos)
            << error.what();
      }
      EXPECT_EQ(analyzer.GetAnalysisEnd(), before);
      analyzer.KillThread(); // waited for a run that never began
      EXPECT_EQ(analyzer.WaitForAnalysis(), before);
    }
    ASSERT_TRUE(analyzer.StartAnalysis()) << "a later start with threads to give";
    EXPECT_EQ(analyzer.WaitForAnalysis(), AnalysisEnd::EndOfCapture);
  }
}

TEST(SdkAnalysisStartFailure, DestroyingAnAnalyzerWhoseStartFailedReturns) {
  ThreadStartReplaced no_threads(NoThreadToGive);
  auto analyzer = std::make_unique<ScriptedAnalyzer>(WalkPastTheEnd);
  EXPECT_THROW(analyzer->StartAnalysis(), std::system_error);
  // The destructor has no thread to join here. If it waited for the run that failed to start, this
  // line would hang.
  analyzer.reset();
}

TEST(SdkAnalysisStartFailure, RunOutOfMemorySaysSo) {
  // The wording of std::bad_alloc's what() differs between standard libraries, so a fixed text is
  // expected in its place.
  ScriptedAnalyzer analyzer([](ScriptedAnalyzer&) { throw std::bad_alloc(); });
  EXPECT_EQ(analyzer.RunAnalysis(), AnalysisEnd::Failed);
  EXPECT_EQ(analyzer.GetFailureText(), "out of memory") << "not the exception's own name";
}

// What a throwing worker leaves when even the copy of its text finds no memory.
class TextWithoutMemory : public std::exception {
public:
  // Returning a literal needs no memory, but copying it into a std::string does, because it
  // exceeds the short-string buffer.
  const char* what() const noexcept override {
    return "a failure text longer than any string keeps without memory of its own";
  }
};

TEST(SdkAnalysisStartFailure, FailedRunEndsEvenWhenItsTextCannotBeCopied) {
#ifndef CANFD_COUNT_GLOBAL_NEW
  GTEST_SKIP() << "needs the replaced operator new, left out of sanitizer builds";
#else
  // One exception has a text too long to copy without memory, the other has no what() at all.
  const std::function<void()> throws[] = {[] { throw TextWithoutMemory(); }, [] { throw 42; }};
  for (bool threaded : {false, true}) {
    for (const auto& thrower : throws) {
      SCOPED_TRACE(threaded ? "on its own thread" : "on the caller's thread");
      ScriptedAnalyzer analyzer([&](ScriptedAnalyzer&) {
        // Set inside the worker so that starting the run can still allocate and only what follows
        // finds no memory.
        failing_global_new = true;
        thrower();
      });
      // If an exception escapes, this value stays and the check for Failed reports it too.
      AnalysisEnd end = AnalysisEnd::NotStarted;
      bool escaped = false;
      try {
        if (threaded) {
          analyzer.StartAnalysis();
          end = analyzer.WaitForAnalysis();
        } else {
          end = analyzer.RunAnalysis();
        }
      } catch (...) {
        escaped = true;
      }
      // Cleared on the escaping path as well, since the catch above swallows everything.
      failing_global_new = false;
      EXPECT_FALSE(escaped);
      EXPECT_EQ(end, AnalysisEnd::Failed);
      EXPECT_EQ(analyzer.GetAnalysisEnd(), AnalysisEnd::Failed);
      EXPECT_EQ(analyzer.GetFailureText(), "out of memory");
    }
  }
#endif
}

} // namespace
