// The demo line decoded by the analyzer: what one analyzer simulates, a fresh one with
// the same settings must read back as exactly the frames the generator built, with
// CRCs computed here from the frame layout.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Analyzer.h"
#include "AnalyzerResults.h"
#include "CAN_FDAnalyzer.h"
#include "CAN_FDAnalyzerSettings.h"
#include "CanFieldKind.h"
#include "ClassicCanLine.h"

namespace {

// Derives from the analyzer to reach its settings member, so the test can set channel, rates and
// polarity directly on the object that will simulate or decode.
class AnalyzerProbe : public CAN_FDAnalyzer {
public:
  CAN_FDAnalyzerSettings& Settings() { return *settings; }
};

// One parameter set. Rates are in bits per second and samples per second.
struct RoundTripCase {
  U32 headerRate;
  U32 dataRate;
  U32 sampleRate;
  bool inverted;
};

// Builds the test's name suffix from letters, digits and underscores, as GoogleTest requires.
// {125000, 250000, 10000000, false} gives "H125k_D250k_S10000k". Names must be unique within the
// suite, and the division drops anything below 1000, so two rows differing by less than that would
// collide.
std::string CaseName(const RoundTripCase& c) {
  std::ostringstream name;
  name << "H" << c.headerRate / 1000 << "k_D" << c.dataRate / 1000 << "k_S" << c.sampleRate / 1000
       << "k" << (c.inverted ? "_Inverted" : "");
  return name.str();
}

// Applied to simulator and decoder alike: a setting given to just one of them would make the round
// trip fail for reasons unrelated to decoding.
void Configure(AnalyzerProbe& analyzer, const RoundTripCase& c) {
  CAN_FDAnalyzerSettings& settings = analyzer.Settings();
  settings.canChannel = Channel(2, 4, DigitalChannel);
  settings.headerBitRate = c.headerRate;
  settings.dataBitRate = c.dataRate;
  settings.inverted = c.inverted;
}

// What one decoded field record must hold.
struct Expected {
  U8 type;
  U64 value;
  U8 flags;
  // False for the records of a frame that ends in an error, which must belong to no packet.
  bool inPacket;
};

// Appends one frame's records in bus order. With eight data bytes a complete frame gives 1 + 1 + 8
// + 1 + 1 = 12 records, a remote frame 4, and a frame cut short 11, its error record standing in
// for CRC and ACK.
void AddFrame(std::vector<Expected>& out, U32 identifier, bool extended, bool remote,
              const std::vector<U8>& data, bool cut_short) {
  const U8 id_type = extended ? ExtendedId : StandardId;
  out.push_back({id_type, identifier, remote ? RemoteFlag : U8{0}, !cut_short});
  // The control record holds the payload length, so remote frames expect 0 here.
  out.push_back({ControlField, data.size(), 0, !cut_short});
  for (const U8 byte : data) {
    out.push_back({DataByteField, byte, 0, !cut_short});
  }
  if (cut_short) {
    out.push_back({ErrorFrame, 0, 0, false});
    return;
  }
  const U16 crc =
      classicline::Crc15(classicline::FrameHeadBits(identifier, extended, remote, data));
  out.push_back({CrcField, crc, 0, true});
  out.push_back({AckField, 1, 0, true});
}

// Each cycle adds 12 + 12 + 11 + 4 + 4 = 43 records, 172 for four cycles. Payload bytes count up
// from the cycle number, cycle 2 carrying 2 to 9, so a repeated or skipped cycle shows in the
// data.
std::vector<Expected> ExpectedRecords(int cycles) {
  std::vector<Expected> out;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    std::vector<U8> payload;
    for (int i = 0; i < 8; ++i) {
      payload.push_back(static_cast<U8>(cycle + i));
    }
    AddFrame(out, 0x07B, false, false, payload, false);
    AddFrame(out, 0x141, true, false, payload, false);
    AddFrame(out, 0x1C8, true, false, payload, true);
    AddFrame(out, 0x07B, false, true, {}, false);
    AddFrame(out, 0x141, true, true, {}, false);
  }
  return out;
}

class SimulationRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(SimulationRoundTrip, DecodesTheFramesThatWereSimulated) {
  const RoundTripCase& c = GetParam();
  constexpr int kCycles = 4;

