// The CAN / CAN FD analyzer: entry points, worker loop, frame capture, bit readers
// and field decoder.
#pragma once

#include <memory>
#include <vector>

#include "Analyzer.h"
#include "AnalyzerTypes.h"
#include "CAN_FDAnalyzerResults.h"
#include "CAN_FDAnalyzerSettings.h"
#include "CAN_FDSimulationDataGenerator.h"
#include "CanFieldKind.h"
#include "CanMarker.h"

class CAN_FDAnalyzer : public Analyzer2 {
public:
  CAN_FDAnalyzer();
  ~CAN_FDAnalyzer() override;

  void WorkerThread() override;
  U32 GenerateSimulationData(U64 minimum_sample_index, U32 device_sample_rate,
                             SimulationChannelDescriptor** simulation_channels) override;
  U32 GetMinimumSampleRateHz() override;
  const char* GetAnalyzerName() const override;
  bool NeedsRerun() override;
  void SetupResults() override;

protected:
  void WaitFor7RecessiveBits();
  void InitSampleOffsets();
  void GetRawFrame();
  bool UnstuffRawFrameBit(BitState& bit, U64& sample, bool reset);
  bool UnstuffFixedStuffBit(BitState& bit, U64& sample, bool flag);
  bool GetFixedFormFrameBit(BitState& bit, U64& sample);
  void AnalyzeRawFrame();

  std::unique_ptr<CAN_FDAnalyzerSettings> settings;
  std::unique_ptr<CAN_FDAnalyzerResults> results;
  AnalyzerChannelData* channelData;
  U32 sampleRateHz;
  CAN_FDSimulationDataGenerator simulationGenerator;
  bool simulationInitialized;
  U32 rateRatio;
  bool brsPending;
  bool dataPhase;
  U32 idleSamples;
  U32 recessiveCount;
  U32 dominantCount;
  U32 rawIndex;
  U64 frameStartSample;
  U32 identifier;
  U32 crcValue;
  bool ackDominant;
  std::vector<U32> sampleOffsets;
  std::vector<BitState> rawBits;
  std::vector<CanMarker> markers;
  std::vector<BitState> identifierBits;
  bool remoteFrame;
  U32 byteCount;
  std::vector<BitState> controlBits;
  std::vector<BitState> dataBits;
  std::vector<BitState> crcBits;
  BitState crcDelimiter;
  std::vector<BitState> ackBits;
  U32 rawBitCount;
  bool errorDetected;
  U64 errorStartSample;
  U64 errorEndSample;

private:
  void AdvanceRawIndex();
};
