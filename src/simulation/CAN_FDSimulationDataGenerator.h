// Writes synthetic classic CAN traffic onto one simulated channel for demo mode.
#pragma once

#include <vector>

#include "AnalyzerTypes.h"
#include "SimulationChannelDescriptor.h"

class CAN_FDAnalyzerSettings;

class CAN_FDSimulationDataGenerator {
public:
  CAN_FDSimulationDataGenerator();
  ~CAN_FDSimulationDataGenerator();

  void Initialize(U32 simulation_sample_rate, CAN_FDAnalyzerSettings* analyzer_settings);
  U32 Generate(U64 requested_sample, U32 sample_rate, SimulationChannelDescriptor** channels);

  void BuildFrame(U32 identifier, bool extended, bool remote, const std::vector<U8>& data,
                  bool acknowledged);
  // Expects unstuffed levels; count must not exceed the size of levels.
  U16 ComputeCrc15(const std::vector<BitState>& levels, U32 count) const;

protected:
  void AssembleFrame();
  void WriteFrame(bool errorFrame);

  // Not owned, and null until Initialize is called.
  CAN_FDAnalyzerSettings* settings;
  U32 simulationSampleRate;
  ClockGenerator bitClock;
  SimulationChannelDescriptor simulationData;
  // First payload byte of the next cycle; wraps from 255 to 0.
  U8 payloadCounter;
  std::vector<BitState> sofLevels;
  std::vector<BitState> arbitrationLevels;
  std::vector<BitState> controlLevels;
  std::vector<BitState> dataLevels;
  std::vector<BitState> crcLevels;
  std::vector<BitState> ackLevels;
  std::vector<BitState> eofLevels;
  // SOF to the last CRC bit, before stuffing. WriteFrame counts runs over this part.
  std::vector<BitState> stuffedPartLevels;
  // CRC delimiter, ACK slot and delimiter, then seven EOF bits: ten levels sent without stuffing.
  std::vector<BitState> fixedFormLevels;
};