  AnalyzerProbe simulator;
  Configure(simulator, c);
  simulator.SetSimulationSampleRate(c.sampleRate);
  SimulationChannelDescriptor* channel = nullptr;
  // This request for sample 1 supplies the channel whose position the loop reads. The expected
  // list has kCycles cycles and no more, so this call must not add frames of its own.
  ASSERT_EQ(simulator.GenerateSimulationData(1, c.sampleRate, &channel), 1U);
  ASSERT_NE(channel, nullptr);
  // A request one sample past the position writes exactly one cycle.
  for (int i = 0; i < kCycles; ++i) {
    ASSERT_EQ(simulator.GenerateSimulationData(channel->GetCurrentSampleNumber() + 1, c.sampleRate,
                                               &channel),
              1U);
  }

  AnalyzerProbe decoder;
  Configure(decoder, c);
  ASSERT_GE(c.sampleRate, decoder.GetMinimumSampleRateHz());
  decoder.SetSampleRate(c.sampleRate);
  // The capture goes on the channel named in the decoder's own settings, and rate and capture are
  // both in place before RunAnalysis.
  decoder.SetChannelCapture(decoder.Settings().canChannel,
                            std::make_shared<const ChannelCapture>(channel->ToCapture()));
  decoder.SetupResults();
  decoder.RunAnalysis();
  const AnalyzerResults& results = *decoder.GetAnalyzerResults();

  const std::vector<Expected> expected = ExpectedRecords(kCycles);
  // Fatal on mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(results.GetNumFrames(), expected.size());
  U64 previous_start = 0;
  U64 packets_seen = 0;
  for (U64 i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    const Frame record = results.GetFrame(i);
    const Expected& want = expected[i];
    EXPECT_EQ(record.type, want.type);
    // For an error record the type is compared, but not its value or flags.
    if (want.type != ErrorFrame) {
      EXPECT_EQ(record.word1, want.value);
      EXPECT_EQ(record.flags, want.flags);
    }
    EXPECT_LE(record.startSample, record.endSample);
    EXPECT_GE(record.startSample, previous_start);
    previous_start = record.startSample;

    const U64 packet = results.GetPacketContainingFrame(i);
    if (!want.inPacket) {
      EXPECT_EQ(packet, AnalyzerResults::kNoPacket);
      continue;
    }
    ASSERT_NE(packet, AnalyzerResults::kNoPacket);
    // An identifier opens a packet, so numbering is checked here: packets count up from 0, and
    // frames cut short use up no number.
    if (want.type == StandardId || want.type == ExtendedId) {
      // Each complete frame is one packet of its own records, from identifier to ACK.
      EXPECT_EQ(packet, packets_seen);
      U64 first = 0;
      U64 last = 0;
      results.GetFramesContainedInPacket(packet, &first, &last);
      EXPECT_EQ(first, i);
      // Counts control, data bytes, CRC and ACK after the identifier. The first frame spans
      // records 0 to 11; the first remote frame starts at 12 + 12 + 11 = 35 and ends at 38.
      EXPECT_EQ(last, i + 1 + 1 + (want.flags == RemoteFlag ? 0 : 8) + 1);
      ++packets_seen;
    }
  }
  EXPECT_EQ(results.GetNumPackets(), 4U * kCycles);
  EXPECT_EQ(packets_seen, 4U * kCycles);
}

// Every header rate at a sample rate with a whole and one with a fractional number of
// samples per bit time, at several data rates, always at least four samples per
// data-rate bit time.
const RoundTripCase kRates[] = {
    {125000, 125000, 10000000, false},   {125000, 250000, 10000000, false},
    {125000, 1000000, 10000000, false},  {125000, 125000, 6300000, false},
    {125000, 500000, 6300000, false},    {500000, 500000, 10000000, false},
    {500000, 2000000, 10000000, false},  {500000, 500000, 7300000, false},
    {500000, 1000000, 8700000, false},   {500000, 2000000, 8700000, false},
    {1000000, 1000000, 10000000, false}, {1000000, 4000000, 16000000, false},
    {1000000, 1000000, 6400000, false},  {1000000, 2000000, 9300000, false},
    {1000000, 4000000, 17300000, false},
};

// Doubles the table: its 15 rows, all non-inverted, become 30 cases, each followed by its inverted
// twin.
std::vector<RoundTripCase> BothPolarities() {
  std::vector<RoundTripCase> cases;
  for (const RoundTripCase& c : kRates) {
    cases.push_back(c);
    cases.push_back({c.headerRate, c.dataRate, c.sampleRate, true});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Rates, SimulationRoundTrip, ::testing::ValuesIn(BothPolarities()),
                         [](const ::testing::TestParamInfo<RoundTripCase>& param_info) {
                           return CaseName(param_info.param);
                         });

} // namespace
