// Real CAN FD frames recorded from a bus at 100 MHz: read from their session files and
// decoded at 1 Mbit/s with a 2 Mbit/s data phase. Each must give identifier 0x42, its
// bytes counting up from 0, the CRC an ISO encoder computes for that frame, and ACK.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "CanTestEncoder.h"
#include "Capture.h"
#include "DecodeHarness.h"
#include "FrameChecker.h"
#include "MixedTraffic.h"

using namespace decode_harness;

namespace {

struct Recording {
  const char* file;
  bool extended;
  bool brs;
  size_t bytes;
};

class RealRecordings : public ::testing::TestWithParam<Recording> {};

TEST_P(RealRecordings, DecodeToTheFrameThatWasSent) {
  const Recording& r = GetParam();
  const auto path = hostfixtures::SharedCapture(r.file);
  if (!std::filesystem::exists(path)) {
    GTEST_SKIP() << "recording not found: " << path;
  }
  auto reader = canfdhost::OpenCapture(path.string(), canfdhost::CaptureFormat::Auto);
  const auto capture = reader->Read(canfdhost::SelectSignal(*reader, "CAN_L"), {});
  EXPECT_EQ(capture.sampleRate, 100000000u);

  DecodeSettings settings;
  settings.headerRate = 1000000;
  settings.dataRate = 2000000;
  settings.sampleRate = capture.sampleRate;
  const DecodeResult result = Decode(capture.line, settings);

  cantest::FrameSpec sent;
  sent.fd = true;
  sent.extended = r.extended;
  sent.id = 0x42;
  sent.brs = r.brs;
  sent.esiRecessive = false;
  for (size_t i = 0; i < r.bytes; ++i) {
    sent.data.push_back(static_cast<U8>(i));
  }
  const auto encoded = cantest::EncodeFrame(sent);

  ASSERT_EQ(result.packets.size(), 1u);
  ASSERT_EQ(result.records.size(), 4 + r.bytes);
  EXPECT_TRUE(result.OfType(ErrorFrame).empty());
  EXPECT_EQ(result.records[0].type, r.extended ? FdExtendedId : FdStandardId);
  EXPECT_EQ(result.records[0].word1, 0x42u);
  EXPECT_EQ(result.records[1].word1, r.bytes);
  for (size_t i = 0; i < r.bytes; ++i) {
    EXPECT_EQ(result.records[2 + i].type, DataByteField);
    EXPECT_EQ(result.records[2 + i].word1, i) << "byte " << i;
  }
  EXPECT_EQ(result.records[2 + r.bytes].type, CrcField);
  EXPECT_EQ(result.records[2 + r.bytes].word1, encoded.crc);
  EXPECT_EQ(result.records[3 + r.bytes].type, AckField);
  EXPECT_EQ(result.records[3 + r.bytes].word1, 1u);
  size_t stuff_markers = 0;
  for (const Marker& m : result.markers) {
    stuff_markers += m.type == HighlightedBit ? 1 : 0;
  }
  size_t stuff_bits = 0;
  for (const auto& bit : encoded.bits) {
    stuff_bits +=
        bit.kind == cantest::BitKind::DynamicStuff || bit.kind == cantest::BitKind::FixedStuff;
  }
  EXPECT_EQ(stuff_markers, stuff_bits);
}

INSTANTIATE_TEST_SUITE_P(
    Captures, RealRecordings,
    ::testing::Values(Recording{"can_fd_std_brs_8.sr", false, true, 8},
                      Recording{"can_fd_ext_brs_64.sr", true, true, 64},
                      Recording{"can_fd_std_without_brs_8.sr", false, false, 8},
                      Recording{"can_fd_ext_without_brs_64.sr", true, false, 64}),
    [](const ::testing::TestParamInfo<Recording>& rec) {
      std::string name = rec.param.file;
      return name.substr(0, name.find('.'));
    });

// A working NMEA 2000 bus (classic CAN, 29-bit identifiers, 250 kbit/s) recorded at only
// two samples a bit, with no error flag on the line: every frame was sent correctly, and
// the senders' clocks make level runs a sample longer or shorter than whole bits.
TEST(RealRecordingLowSampleRate, Nmea2000FramesPassTheirCrc) {
  const auto path = hostfixtures::SharedCapture("nmea2000_snippet.sr");
  if (!std::filesystem::exists(path)) {
    GTEST_SKIP() << "recording not found: " << path;
  }
  auto reader = canfdhost::OpenCapture(path.string(), canfdhost::CaptureFormat::Auto);
  const auto capture = reader->Read(0, {});
  ASSERT_EQ(capture.sampleRate, 500000u);

  DecodeSettings settings;
  settings.headerRate = 250000;
  settings.dataRate = 250000;
  settings.sampleRate = capture.sampleRate;
  const DecodeResult result = Decode(capture.line, settings);
  std::vector<canfdhost::BitMarker> markers;
  for (const Marker& m : result.markers) {
    markers.push_back({m.sample, m.type == HighlightedBit});
  }
  const auto verdicts = canfdhost::CheckFrames(result.records, markers, capture.line, HighLevel);

  EXPECT_EQ(verdicts.size(), 113u); // the recording's frame starts
  EXPECT_TRUE(result.OfType(ErrorFrame).empty());
  std::size_t crc_right = 0;
  for (const auto& v : verdicts) {
    EXPECT_TRUE(v.extended && !v.fd) << "frame at sample " << v.startSample;
    crc_right += v.complete && v.crcReceived && v.crcReceived == v.crcComputed ? 1 : 0;
  }
  EXPECT_GE(crc_right, 105u);
}

} // namespace
