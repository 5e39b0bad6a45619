// A simulated digital line that an analyzer writes in demo mode: a write position,
// a current level, and the transitions written so far.
#pragma once

#include <vector>

#include "AnalyzerChannelData.h"
#include "AnalyzerTypes.h"

class SDK_API SimulationChannelDescriptor {
public:
  SimulationChannelDescriptor();
  ~SimulationChannelDescriptor();
  SimulationChannelDescriptor(const SimulationChannelDescriptor&) = delete;
  SimulationChannelDescriptor& operator=(const SimulationChannelDescriptor&) = delete;

  void SetChannel(Channel& channel);
  void SetSampleRate(U32 sample_rate_hz);
  void SetInitialBitState(BitState initial_bit_state);
  // Toggles the level at the current position.
  void Transition();
  // Sets the level at the current position, toggling only if it differs.
  void TransitionIfNeeded(BitState bit_state);
  // Moves the position forward, keeping the level.
  void Advance(U32 num_samples_to_advance);
  BitState GetCurrentBitState() const { return currentState; }
  U64 GetCurrentSampleNumber() const { return currentSample; }

  // Host side.
  Channel GetChannel() const { return channel; }
  U32 GetSampleRate() const { return sampleRate; }
  BitState GetInitialBitState() const { return initialState; }
  const std::vector<U64>& GetTransitions() const { return transitions; }
  // The line written so far as a capture ending at the current position.
  ChannelCapture ToCapture() const;

private:
  Channel channel;
  U32 sampleRate;
  BitState initialState;
  BitState currentState;
  U64 currentSample;
  std::vector<U64> transitions;
};

// A clock that counts half periods of a given frequency in samples. A half period of
// a clock at frequency f sampled at s lasts s / f samples; the fractional samples
// carry from call to call, so that long runs do not drift.
class SDK_API ClockGenerator {
public:
  ClockGenerator();
  ~ClockGenerator();
  void Init(double target_frequency, U32 sample_rate_hz);
  // Returns the whole samples that the next `multiple` half periods take.
  U32 AdvanceByHalfPeriod(double multiple = 1.0);

private:
  double frequency;
  U32 sampleRate;
  long double halfPeriodsElapsed;
  U64 samplesElapsed;
};
