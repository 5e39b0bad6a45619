// Frames timed the way real controllers send them, decoded and compared with what was
// sent: random frames on one line for one bus configuration, each frame either read
// right (every record's kind, value and flags as sent) or not.
#pragma once

#include <string>
#include <vector>

#include "AnalyzerTypes.h"

namespace timing_sweep {

struct BusConfig {
  U32 headerRate;
  U32 dataRate;
  U32 sampleRate;
  double nominalSamplePoint; // of the sender, where it switches to the data bit time
  double dataSamplePoint;    // of the sender, where it switches back
  double bitTimeScale;       // the sender's clock error (1.001: its bits 0.1 % long)
  bool esiRecessive;         // error-passive FD senders
  bool classicOnly;          // every frame classic
  bool inverted;
};

struct FrameResult {
  std::string sent;    // what the frame was, for messages
  std::string decoded; // what was read, when it differs
  bool right = false;
};

// Sends `frames` random frames (a quarter classic unless classicOnly, the others CAN FD
// with BRS and 1 to 64 bytes) drawn from `seed`, and decodes the line.
std::vector<FrameResult> RunBus(const BusConfig& config, unsigned seed, int frames);

std::string Describe(const BusConfig& config);

} // namespace timing_sweep
