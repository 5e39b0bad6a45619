// Base of every analyzer: what the plug-in implements, what it may call, and what
// the host uses to drive an analysis on a worker thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AnalyzerChannelData.h"
#include "AnalyzerResults.h"
#include "AnalyzerSettings.h"
#include "AnalyzerTypes.h"
#include "SimulationChannelDescriptor.h"

// How an analysis run ended.
enum class AnalysisEnd : U8 {
  NotStarted,   // never started
  Running,      // still running
  EndOfCapture, // the analyzer consumed the whole capture
  Stopped,      // the host stopped it
  Returned,     // WorkerThread returned by itself
  Failed,       // WorkerThread threw; see GetFailureText
};

class SDK_API Analyzer {
public:
  Analyzer();
  virtual ~Analyzer();
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;

  virtual void WorkerThread() = 0;
  virtual U32 GenerateSimulationData(U64 newest_sample_requested, U32 sample_rate,
                                     SimulationChannelDescriptor** simulation_channels) = 0;
  virtual U32 GetMinimumSampleRateHz() = 0;
  virtual const char* GetAnalyzerName() const = 0;
  virtual bool NeedsRerun() = 0;
  virtual void SetupResults();

  // For the analyzer.
  void SetAnalyzerSettings(AnalyzerSettings* settings);
  void SetAnalyzerResults(AnalyzerResults* results);
  // Stops the worker thread and waits for it; safe whether it runs, has ended or
  // never started.
  void KillThread();
  // The cursor over the channel's capture for this run; a channel the host has no
  // capture for gives a cursor over an empty line.
  AnalyzerChannelData* GetAnalyzerChannelData(Channel& channel);
  void ReportProgress(U64 sample_number);
  // Ends the worker thread here when the host has asked it to stop.
  void CheckIfThreadShouldExit();
  U32 GetSampleRate() const { return sampleRate; }
  U64 GetTriggerSample() const { return triggerSample; }
  U32 GetSimulationSampleRate() const { return simulationSampleRate; }

  // For the host.
  AnalyzerSettings* GetAnalyzerSettings() const { return analyzerSettings; }
  AnalyzerResults* GetAnalyzerResults() const { return analyzerResults; }
  void SetSampleRate(U32 sample_rate_hz) { sampleRate = sample_rate_hz; }
  void SetTriggerSample(U64 trigger_sample) { triggerSample = trigger_sample; }
  void SetSimulationSampleRate(U32 sample_rate_hz) { simulationSampleRate = sample_rate_hz; }
  void SetChannelCapture(const Channel& channel, std::shared_ptr<const ChannelCapture> capture);
  // Called from the worker thread at every ReportProgress.
  void SetProgressCallback(std::function<void(U64 sample_number)> callback);
  U64 GetProgress() const { return progress.load(std::memory_order_relaxed); }

  // Starts WorkerThread on a new thread; false if a run is still going. Throws
  // std::system_error when no thread can be started, and leaves the analyzer as it was.
  bool StartAnalysis();
  // Waits until the run ends (the capture consumed, a stop, a return or a failure).
  AnalysisEnd WaitForAnalysis();
  // Runs WorkerThread on the calling thread until it ends.
  AnalysisEnd RunAnalysis();
  AnalysisEnd GetAnalysisEnd() const { return analysisEnd.load(); }
  const std::string& GetFailureText() const { return failureText; }

private:
  void RunWorker();
  // Runs WorkerThread once on the calling thread and returns how it ended.
  AnalysisEnd Run();
  // Stores the text of a failed run without throwing; "out of memory" when the copy
  // cannot be made.
  void KeepFailureText(const char* text) noexcept;

  AnalyzerSettings* analyzerSettings;
  AnalyzerResults* analyzerResults;
  U32 sampleRate;
  U64 triggerSample;
  U32 simulationSampleRate;
  std::vector<std::pair<Channel, std::shared_ptr<const ChannelCapture>>> captures;
  std::vector<std::pair<Channel, std::unique_ptr<AnalyzerChannelData>>> cursors;
  std::function<void(U64)> progressCallback;
  std::atomic<U64> progress;
  std::atomic<bool> stopRequested;
  std::atomic<AnalysisEnd> analysisEnd;
  std::string failureText;
  std::thread worker;
  std::mutex workerMutex;
  // Guards captures and cursors, and signals runEnded when a run has ended.
  std::mutex stateMutex;
  std::condition_variable runEnded;
};

// The base that current analyzers derive from.
class SDK_API Analyzer2 : public Analyzer {
public:
  Analyzer2();
  ~Analyzer2() override;
  // The library's own: does nothing; analyzers replace it to create their results.
  void SetupResults() override;
};
