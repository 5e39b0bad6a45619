// Minimal analyzer and result store subclasses for driving the host library in tests.
#pragma once

#include <functional>
#include <utility>

#include "Analyzer.h"
#include "AnalyzerResults.h"

// A result store whose rendering does nothing: the tests look at the store itself.
class PlainResults : public AnalyzerResults {
public:
  void BuildBubbleText(U64, Channel&, DisplayBase) override {}
  void WriteExportFile(const char*, DisplayBase, U32) override {}
  void BuildFrameTabularText(U64, DisplayBase) override {}
  void BuildPacketTabularText(U64, DisplayBase) override {}
  void BuildTransactionTabularText(U64, DisplayBase) override {}
};

// An analyzer whose worker body is supplied by the test.
class ScriptedAnalyzer : public Analyzer2 {
public:
  using Body = std::function<void(ScriptedAnalyzer&)>;

  explicit ScriptedAnalyzer(Body worker_body) : body(std::move(worker_body)) {
    SetAnalyzerResults(&results);
  }
  ~ScriptedAnalyzer() override { KillThread(); }

  void WorkerThread() override { body(*this); }
  U32 GenerateSimulationData(U64, U32, SimulationChannelDescriptor**) override { return 0; }
  U32 GetMinimumSampleRateHz() override { return 1; }
  const char* GetAnalyzerName() const override { return "scripted"; }
  bool NeedsRerun() override { return false; }

  PlainResults results;

private:
  Body body;
};
