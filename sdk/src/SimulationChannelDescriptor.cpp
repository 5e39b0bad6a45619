#include "SimulationChannelDescriptor.h"

#include <cmath>
#include <limits>

SimulationChannelDescriptor::SimulationChannelDescriptor()
    : sampleRate(0), initialState(LowLevel), currentState(LowLevel), currentSample(0) {}

SimulationChannelDescriptor::~SimulationChannelDescriptor() = default;

void SimulationChannelDescriptor::SetChannel(Channel& new_channel) {
  channel = new_channel;
}

void SimulationChannelDescriptor::SetSampleRate(U32 sample_rate_hz) {
  sampleRate = sample_rate_hz;
}

void SimulationChannelDescriptor::SetInitialBitState(BitState initial_bit_state) {
  initialState = initial_bit_state;
  currentState = initial_bit_state;
}

void SimulationChannelDescriptor::Transition() {
  // Two changes at one sample leave the line as it was, and transitions must stay
  // strictly ascending, so the second undoes the first.
  if (!transitions.empty() && transitions.back() == currentSample) {
    transitions.pop_back();
  } else {
    transitions.push_back(currentSample);
  }
  currentState = InvertBitState(currentState);
}

void SimulationChannelDescriptor::TransitionIfNeeded(BitState bit_state) {
  if (bit_state != currentState) {
    Transition();
  }
}

void SimulationChannelDescriptor::Advance(U32 num_samples_to_advance) {
  currentSample += num_samples_to_advance;
}

ChannelCapture SimulationChannelDescriptor::ToCapture() const {
  ChannelCapture capture;
  capture.initialState = initialState;
  capture.transitions = transitions;
  capture.lastSample = currentSample;
  return capture;
}

ClockGenerator::ClockGenerator()
    : frequency(0.0), sampleRate(0), halfPeriodsElapsed(0.0L), samplesElapsed(0) {}

ClockGenerator::~ClockGenerator() = default;

void ClockGenerator::Init(double target_frequency, U32 sample_rate_hz) {
  frequency = target_frequency;
  sampleRate = sample_rate_hz;
  halfPeriodsElapsed = 0.0L;
  samplesElapsed = 0;
}

namespace {

__extension__ typedef unsigned __int128 U128;

// Largest value below which every whole long double is exact and fits a U64.
constexpr long double kExactLimit = 18446744073709551615.0L;

bool IsWhole(long double value) {
  return value >= 0.0L && value < kExactLimit && std::floor(value) == value &&
         static_cast<long double>(static_cast<U64>(value)) == value;
}

} // namespace

U32 ClockGenerator::AdvanceByHalfPeriod(double multiple) {
  if (!(frequency > 0.0) || sampleRate == 0 || !(multiple > 0.0) || !std::isfinite(multiple)) {
    return 0;
  }
  halfPeriodsElapsed += static_cast<long double>(multiple);

  // The sample at which the half periods counted so far end, from the running total
  // rather than a sum of rounded steps, so the fraction carries and nothing drifts.
  U64 target = 0;
  const long double f = static_cast<long double>(frequency);
  if (IsWhole(f) && f >= 1.0L && IsWhole(halfPeriodsElapsed)) {
    const U128 product = static_cast<U128>(static_cast<U64>(halfPeriodsElapsed)) * sampleRate;
    const U128 quotient = product / static_cast<U64>(f);
    target = quotient > std::numeric_limits<U64>::max() ? std::numeric_limits<U64>::max()
                                                        : static_cast<U64>(quotient);
  } else {
    const long double exact = halfPeriodsElapsed * sampleRate / f;
    // A frequency such as 0.1 is only as exact as a double, so a product that is
    // meant to be whole may come out a few double steps below it.
    const long double nudged = exact + exact * 4 * std::numeric_limits<double>::epsilon();
    const long double whole = std::floor(nudged);
    target = whole >= kExactLimit ? std::numeric_limits<U64>::max() : static_cast<U64>(whole);
  }
  if (target <= samplesElapsed) {
    return 0;
  }
  const U64 step = target - samplesElapsed;
  // A step too long for the result is cut; the remainder comes with the next calls.
  const U32 taken = step > std::numeric_limits<U32>::max() ? std::numeric_limits<U32>::max()
                                                           : static_cast<U32>(step);
  samplesElapsed += taken;
  return taken;
}
