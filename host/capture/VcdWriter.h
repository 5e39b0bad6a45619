// Writes one digital line as a value change dump that waveform viewers and this host
// read back sample for sample.
#pragma once

#include <ostream>
#include <string>

#include "AnalyzerChannelData.h"
#include "AnalyzerTypes.h"

namespace canfdhost {

class VcdWriter {
public:
  // The time scale is the coarsest power of ten that puts every sample on a whole
  // tick (10 ns at 100 MHz, 1 ns at 40 MHz); rates that none fits get 1 ps ticks.
  VcdWriter(std::ostream& out, U32 sample_rate, const std::string& signal_name,
            const std::string& comment);
  void Begin(BitState initial);
  // `sample` increases from call to call.
  void Change(U64 sample, BitState level);
  // The last time stamp, so that a reader ends the capture on the same sample.
  void End(U64 last_sample);

  const std::string& Timescale() const { return timescale; }

private:
  void Stamp(U64 sample);

  std::ostream& out;
  U32 rate;
  std::string name;
  std::string comment;
  std::string timescale;
  U64 ticksPerSecond;
  U64 ticksPerSample; // 0 when samples need rounding to ticks
};

void WriteVcd(std::ostream& out, const ChannelCapture& capture, U32 sample_rate,
              const std::string& signal_name, const std::string& comment);

} // namespace canfdhost
