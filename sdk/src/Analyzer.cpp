#include "Analyzer.h"

#include <exception>
#include <new>
#include <system_error>

#include "AnalysisStop.h"
#include "WorkerThreadStart.h"

namespace {

// The analyzer whose WorkerThread runs on this thread, if any: lets KillThread and
// WaitForAnalysis tell a call from inside the run from one made by the host.
thread_local const Analyzer* runningOnThisThread = nullptr;

class RunningScope {
public:
  explicit RunningScope(const Analyzer* analyzer) : previous(runningOnThisThread) {
    runningOnThisThread = analyzer;
  }
  ~RunningScope() { runningOnThisThread = previous; }
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;

private:
  const Analyzer* previous;
};

} // namespace

Analyzer::Analyzer()
    : analyzerSettings(nullptr), analyzerResults(nullptr), sampleRate(0), triggerSample(0),
      simulationSampleRate(0), progress(0), stopRequested(false),
      analysisEnd(AnalysisEnd::NotStarted) {}

Analyzer::~Analyzer() {
  KillThread();
  // Only left joinable when the analyzer is destroyed from its own worker thread.
  if (worker.joinable()) {
    worker.detach();
  }
}

void Analyzer::SetupResults() {}

void Analyzer::SetAnalyzerSettings(AnalyzerSettings* settings) {
  analyzerSettings = settings;
}

void Analyzer::SetAnalyzerResults(AnalyzerResults* results) {
  analyzerResults = results;
}

void Analyzer::KillThread() {
  if (runningOnThisThread == this) {
    stopRequested.store(true);
    return;
  }
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(workerMutex);
    stopRequested.store(true);
    finished = std::move(worker);
  }
  if (finished.joinable()) {
    finished.join();
  }
  // A run started with RunAnalysis on another thread has no thread object to join.
  std::unique_lock<std::mutex> lock(stateMutex);
  runEnded.wait(lock, [this] { return analysisEnd.load() != AnalysisEnd::Running; });
}

AnalyzerChannelData* Analyzer::GetAnalyzerChannelData(Channel& channel) {
  std::lock_guard<std::mutex> lock(stateMutex);
  for (auto& entry : cursors) {
    if (entry.first == channel) {
      return entry.second.get();
    }
  }
  std::shared_ptr<const ChannelCapture> capture;
  for (const auto& entry : captures) {
    if (entry.first == channel) {
      capture = entry.second;
      break;
    }
  }
  if (!capture) {
    capture = std::make_shared<const ChannelCapture>();
  }
  cursors.emplace_back(channel, std::make_unique<AnalyzerChannelData>(capture, &stopRequested));
  return cursors.back().second.get();
}

void Analyzer::ReportProgress(U64 sample_number) {
  progress.store(sample_number, std::memory_order_relaxed);
  if (progressCallback) {
    progressCallback(sample_number);
  }
}

void Analyzer::CheckIfThreadShouldExit() {
  if (stopRequested.load(std::memory_order_relaxed)) {
    throw AnalysisStop{false};
  }
}

void Analyzer::SetChannelCapture(const Channel& channel,
                                 std::shared_ptr<const ChannelCapture> capture) {
  std::lock_guard<std::mutex> lock(stateMutex);
  for (auto& entry : captures) {
    if (entry.first == channel) {
      entry.second = std::move(capture);
      return;
    }
  }
  captures.emplace_back(channel, std::move(capture));
}

void Analyzer::SetProgressCallback(std::function<void(U64 sample_number)> callback) {
  progressCallback = std::move(callback);
}

bool Analyzer::StartAnalysis() {
  std::thread previous;
  {
    std::lock_guard<std::mutex> lock(workerMutex);
    const AnalysisEnd before = analysisEnd.load();
    if (before == AnalysisEnd::Running) {
      return false;
    }
    stopRequested.store(false);
    // Marked as running before the thread exists, so that a run that ends at once is
    // not marked running again afterwards. When no thread comes, the mark is taken
    // back, or KillThread and WaitForAnalysis would wait for a run that never began.
    analysisEnd.store(AnalysisEnd::Running);
    const auto take_back_mark = [this, before] {
      std::lock_guard<std::mutex> state(stateMutex);
      analysisEnd.store(before);
      runEnded.notify_all();
    };
    try {
      std::thread started = StartWorkerThread([this] { RunWorker(); });
      previous = std::move(worker);
      worker = std::move(started);
    } catch (const std::system_error& error) {
      take_back_mark();
      throw std::system_error(error.code(), "the analysis thread could not be started");
    } catch (...) {
      take_back_mark();
      throw;
    }
  }
  // The previous run has already ended; its thread only has to be reaped.
  if (previous.joinable()) {
    if (previous.get_id() == std::this_thread::get_id()) {
      previous.detach();
    } else {
      previous.join();
    }
  }
  return true;
}

AnalysisEnd Analyzer::WaitForAnalysis() {
  if (runningOnThisThread == this) {
    return analysisEnd.load();
  }
  std::thread running;
  {
    std::lock_guard<std::mutex> lock(workerMutex);
    running = std::move(worker);
  }
  if (running.joinable()) {
    running.join();
  }
  std::unique_lock<std::mutex> lock(stateMutex);
  runEnded.wait(lock, [this] { return analysisEnd.load() != AnalysisEnd::Running; });
  return analysisEnd.load();
}

AnalysisEnd Analyzer::RunAnalysis() {
  {
    std::lock_guard<std::mutex> lock(workerMutex);
    if (analysisEnd.load() == AnalysisEnd::Running) {
      return AnalysisEnd::Running;
    }
    stopRequested.store(false);
    analysisEnd.store(AnalysisEnd::Running);
  }
  return Run();
}

void Analyzer::RunWorker() {
  Run();
}

AnalysisEnd Analyzer::Run() {
  RunningScope scope(this);
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    cursors.clear();
  }
  failureText.clear();
  AnalysisEnd end = AnalysisEnd::Returned;
  try {
    WorkerThread();
  } catch (const AnalysisStop& stop) {
    end = stop.endOfCapture ? AnalysisEnd::EndOfCapture : AnalysisEnd::Stopped;
  } catch (const std::bad_alloc&) {
    KeepFailureText("out of memory");
    end = AnalysisEnd::Failed;
  } catch (const std::exception& error) {
    KeepFailureText(error.what());
    end = AnalysisEnd::Failed;
  } catch (...) {
    KeepFailureText("WorkerThread threw an exception of unknown type");
    end = AnalysisEnd::Failed;
  }
  {
    // Notifying under the lock keeps the condition variable alive until a waiter,
    // which may destroy this analyzer next, has been woken.
    std::lock_guard<std::mutex> lock(stateMutex);
    analysisEnd.store(end);
    runEnded.notify_all();
  }
  return end;
}

void Analyzer::KeepFailureText(const char* text) noexcept {
  try {
    failureText = text;
  } catch (...) {
    // The run has failed already, often for want of memory; its end must still be
    // stored, so the text gives way. Short texts fit the string's own buffer.
    failureText.clear();
    try {
      failureText = "out of memory";
    } catch (...) {
    }
  }
}

Analyzer2::Analyzer2() = default;

Analyzer2::~Analyzer2() = default;

void Analyzer2::SetupResults() {}
