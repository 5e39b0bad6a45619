// Traffic of every frame kind from the test encoder, one frame sent with a wrong CRC
// bit, for the tests of the frame checks and of the candump and pcap outputs; and the
// way to the real recordings and to programs outside the build.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "AnalyzerChannelData.h"
#include "AnalyzerTypes.h"
#include "CanTestEncoder.h"
#include "HostFixtures.h"

namespace hostfixtures {

struct SentFrame {
  cantest::FrameSpec spec;
  U64 sofFirstSample = 0; // the samples of the SOF bit
  U64 sofLastSample = 0;
  U32 crc = 0;     // the CRC sequence the encoder computed
  U32 crcSent = 0; // the one on the line
  bool crcFlipped = false;
};

// At kReferenceRate, 1 Mbit/s with a 4 Mbit/s data phase: classic data and remote frames
// with 11- and 29-bit identifiers, FD frames with and without BRS, ESI dominant and
// recessive, up to 64 bytes; the frame at kFlippedFrame has one CRC bit flipped.
struct MixedTraffic {
  ChannelCapture line;
  std::vector<SentFrame> frames;
};
constexpr std::size_t kFlippedFrame = 5;
MixedTraffic MixedLine(bool inverted);

// ../shared/captures/NAME beside the source tree, or in CANFD_SHARED_DIR/captures.
std::filesystem::path SharedCapture(const std::string& name);

} // namespace hostfixtures
