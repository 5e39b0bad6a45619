// The frame checker over frames from the independent encoder, clean or with one fault
// placed at a chosen bit, decoded by the real analyzer; and over the real recordings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "CanTestEncoder.h"
#include "Capture.h"
#include "DecodeDriver.h"
#include "DecodeHarness.h"
#include "FrameChecker.h"
#include "MixedTraffic.h"

using canfdhost::CheckFailure;
using canfdhost::FrameCheck;
using canfdhost::FrameVerdict;
using cantest::BitKind;
using cantest::EncodedBit;
using cantest::EncodedFrame;
using cantest::FrameSpec;
using cantest::PlacedBit;

namespace {

// With a header rate of 500000 this makes 80 samples per nominal bit, and still 10 per data bit at
// the highest ratio used here, 8.
constexpr double kSampleRate = 40e6;
constexpr U32 kHeaderRate = 500000;

struct Bus {
  U32 ratio; // data rate over header rate
  bool inverted;
};

// Used in messages and in test names alike, so it keeps to letters, digits and underscores: {2,
// true} gives "ratio2_inverted".
std::string BusName(const Bus& bus) {
  return "ratio" + std::to_string(bus.ratio) + (bus.inverted ? "_inverted" : "");
}

void PrintTo(const Bus& bus, std::ostream* os) {
  *os << BusName(bus);
}

// What the decoder is told about the line. It has to describe the same rates and polarity as
// TimingFor, which shapes the line itself.
decode_harness::DecodeSettings SettingsFor(const Bus& bus) {
  decode_harness::DecodeSettings s;
  s.headerRate = kHeaderRate;
  s.dataRate = kHeaderRate * bus.ratio;
  s.inverted = bus.inverted;
  s.sampleRate = static_cast<U32>(kSampleRate);
  return s;
}

// A nominal sampling point that puts the decoder's data-phase reads inside each data bit
// for the given ratio of the rates.
cantest::BusTiming TimingFor(const Bus& bus) {
  cantest::BusTiming timing{kSampleRate, kHeaderRate, double(kHeaderRate) * bus.ratio};
  // Ratio 2 gives 0.875, ratio 4 gives 3 / 4 = 0.75 and ratio 8 gives 7 / 8 = 0.875. The cast to
  // double is needed, as the integer division would yield 0.
  timing.nominalSamplePoint = bus.ratio <= 1   ? 0.75
                              : bus.ratio == 2 ? 0.875
                                               : double(bus.ratio - 1) / bus.ratio;
  timing.dataSamplePoint = 0.8;
  timing.inverted = bus.inverted;
  return timing;
}

// The verdicts refer to records by index, so they are kept together with the decode they were made
// from.
struct Checked {
  decode_harness::DecodeResult decoded;
  std::vector<FrameVerdict> verdicts;
};

void ExpectSameVerdicts(const std::vector<FrameVerdict>& got, const std::vector<FrameVerdict>& want,
                        const std::string& how);

// The verdicts of a stream shown the commits the analyzer makes while it decodes `line`.
std::vector<FrameVerdict> StreamedVerdicts(const ChannelCapture& line,
                                           const decode_harness::DecodeSettings& s,
                                           BitState recessive_told) {
  CAN_FDAnalyzer analyzer;
  auto& settings = *static_cast<CAN_FDAnalyzerSettings*>(analyzer.GetAnalyzerSettings());
  const Channel channel = decode_harness::TestChannel();
  EXPECT_TRUE(
      decode_harness::ApplySettings(settings, channel, s.headerRate, s.dataRate, s.inverted));
  canfdhost::FrameCheckStream stream(line, recessive_told);
  canfdhost::RunAnalysis(analyzer, channel, std::make_shared<const ChannelCapture>(line),
                         s.sampleRate, 0, nullptr, &stream);
  return stream.Finish();
}

// Reduces the harness's markers to what the checker takes: the sample, and whether the marker is a
// HighlightedBit one. Their order is kept.
std::vector<canfdhost::BitMarker> MarkersOf(const decode_harness::DecodeResult& decoded) {
  std::vector<canfdhost::BitMarker> markers;
  for (const decode_harness::Marker& m : decoded.markers) {
    markers.push_back({m.sample, m.type == HighlightedBit});
  }
  return markers;
}

// A line of frames written one after the other, each followed by bus idle.
class Traffic {
public:
  // The idle written here gives the first frame the same recessive lead as the later ones.
  explicit Traffic(const Bus& b) : bus(b), writer(TimingFor(b)) { writer.Idle(12); }

  // The returned bits carry their sample positions, against which the tests hold the position of a
  // reported failure.
  std::vector<PlacedBit> Add(const std::vector<EncodedBit>& bits) {
    std::vector<PlacedBit> placed = writer.WriteBits(bits);
    writer.Idle(12);
    return placed;
  }
  // The bits before `cut`, then an error flag and its delimiter.
  std::vector<PlacedBit> AddCut(std::vector<EncodedBit> bits, std::size_t cut) {
    // `cut` must not exceed the number of bits, since resize would then append default bits
    // instead of cutting.
    bits.resize(cut);
    std::vector<PlacedBit> placed = writer.WriteBits(bits);
    // Six dominant bits at the nominal rate, 480 samples, are one more than bit stuffing allows.
    // Eight recessive bits follow as the delimiter. Both use the header rate even when the cut
    // lies in the data phase.
    writer.Level(false, 6.0 / kHeaderRate);
    writer.Level(true, 8.0 / kHeaderRate);
    writer.Idle(12);
    return placed;
  }
  // The length is in nominal bits, 80 samples each. One bit merely looks like the start of a
  // frame, while ten are longer than an error flag.
  void DominantPulse(double nominal_bits) {
    writer.Level(false, nominal_bits / kHeaderRate);
    writer.Idle(12);
  }

  // The verdicts are those of the check while the analyzer decodes, which takes the
  // usual commit on a path of its own; those of the check of the finished decode must be
  // the same.
  Checked Check(BitState recessive_told) const {
    Checked c;
    const ChannelCapture line = writer.Finish();
    c.decoded = decode_harness::Decode(line, SettingsFor(bus));
    c.verdicts = StreamedVerdicts(line, SettingsFor(bus), recessive_told);
    ExpectSameVerdicts(
        c.verdicts,
        canfdhost::CheckFrames(c.decoded.records, MarkersOf(c.decoded), line, recessive_told),
        "checked while decoding and after");
    return c;
  }
  Checked Check() const { return Check(writer.LevelOf(true)); }

  Bus bus;
  cantest::BusWriter writer;
};

FrameSpec Classic(U32 id, std::vector<U8> data, bool extended = false) {
  FrameSpec spec;
  spec.id = id;
  spec.extended = extended;
  spec.data = std::move(data);
  return spec;
}

// A remote frame has a DLC but no data field, so a `dlc` of 8 goes with an empty data vector.
FrameSpec Remote(U32 id, int dlc, bool extended) {
  FrameSpec spec = Classic(id, {}, extended);
  spec.remote = true;
  spec.dlc = dlc;
  return spec;
}

// `bytes` must be a length that FD frames can have: 0 to 8, 12, 16, 20, 24, 32, 48 or 64.
FrameSpec Fd(U32 id, std::size_t bytes, bool brs, bool extended = false) {
  FrameSpec spec;
  spec.fd = true;
  spec.id = id;
  spec.extended = extended;
  spec.brs = brs;
  // Runs of equal bits long enough to need stuff bits, in both levels.
  const U8 pattern[] = {0x00, 0xF8, 0x3C, 0xFF, 0x07, 0xA5, 0xE0, 0x1F};
  for (std::size_t i = 0; i < bytes; ++i) {
    // The pattern repeats every eight bytes, and the group number changes it slightly: byte 1 is
    // 0xF8 and byte 9 is 0xF9.
    spec.data.push_back(static_cast<U8>(pattern[i % 8] ^ (i / 8)));
  }
  return spec;
}

// The same frame with the next identifier whose CRC sequence ends recessive, so that a
// dominant bit after it does not lengthen a dominant run into an error flag.
FrameSpec WithCrcEndingRecessive(FrameSpec spec) {
  // Looks at whatever bit stands directly before the delimiter, which may be a stuff bit. A frame
  // that already fits is returned unchanged. The identifier is raised without a range check, so
  // start well below its limit.
  while (!cantest::EncodeFrame(spec)
              .bits[cantest::IndexOfBit(cantest::EncodeFrame(spec), BitKind::CrcDelim) - 1]
              .recessive) {
    ++spec.id;
  }
  return spec;
}

// Relies on the order of BitKind, in which the kinds up to the CRC sequence come before CrcDelim.
// The stuff count and its parity are left out because they lie in the part with fixed stuff bits.
bool IsDynamicallyStuffed(BitKind kind) {
  return kind != BitKind::FixedStuff && kind != BitKind::StuffCount &&
         kind != BitKind::StuffParity && kind < BitKind::CrcDelim;
}

// Whether the bits keep the stuffing rules of ISO 11898-1: up to the CRC delimiter (in FD
// frames up to the first fixed stuff bit) a stuff bit of the other level follows every
// five equal bits and no other bit is one; each fixed stuff bit differs from the bit
// before it.
bool KeepsStuffing(const std::vector<EncodedBit>& bits) {
  int run = 0;
  bool level = false;
  bool fixed_part = false;
  for (std::size_t i = 0; i < bits.size() && bits[i].kind < BitKind::CrcDelim; ++i) {
    const EncodedBit& b = bits[i];
    if (b.kind == BitKind::FixedStuff) {
      // From the first fixed stuff bit on, runs no longer count, and just the fixed stuff bits
      // themselves are compared with their predecessor.
      fixed_part = true;
      if (b.recessive == bits[i - 1].recessive) {
        return false;
      }
      continue;
    }
    if (fixed_part || !IsDynamicallyStuffed(b.kind)) {
      continue;
    }
    // After five equal bits a stuff bit is due. The test below fails both when it is missing and
    // when a stuff bit stands where none is due, as happens when a flip breaks up the run before
    // it.
    const bool due = run == 5;
    if (due != (b.kind == BitKind::DynamicStuff) || (due && b.recessive == level)) {
      return false;
    }
    // A stuff bit opens the next run and counts in it: after 00000 and its stuff bit 1, four more
    // ones make five and need another stuff bit. The very first bit starts a run of 1, since
    // `level` means nothing yet.
    run = run > 0 && b.recessive == level ? run + 1 : 1;
    level = b.recessive;
  }
  return true;
}

using Picker = std::function<std::size_t(const std::vector<EncodedBit>&)>;

// The first bit of the kind whose flip leaves the stuffing valid, so that the decoder
// reads every later bit where it belongs.
Picker FirstKeepingStuffing(BitKind kind) {
  return [kind](const std::vector<EncodedBit>& bits) {
    for (std::size_t i = 0; i < bits.size(); ++i) {
      // Each candidate is tried on a fresh copy. Flipping the third of five equal bits, for
      // example, is rejected, because the stuff bit after them would then stand where none is due.
      std::vector<EncodedBit> flipped = bits;
      flipped[i].recessive = !flipped[i].recessive;
      if (bits[i].kind == kind && KeepsStuffing(flipped)) {
        return i;
      }
    }
    return bits.size();
  };
}

// A dynamic stuff bit of the data field after five recessive bits and before a dominant
// one: made recessive it is a sixth equal bit, and the line still never stays recessive
// for seven.
Picker StuffBitAfterRecessiveRun(bool data_phase) {
  return [data_phase](const std::vector<EncodedBit>& bits) {
    // Both neighbours are looked at, so the loop leaves out the first and the last bit.
    for (std::size_t i = 1; i + 1 < bits.size(); ++i) {
      // A recessive bit before it means that the stuff bit itself is dominant. The flip turns
      // 11111 0 0 into 11111 1 0, and the dominant bit after it ends the run at six.
      if (bits[i].kind == BitKind::DynamicStuff && bits[i - 1].kind == BitKind::Data &&
          bits[i].dataPhase == data_phase && bits[i - 1].recessive && !bits[i + 1].recessive) {
        return i;
      }
    }
    return bits.size();
  };
}

// A fixed stuff bit that, made equal to the bit before it (and recessive, when asked),
// still leaves fewer than five equal bits in a row.
Picker FixedStuffKeepingRunsShort(bool made_recessive = false) {
  return [made_recessive](const std::vector<EncodedBit>& bits) {
    for (std::size_t i = 1; i < bits.size(); ++i) {
      // The flipped bit takes the level of the bit before it, so a recessive result needs a
      // recessive predecessor.
      if (bits[i].kind != BitKind::FixedStuff || (made_recessive && !bits[i - 1].recessive)) {
        continue;
      }
      const bool level = bits[i - 1].recessive;
      // Counts the run as it would be after the flip: the stuff bit itself, then equal bits before
      // and after it. For 0 11 [0] 1 0 that is 1 + 2 + 1 = 4, which is accepted.
      std::size_t run = 1;
      // Testing k before lowering it lets the loop reach index 0 without the unsigned value
      // wrapping round.
      for (std::size_t k = i; k-- > 0 && bits[k].recessive == level;) {
        ++run;
      }
      for (std::size_t k = i + 1; k < bits.size() && bits[k].recessive == level; ++k) {
        ++run;
      }
      if (run < 5) {
        return i;
      }
    }
    return bits.size();
  };
}

// `n` counts from 0, so 1 picks the second bit of the kind. The && keeps `seen` from rising on
// bits of other kinds.
Picker Nth(BitKind kind, std::size_t n = 0) {
  return [kind, n](const std::vector<EncodedBit>& bits) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < bits.size(); ++i) {
      if (bits[i].kind == kind && seen++ == n) {
        return i;
      }
    }
    return bits.size();
  };
}

// Flips the picked bit; false when the picker found none.
bool Flip(std::vector<EncodedBit>& bits, const Picker& pick) {
  const std::size_t i = pick(bits);
  if (i >= bits.size()) {
    return false;
  }
  bits[i].recessive = !bits[i].recessive;
  return true;
}

// The bit after the one the picker finds.
Picker After(Picker pick) {
  // When the inner picker finds nothing this gives bits.size() + 1, which still reads as "none" as
  // long as callers test with < or >=.
  return [pick](const std::vector<EncodedBit>& bits) { return pick(bits) + 1; };
}

// Reports "none found", which the tests take as leaving the frame unflipped.
Picker NoFlip() {
  return [](const std::vector<EncodedBit>& bits) { return bits.size(); };
}

// Where a failure must be reported: on the flipped bit, or within a field.
enum class At { FlippedBit, CrcField, StuffCountField, StuffParityBit };

struct Expected {
  FrameCheck check;
  At at;
};

struct Fault {
  const char* name;
  FrameSpec spec;
  Picker flip;
  // In the order in which the checker must report them, since they are compared one by one. An
  // empty list means that the frame must still pass.
  std::vector<Expected> expected;
};

void PrintTo(const Fault& fault, std::ostream* os) {
  *os << fault.name;
}

// Gives the samples between which a failure may be reported. `flipped` is read just for
// At::FlippedBit, so a fault without a flipped bit must name a field instead.
std::pair<U64, U64> SpanOf(const std::vector<PlacedBit>& bits, std::size_t flipped, At at) {
  if (at == At::FlippedBit) {
    return {bits[flipped].startSample, bits[flipped].endSample};
  }
  const BitKind first = at == At::CrcField          ? BitKind::Crc
                        : at == At::StuffCountField ? BitKind::StuffCount
                                                    : BitKind::StuffParity;
  // The stuff count's span reaches to the end of the parity bit, so a failure reported anywhere in
  // the count and its parity is accepted.
  const BitKind last = at == At::CrcField ? BitKind::Crc : BitKind::StuffParity;
  // Stays the wrong way round when the frame has no bit of the field, and no sample can then
  // satisfy both bounds.
  std::pair<U64, U64> span{~U64{0}, 0};
  for (const PlacedBit& b : bits) {
    if (b.bit.kind == first) {
      span.first = std::min(span.first, b.startSample);
    }
    if (b.bit.kind == last) {
      span.second = std::max(span.second, b.endSample);
    }
  }
  return span;
}

// Text for assertion messages in the form name@sample, separated by blanks, and empty when nothing
// failed.
std::string Names(const std::vector<CheckFailure>& failures) {
  std::string text;
  for (const CheckFailure& f : failures) {
    text += std::string(text.empty() ? "" : " ") + canfdhost::CheckName(f.check) + "@" +
            std::to_string(f.sample);
  }
  return text;
}

const FrameSpec kClassicFaulty = Classic(0x0F0, {0x00, 0xF8, 0x3C, 0xA5});
// With 16 data bytes this is the longest FD frame that still uses CRC-17; kFdLong with 24 bytes
// uses CRC-21.
const FrameSpec kFdBrs = Fd(0x1A5, 16, true);
const FrameSpec kFdNoBrs = Fd(0x12345, 8, false, true);
const FrameSpec kFdLong = Fd(0x0C3, 24, true);

// Leaves the ACK slot recessive, so that a dominant ACK delimiter after it cannot be the second
// bit of an acknowledgement.
FrameSpec Unacknowledged(FrameSpec spec) {
  spec.ack = false;
  return spec;
}

// The sent count is off by 3. Just the StuffCount check may fail, so this relies on the encoder
// sending a parity bit and a CRC that agree with the wrong count.
FrameSpec WrongStuffCount(FrameSpec spec) {
  spec.stuffCountError = 3;
  return spec;
}

// Each row pairs one fault with all the failures it must cause. A flipped stuff count bit causes
// three: the count differs from the stuff bits seen, the parity no longer fits, and the CRC of an
// FD frame covers the count too. Dominant CRC delimiters in classic frames need a recessive bit
// before them, hence WithCrcEndingRecessive.
const std::vector<Fault>& Faults() {
  static const std::vector<Fault> faults = {
      {"ClassicDataBit",
       kClassicFaulty,
       FirstKeepingStuffing(BitKind::Data),
       {{FrameCheck::Crc, At::CrcField}}},
      {"FdDataBit", kFdBrs, FirstKeepingStuffing(BitKind::Data), {{FrameCheck::Crc, At::CrcField}}},
      {"ClassicCrcBit",
       kClassicFaulty,
       FirstKeepingStuffing(BitKind::Crc),
       {{FrameCheck::Crc, At::CrcField}}},
      {"FdCrc21Bit",
       kFdLong,
       FirstKeepingStuffing(BitKind::Crc),
       {{FrameCheck::Crc, At::CrcField}}},
      {"ClassicStuffBit",
       kClassicFaulty,
       StuffBitAfterRecessiveRun(false),
       {{FrameCheck::Stuff, At::FlippedBit}}},
      {"FdStuffBitInDataPhase",
       kFdBrs,
       StuffBitAfterRecessiveRun(true),
       {{FrameCheck::Stuff, At::FlippedBit}}},
      {"FdStuffBitWithoutBrs",
       kFdNoBrs,
       StuffBitAfterRecessiveRun(false),
       {{FrameCheck::Stuff, At::FlippedBit}}},
      {"FdFixedStuffBit",
       kFdBrs,
       FixedStuffKeepingRunsShort(),
       {{FrameCheck::FixedStuff, At::FlippedBit}}},
      {"FdFixedStuffBitWithoutBrs",
       kFdNoBrs,
       FixedStuffKeepingRunsShort(),
       {{FrameCheck::FixedStuff, At::FlippedBit}}},
      {"FdStuffCountSentWrong",
       WrongStuffCount(kFdBrs),
       NoFlip(),
       {{FrameCheck::StuffCount, At::StuffCountField}}},
      {"FdStuffCountBit",
       kFdBrs,
       Nth(BitKind::StuffCount, 1),
       {{FrameCheck::StuffCount, At::StuffCountField},
        {FrameCheck::StuffParity, At::StuffParityBit},
        {FrameCheck::Crc, At::CrcField}}},
      {"ClassicDominantCrcDelimiter",
       WithCrcEndingRecessive(kClassicFaulty),
       Nth(BitKind::CrcDelim),
       {{FrameCheck::CrcDelimiter, At::FlippedBit}}},
      {"FdDominantCrcDelimiter",
       kFdBrs,
       Nth(BitKind::CrcDelim),
       {{FrameCheck::CrcDelimiter, At::FlippedBit}}},
      {"ClassicDominantAckDelimiter",
       kClassicFaulty,
       Nth(BitKind::AckDelim),
       {{FrameCheck::AckDelimiter, At::FlippedBit}}},
      {"FdUnacknowledgedDominantAckDelimiter",
       Unacknowledged(kFdNoBrs),
       Nth(BitKind::AckDelim),
       {{FrameCheck::AckDelimiter, At::FlippedBit}}},
      // Two bit times of dominant acknowledgement are valid in FD frames.
      {"FdTwoBitAcknowledgement", kFdBrs, Nth(BitKind::AckDelim), {}},
  };
  return faults;
}

// Each ratio appears once, and both polarities are covered without running every fault on all
// eight combinations.
const Bus kFaultBuses[] = {{1, false}, {2, true}, {4, false}, {8, true}};

class FrameCheckerFaults : public ::testing::TestWithParam<std::tuple<Fault, Bus>> {};

TEST_P(FrameCheckerFaults, ReportedOnceAtTheFaultyFrameAndBit) {
  const Fault& fault = std::get<0>(GetParam());
  const Bus& bus = std::get<1>(GetParam());
  std::vector<EncodedBit> bits = cantest::EncodeFrame(fault.spec).bits;
  const std::size_t flipped = fault.flip(bits);
  // A fault may go without a flip only if the encoder itself was told to send a wrong stuff count.
  // This catches a picker that no longer finds its bit after a change to the frames.
  ASSERT_TRUE(flipped < bits.size() || fault.spec.stuffCountError != 0) << "no bit to flip";
  if (flipped < bits.size()) {
    bits[flipped].recessive = !bits[flipped].recessive;
  }

  Traffic traffic(bus);
  // The faulty frame stands between two good ones, which must both still pass: a fault may neither
  // be charged to a neighbour nor upset the decoding of the next frame.
  traffic.Add(cantest::EncodeFrame(Classic(0x555, {0x12})).bits);
  const std::vector<PlacedBit> faulty = traffic.Add(bits);
  traffic.Add(cantest::EncodeFrame(Fd(0x2AA, 3, true)).bits);
  const Checked c = traffic.Check();

  ASSERT_EQ(c.verdicts.size(), 3u);
  EXPECT_TRUE(c.verdicts[0].Ok()) << Names(c.verdicts[0].failures);
  EXPECT_TRUE(c.verdicts[2].Ok()) << Names(c.verdicts[2].failures);
  const FrameVerdict& v = c.verdicts[1];
  // The faults in this table leave the rest of the frame readable, so the frame must count as
  // complete in spite of its failure.
  EXPECT_TRUE(v.complete);
  // The exact number matters: one fault must not be reported twice or bring in a check that is not
  // listed.
  ASSERT_EQ(v.failures.size(), fault.expected.size()) << Names(v.failures);
  for (std::size_t k = 0; k < fault.expected.size(); ++k) {
    EXPECT_EQ(v.failures[k].check, fault.expected[k].check) << Names(v.failures);
    const auto span = SpanOf(faulty, flipped, fault.expected[k].at);
    EXPECT_GE(v.failures[k].sample, span.first) << Names(v.failures);
    EXPECT_LE(v.failures[k].sample, span.second) << Names(v.failures);
  }
}

INSTANTIATE_TEST_SUITE_P(Injected, FrameCheckerFaults,
                         ::testing::Combine(::testing::ValuesIn(Faults()),
                                            ::testing::ValuesIn(kFaultBuses)),
                         [](const auto& test_info) {
                           return std::string(std::get<0>(test_info.param).name) + "_" +
                                  BusName(std::get<1>(test_info.param));
                         });

struct Format {
  // Shown in trace messages and not used as a test name, so blanks are allowed.
  const char* name;
  FrameSpec spec;
};

// A recessive ESI bit is how an error passive sender marks its FD frames.
FrameSpec EsiPassive(FrameSpec spec) {
  spec.esiRecessive = true;
  return spec;
}

// Covers the edges of the formats: the lowest and highest base identifiers, empty data fields,
// remote frames with a DLC but no data, and FD lengths on both sides of the change from CRC-17 to
// CRC-21.
const std::vector<Format>& CleanFormats() {
  static const std::vector<Format> formats = {
      {"classic base data", Classic(0x123, {0x00, 0xFF, 0x55})},
      {"classic base no data", Classic(0x000, {})},
      {"classic base remote", Remote(0x7FF, 3, false)},
      {"classic extended data", Classic(0x1ABCDE12, {0x00, 0xF8, 0x3C, 0xFF, 0x07, 0, 0, 1}, true)},
      {"classic extended remote", Remote(0x00000001, 8, true)},
      {"FD base BRS CRC-17", Fd(0x042, 8, true)},
      {"FD base BRS no data", Fd(0x7F0, 0, true)},
      {"FD base without BRS", Fd(0x3FF, 12, false)},
      {"FD base BRS 16 bytes", Fd(0x001, 16, true)},
      {"FD extended BRS CRC-21 ESI recessive", EsiPassive(Fd(0x1F00FF00, 64, true, true))},
      {"FD extended without BRS CRC-21", Fd(0x0000AAAA, 20, false, true)},
  };
  return formats;
}

class FrameCheckerClean : public ::testing::TestWithParam<Bus> {};

TEST_P(FrameCheckerClean, EveryFormatChecksOk) {
  // All formats share one line, so the switch from any frame to the next of another format is
  // tested as well.
  Traffic traffic(GetParam());
  std::vector<EncodedFrame> sent;
  for (const Format& f : CleanFormats()) {
    sent.push_back(cantest::EncodeFrame(f.spec));
    traffic.Add(sent.back().bits);
  }
  const Checked c = traffic.Check();
  ASSERT_EQ(c.verdicts.size(), sent.size());
  // The frames' record ranges must follow each other without gap or overlap, from record 0 to the
  // last one. The check after the loop closes the range.
  U64 next_record = 0;
  for (std::size_t k = 0; k < sent.size(); ++k) {
    const FrameSpec& spec = CleanFormats()[k].spec;
    const FrameVerdict& v = c.verdicts[k];
    SCOPED_TRACE(CleanFormats()[k].name);
    EXPECT_TRUE(v.Ok()) << Names(v.failures);
    EXPECT_EQ(canfdhost::CheckText(v), "ok");
    EXPECT_EQ(v.firstRecord, next_record);
    const std::size_t bytes = spec.remote ? 0 : spec.data.size();
    // Both ends are part of the range, hence the + 1. Three data bytes from record 0 on give
    // records 0 to 6, which is seven.
    EXPECT_EQ(v.lastRecord - v.firstRecord + 1, 4 + bytes);
    next_record = v.lastRecord + 1;
    EXPECT_EQ(v.identifier, spec.id);
    EXPECT_EQ(v.fd, spec.fd);
    EXPECT_EQ(v.extended, spec.extended);
    EXPECT_EQ(v.remote, spec.remote);
    EXPECT_EQ(v.crcBits, sent[k].crcBits);
    EXPECT_EQ(v.crcReceived, sent[k].crc);
    EXPECT_EQ(v.crcComputed, sent[k].crc);
    EXPECT_EQ(v.dynamicStuffBits, sent[k].stuffCount);
    if (spec.fd) {
      EXPECT_EQ(v.brs, spec.brs);
      EXPECT_EQ(v.esi, spec.esiRecessive);
      // The field holds the count modulo 8, while dynamicStuffBits keeps the full number.
      EXPECT_EQ(v.stuffCountReceived, sent[k].stuffCount % 8);
    } else {
      // Classic frames have neither field, so the values must be absent and not merely false or 0.
      EXPECT_FALSE(v.brs.has_value());
      EXPECT_FALSE(v.stuffCountReceived.has_value());
    }
  }
  EXPECT_EQ(next_record, c.decoded.records.size());
}

TEST_P(FrameCheckerClean, LevelsReadWithTheWrongRecessiveLevelDoNotMatchTheRecords) {
  Traffic traffic(GetParam());
  traffic.Add(cantest::EncodeFrame(Fd(0x042, 8, true)).bits);
  traffic.Add(cantest::EncodeFrame(Classic(0x123, {0x00, 0xFF})).bits);
  // Passed to the checker while the decoder keeps the right polarity, so that the records are good
  // but each level read from the line contradicts them.
  const BitState wrong = InvertBitState(traffic.writer.LevelOf(true));
  const Checked c = traffic.Check(wrong);
  ASSERT_EQ(c.verdicts.size(), 2u);
  for (const FrameVerdict& v : c.verdicts) {
    // The mismatch must be reported by itself. Checks of stuffing or CRC over misread levels would
    // add failures that say nothing about the frame.
    ASSERT_EQ(v.failures.size(), 1u) << Names(v.failures);
    EXPECT_EQ(v.failures[0].check, FrameCheck::Unaligned);
    EXPECT_FALSE(v.crcComputed.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Buses, FrameCheckerClean,
                         ::testing::Values(Bus{1, false}, Bus{2, false}, Bus{4, false},
                                           Bus{8, false}, Bus{1, true}, Bus{2, true}, Bus{4, true},
                                           Bus{8, true}),
                         [](const auto& test_info) { return BusName(test_info.param); });

// A frame cut by an error flag: the frame after it must check ok again.
struct Cut {
  const char* name;
  FrameSpec spec;
  Picker flip;      // a fault before the cut, or none
  Picker cutBefore; // the first bit replaced by the error flag
  // Empty exactly when `flip` picks nothing; the test asserts this.
  std::vector<FrameCheck> expected;
  bool complete;   // the cut falls after the ACK delimiter
  bool crcChecked; // the CRC sequence was read before the cut
};

void PrintTo(const Cut& cut, std::ostream* os) {
  *os << cut.name;
}

// The cuts lie before, at and after the CRC delimiter, which decides whether a CRC could be
// compared and whether the frame counts as complete. Cuts at the delimiter use frames whose last
// bit before it is recessive, so that the error flag starts a dominant run of its own.
const std::vector<Cut>& Cuts() {
  static const std::vector<Cut> cuts = {
      {"InTheData", kFdBrs, NoFlip(), Nth(BitKind::Data, 20), {}, false, false},
      {"AfterAWrongStuffBit",
       kFdNoBrs,
       StuffBitAfterRecessiveRun(false),
       Nth(BitKind::Data, 60),
       {FrameCheck::Stuff},
       false,
       false},
      {"AtTheCrcDelimiter",
       WithCrcEndingRecessive(kFdBrs),
       NoFlip(),
       Nth(BitKind::CrcDelim),
       {},
       false,
       true},
      {"ClassicAtTheCrcDelimiter",
       WithCrcEndingRecessive(kClassicFaulty),
       NoFlip(),
       Nth(BitKind::CrcDelim),
       {},
       false,
       true},
      // A receiver that finds a bit wrong sends its error flag from the next bit on.
      {"RightAfterAWrongStuffBit",
       kFdNoBrs,
       StuffBitAfterRecessiveRun(false),
       After(StuffBitAfterRecessiveRun(false)),
       {FrameCheck::Stuff},
       false,
       false},
      {"RightAfterAWrongFixedStuffBit",
       kFdBrs,
       FixedStuffKeepingRunsShort(true),
       After(FixedStuffKeepingRunsShort(true)),
       {FrameCheck::FixedStuff},
       false,
       false},
      // A receiver that finds the CRC wrong sends its error flag after the ACK delimiter.
      {"AfterTheAckDelimiterOfABadCrc",
       kClassicFaulty,
       FirstKeepingStuffing(BitKind::Data),
       Nth(BitKind::Eof),
       {FrameCheck::Crc},
       true,
       true},
  };
  return cuts;
}

class FrameCheckerIncomplete : public ::testing::TestWithParam<std::tuple<Cut, Bus>> {};

TEST_P(FrameCheckerIncomplete, CheckedAsFarAsItGoes) {
  const Cut& cut = std::get<0>(GetParam());
  const EncodedFrame sent = cantest::EncodeFrame(cut.spec);
  std::vector<EncodedBit> bits = sent.bits;
  const std::size_t flipped = cut.flip(bits);
  // Compares two truth values: a bit is flipped if and only if a failure is expected.
  ASSERT_EQ(flipped < bits.size(), !cut.expected.empty()) << "no bit to flip";
  if (flipped < bits.size()) {
    bits[flipped].recessive = !bits[flipped].recessive;
  }
  // Picks from the unflipped bits. Once a stuff bit has been flipped its picker would pass it over
  // and choose another one, and the cut would move. A flip does not change positions, so the index
  // holds for `bits` too.
  const std::size_t cut_at = cut.cutBefore(sent.bits);
  ASSERT_LT(cut_at, bits.size());
  // A flipped bit at or after the cut would be thrown away with the rest, and the expected failure
  // could not occur.
  ASSERT_TRUE(flipped == bits.size() || flipped < cut_at);

  Traffic traffic(std::get<1>(GetParam()));
  const std::vector<PlacedBit> placed = traffic.AddCut(bits, cut_at);
  traffic.Add(cantest::EncodeFrame(Classic(0x321, {0xAA, 0x00})).bits);
  const Checked c = traffic.Check();

  ASSERT_EQ(c.verdicts.size(), 2u);
  const FrameVerdict& v = c.verdicts[0];
  EXPECT_EQ(v.complete, cut.complete);
  EXPECT_TRUE(v.errorFrame);
  // Must hold before the record is read. The error frame is the last record of the frame it ends.
  ASSERT_LT(v.lastRecord, c.decoded.records.size());
  EXPECT_EQ(c.decoded.records[v.lastRecord].type, ErrorFrame);
  ASSERT_EQ(v.failures.size(), cut.expected.size()) << Names(v.failures);
  for (std::size_t k = 0; k < cut.expected.size(); ++k) {
    EXPECT_EQ(v.failures[k].check, cut.expected[k]);
  }
  // expected[0] exists here because a flip implies an expected failure. A CRC failure is left out,
  // since it is not reported at the flipped data bit.
  if (flipped < bits.size() &&
      canfdhost::ClassOf(cut.expected[0]) == canfdhost::ErrorClass::Stuff) {
    EXPECT_GE(v.failures[0].sample, placed[flipped].startSample);
    EXPECT_LE(v.failures[0].sample, placed[flipped].endSample);
  }
  EXPECT_EQ(v.crcComputed.has_value(), cut.crcChecked);
  if (cut.crcChecked) {
    // Holds for the frame with the bad CRC as well, because there a data bit was flipped and the
    // CRC sequence arrived as sent.
    EXPECT_EQ(v.crcReceived, sent.crc);
  }
  EXPECT_EQ(canfdhost::CheckText(v).find("incomplete") != std::string::npos, !cut.complete);
  EXPECT_TRUE(c.verdicts[1].Ok()) << Names(c.verdicts[1].failures);
  EXPECT_EQ(c.verdicts[1].firstRecord, v.lastRecord + 1);
}

INSTANTIATE_TEST_SUITE_P(ErrorFlags, FrameCheckerIncomplete,
                         ::testing::Combine(::testing::ValuesIn(Cuts()),
                                            ::testing::Values(Bus{1, false}, Bus{4, true})),
                         [](const auto& test_info) {
                           return std::string(std::get<0>(test_info.param).name) + "_" +
                                  BusName(std::get<1>(test_info.param));
                         });

// A sender that stops in the data field leaves the line recessive: the decoder reads on
// into the idle and takes its sixth recessive bit for a stuff bit. A short dominant pulse
// later starts a frame that leaves markers but no records; they must not be taken for
// more bits of the frame that stopped.
TEST(FrameCheckerStopped, ChecksTheBitsUpToTheIdleOnly) {
  Traffic traffic(Bus{4, false});
  std::vector<EncodedBit> bits = cantest::EncodeFrame(kFdNoBrs).bits;
  // Bits are counted from 0, so this keeps the first 20 data bits and drops everything from the
  // 21st on.
  bits.resize(cantest::IndexOfBit(cantest::EncodeFrame(kFdNoBrs), BitKind::Data, 20));
  const std::vector<PlacedBit> stopped = traffic.Add(bits);
  traffic.DominantPulse(1);
  traffic.Add(cantest::EncodeFrame(Classic(0x321, {0xAA, 0x00})).bits);
  const Checked c = traffic.Check();

  ASSERT_EQ(c.verdicts.size(), 2u);
  const FrameVerdict& v = c.verdicts[0];
  EXPECT_FALSE(v.complete);
  EXPECT_FALSE(v.errorFrame);
  ASSERT_EQ(v.failures.size(), 1u) << Names(v.failures);
  EXPECT_EQ(v.failures[0].check, FrameCheck::Stuff);
  // The failure must lie in the idle after the last bit sent: the bits that were sent are good.
  EXPECT_GT(v.failures[0].sample, stopped.back().endSample);
  // Eight nominal bits of 80 samples are 640 samples. This is well inside the 12 bits of idle, so
  // a frame that also took in the pulse's markers would end too late.
  EXPECT_LT(v.endSample, stopped.back().endSample + 8 * U64(kSampleRate / kHeaderRate));
  EXPECT_TRUE(c.verdicts[1].Ok()) << Names(c.verdicts[1].failures);
}

// What the table, the JSON lines and the summary are made from, over one line holding a
// clean frame, a CRC error, an error frame that left no other record, a frame cut after a
// wrong stuff bit and a wrong fixed stuff bit.
TEST(FrameCheckerRendering, TextJsonSummaryAndRecordLookup) {
  Traffic traffic(Bus{4, false});
  traffic.Add(cantest::EncodeFrame(Classic(0x100, {0x01})).bits);

  const EncodedFrame crc_frame = cantest::EncodeFrame(kFdBrs);
  std::vector<EncodedBit> bits = crc_frame.bits;
  ASSERT_TRUE(Flip(bits, FirstKeepingStuffing(BitKind::Data)));
  traffic.Add(bits);

  // Ten dominant bits leave an error frame record that belongs to no frame. Five things are on the
  // line, therefore, but there are four verdicts.
  traffic.DominantPulse(10);

  bits = cantest::EncodeFrame(kFdNoBrs).bits;
  ASSERT_TRUE(Flip(bits, StuffBitAfterRecessiveRun(false)));
  // The cut comes from the clean encoding, as flipping a bit shifts no positions.
  traffic.AddCut(bits, cantest::IndexOfBit(cantest::EncodeFrame(kFdNoBrs), BitKind::Data, 60));

  bits = cantest::EncodeFrame(kFdLong).bits;
  ASSERT_TRUE(Flip(bits, FixedStuffKeepingRunsShort()));
  traffic.Add(bits);

  const Checked c = traffic.Check();
  ASSERT_EQ(c.verdicts.size(), 4u);
  EXPECT_EQ(canfdhost::CheckText(c.verdicts[0]), "ok");
  EXPECT_EQ(canfdhost::CheckText(c.verdicts[1]), "crc");
  EXPECT_EQ(canfdhost::CheckText(c.verdicts[2]), "stuff,incomplete");
  EXPECT_EQ(canfdhost::CheckText(c.verdicts[3]), "fixed-stuff");

  // Three frames fail: the CRC error, the cut frame and the fixed stuff error. The cut frame
  // counts once although it is both wrong and incomplete, and dynamic and fixed stuff errors add
  // up to 2.
  const canfdhost::CheckSummary s = canfdhost::Summarize(c.verdicts);
  EXPECT_EQ(canfdhost::CheckSummaryLine(s), "frames checked: 4 (complete: 3), failed: 3, CRC "
                                            "errors: 1, stuff errors: 2, form errors: 0");
  EXPECT_EQ(canfdhost::CheckSummaryJson(s)["stuffErrors"], 2);

  const nlohmann::json bad = canfdhost::CheckJson(c.verdicts[1]);
  EXPECT_EQ(bad["crc"], "mismatch");
  // The flipped bit is in the data, so the CRC arrives as sent and it is the computed one that
  // differs.
  EXPECT_EQ(bad["received"], crc_frame.crc);
  EXPECT_NE(bad["computed"], bad["received"]);
  EXPECT_EQ(bad["stuff"], "ok");
  EXPECT_EQ(bad["form"], "ok");
  EXPECT_EQ(bad["complete"], true);
  EXPECT_EQ(bad["brs"], true);
  EXPECT_EQ(bad["esi"], false);
  EXPECT_EQ(bad["stuffCount"]["received"], crc_frame.stuffCount % 8);
  EXPECT_EQ(bad["stuffCount"]["computed"], crc_frame.stuffCount % 8);
  EXPECT_EQ(bad["stuffCount"]["parity"], "ok");
  ASSERT_EQ(bad["failures"].size(), 1u);
  EXPECT_EQ(bad["failures"][0]["check"], "crc");
  EXPECT_EQ(bad["failures"][0]["sample"], c.verdicts[1].failures[0].sample);

  const nlohmann::json cut = canfdhost::CheckJson(c.verdicts[2]);
  // What was not reached is left out of the object, not written as null or 0, and the CRC says
  // "unchecked".
  EXPECT_EQ(cut["crc"], "unchecked");
  EXPECT_FALSE(cut.contains("computed"));
  EXPECT_FALSE(cut.contains("stuffCount"));
  EXPECT_EQ(cut["stuff"], "error");
  EXPECT_EQ(cut["complete"], false);
  EXPECT_EQ(cut["errorFrame"], true);
  EXPECT_EQ(canfdhost::CheckJson(c.verdicts[0])["crc"], "ok");
  EXPECT_FALSE(canfdhost::CheckJson(c.verdicts[0]).contains("brs"));
  for (const FrameVerdict& v : c.verdicts) {
    std::string direct;
    // The string writer must give the same text as the dump for each of these decoded frames.
    canfdhost::AppendCheckJson(direct, v);
    EXPECT_EQ(direct, canfdhost::CheckJson(v).dump());
  }

  // Every record maps to its frame, except the error frame that left no other record.
  std::size_t lone_errors = 0;
  for (U64 r = 0; r < c.decoded.records.size(); ++r) {
    const FrameVerdict* v = canfdhost::VerdictOfRecord(c.verdicts, r);
    // The lookup gives null for a record outside every frame, which here may happen for one error
    // frame only.
    if (v == nullptr) {
      EXPECT_EQ(c.decoded.records[r].type, ErrorFrame) << "record " << r;
      ++lone_errors;
      continue;
    }
    EXPECT_LE(v->firstRecord, r);
    EXPECT_GE(v->lastRecord, r);
  }
  EXPECT_EQ(lone_errors, 1u);
  // One past the last record belongs to no frame either.
  EXPECT_EQ(canfdhost::VerdictOfRecord(c.verdicts, c.decoded.records.size()), nullptr);
}

// The JSON lines write each check directly; it must be the object's dump byte for byte,
// whichever values a frame reached.
TEST(FrameCheckerRendering, DirectJsonIsTheObjectsDump) {
  using canfdhost::CheckFailure;
  using canfdhost::FrameCheck;
  // Each case sets just the values it needs; the optional ones left alone stay empty and must be
  // missing from both texts.
  std::vector<FrameVerdict> cases(6);
  cases[0].complete = true; // classic, all ok
  cases[0].crcComputed = 0x1234;
  cases[0].crcReceived = 0x1234;
  cases[1].complete = true; // FD with every value, CRC and stuff-count failures
  cases[1].fd = true;
  cases[1].brs = true;
  cases[1].esi = false;
  cases[1].crcComputed = 0x1FFFFF;
  cases[1].crcReceived = 0;
  cases[1].dynamicStuffBits = 13;
  cases[1].stuffCountReceived = 2;
  // The last sample is the largest U64, 2^64 - 1. A writer that went through a signed or floating
  // type would print other digits.
  cases[1].failures = {CheckFailure{FrameCheck::StuffCount, 400},
                       CheckFailure{FrameCheck::StuffParity, 401},
                       CheckFailure{FrameCheck::Crc, 18446744073709551615ull}};
  cases[2].errorFrame = true; // cut short by an error frame: nothing past the stuff error
  cases[2].failures = {CheckFailure{FrameCheck::Stuff, 7}};
  cases[3].complete = true; // form errors only
  cases[3].brs = false;
  cases[3].esi = true;
  cases[3].crcComputed = 5;
  cases[3].crcReceived = 5;
  cases[3].failures = {
      CheckFailure{FrameCheck::CrcDelimiter, 90}, CheckFailure{FrameCheck::AckDelimiter, 91},
      CheckFailure{FrameCheck::FixedStuff, 92}, CheckFailure{FrameCheck::Unaligned, 93}};
  cases[4].brs = true; // FD cut after its stuff count
  cases[4].stuffCountReceived = 7;
  cases[4].dynamicStuffBits = 7;
  cases[5].esi = false; // an ESI without a BRS (only a settings mistake gives one)
  for (std::size_t k = 0; k < cases.size(); ++k) {
    // Text already in the string must survive, since the function appends.
    std::string direct = "x";
    canfdhost::AppendCheckJson(direct, cases[k]);
    EXPECT_EQ(direct, "x" + canfdhost::CheckJson(cases[k]).dump()) << "case " << k;
  }
}

// A result store filled with a decode's records and markers, as the host keeps them.
class Store : public AnalyzerResults {
public:
  void BuildBubbleText(U64, Channel&, DisplayBase) override {}
  void WriteExportFile(const char*, DisplayBase, U32) override {}
  void BuildFrameTabularText(U64, DisplayBase) override {}
  void BuildPacketTabularText(U64, DisplayBase) override {}
  void BuildTransactionTabularText(U64, DisplayBase) override {}
};

TEST(FrameCheckerStore, ReadsTheStoreAsTheCopies) {
  Traffic traffic(Bus{2, false});
  for (U32 k = 0; k < 30; ++k) {
    std::vector<EncodedBit> bits = cantest::EncodeFrame(Fd(0x100 + k, 64, true)).bits;
    // Flips a bit in frames 3, 10, 17 and 24, so that good and bad verdicts alternate across the
    // store and a shift by one frame would show.
    if (k % 7 == 3) {
      ASSERT_TRUE(Flip(bits, FirstKeepingStuffing(BitKind::Data)));
    }
    traffic.Add(bits);
  }
  const Checked c = traffic.Check();
  // The 30 frames hold 30 * 512 = 15360 data bits, so markers for those alone exceed the 8192
  // asked for.
  ASSERT_GT(c.decoded.markers.size(), 4096u * 2);

  Store store;
  Channel channel = decode_harness::TestChannel();
  // Records go in by their order in the decode, which keeps the record indices of both sets of
  // verdicts comparable.
  for (const Frame& f : c.decoded.records) {
    store.AddFrame(f);
  }
  for (const decode_harness::Marker& m : c.decoded.markers) {
    store.AddMarker(m.sample, m.type, channel);
  }
  // Makes the added records and markers available before the checker reads them.
  store.CommitResults();
  // The line is finished a second time to give this check a capture of its own. HighLevel is the
  // recessive level because the bus is not inverted.
  const std::vector<FrameVerdict> from_store =
      canfdhost::CheckFrames(store, channel, traffic.writer.Finish(), HighLevel);

  ASSERT_EQ(from_store.size(), c.verdicts.size());
  ASSERT_EQ(from_store.size(), 30u);
  for (std::size_t k = 0; k < from_store.size(); ++k) {
    EXPECT_EQ(canfdhost::CheckJson(from_store[k]), canfdhost::CheckJson(c.verdicts[k]));
    EXPECT_EQ(from_store[k].lastRecord, c.verdicts[k].lastRecord);
    EXPECT_EQ(from_store[k].Ok(), k % 7 != 3);
  }
}

struct Recording {
  const char* file;
  bool extended;
  bool brs;
};

void PrintTo(const Recording& recording, std::ostream* os) {
  *os << recording.file;
}

class FrameCheckerRealRecordings : public ::testing::TestWithParam<Recording> {};

TEST_P(FrameCheckerRealRecordings, ChecksOk) {
  const auto path = hostfixtures::SharedCapture(GetParam().file);
  if (!std::filesystem::exists(path)) {
    GTEST_SKIP() << "recording not found: " << path;
  }
  auto reader = canfdhost::OpenCapture(path.string(), canfdhost::CaptureFormat::Auto);
  // A dominant bit pulls CAN_L low, so recessive is high on this line. That fits the HighLevel
  // passed to the checker below and the polarity left at its default.
  const canfdhost::Capture capture = reader->Read(canfdhost::SelectSignal(*reader, "CAN_L"), {});
  decode_harness::DecodeSettings settings;
  settings.headerRate = 1000000;
  settings.dataRate = 2000000;
  // Taken from the file, since a recording has its own rate and not kSampleRate.
  settings.sampleRate = capture.sampleRate;
  const decode_harness::DecodeResult decoded = decode_harness::Decode(capture.line, settings);
  const std::vector<FrameVerdict> verdicts =
      canfdhost::CheckFrames(decoded.records, MarkersOf(decoded), capture.line, HighLevel);

  ASSERT_EQ(verdicts.size(), 1u);
  const FrameVerdict& v = verdicts[0];
  EXPECT_TRUE(v.Ok()) << Names(v.failures);
  EXPECT_EQ(canfdhost::CheckText(v), "ok");
  EXPECT_TRUE(v.fd);
  EXPECT_EQ(v.extended, GetParam().extended);
  EXPECT_EQ(v.identifier, 0x42u);
  EXPECT_EQ(v.brs, GetParam().brs);
  EXPECT_EQ(v.esi, false);
  // Needed before the comparison, because two empty optionals would compare equal and hide that no
  // CRC was checked.
  ASSERT_TRUE(v.crcComputed.has_value());
  EXPECT_EQ(v.crcComputed, v.crcReceived);
  EXPECT_EQ(v.stuffCountReceived, v.dynamicStuffBits % 8);
}

INSTANTIATE_TEST_SUITE_P(Captures, FrameCheckerRealRecordings,
                         ::testing::Values(Recording{"can_fd_std_brs_8.sr", false, true},
                                           Recording{"can_fd_ext_brs_64.sr", true, true},
                                           Recording{"can_fd_std_without_brs_8.sr", false, false},
                                           Recording{"can_fd_ext_without_brs_64.sr", true, false}),
                         [](const auto& test_info) {
                           // Cut at the first dot, which may not appear in a test name.
                           const std::string name = test_info.param.file;
                           return name.substr(0, name.find('.'));
                         });

// Checking as the decoder commits: the verdicts must not depend on where the commits fall,
// even when a frame's markers come after its records or the record after a frame comes
// commits later.

// A line holding what makes a frame's check wait: clean frames, a CRC error, frames cut
// by error flags (one of them after its ACK delimiter, owning the flag), a frame whose
// sender stopped followed by a pulse that leaves markers but no records, and a frame
// whose sender stopped just before the end of the line.
ChannelCapture WaitingLine(Traffic& traffic) {
  traffic.Add(cantest::EncodeFrame(Classic(0x100, {0x01, 0x02})).bits);
  std::vector<EncodedBit> bad_crc = cantest::EncodeFrame(kClassicFaulty).bits;
  EXPECT_TRUE(Flip(bad_crc, FirstKeepingStuffing(BitKind::Data)));
  traffic.Add(bad_crc);
  traffic.AddCut(bad_crc, cantest::IndexOfBit(cantest::EncodeFrame(kClassicFaulty), BitKind::Eof));
  traffic.Add(cantest::EncodeFrame(kFdBrs).bits);
  std::vector<EncodedBit> bad_stuff = cantest::EncodeFrame(kFdNoBrs).bits;
  EXPECT_TRUE(Flip(bad_stuff, StuffBitAfterRecessiveRun(false)));
  traffic.AddCut(bad_stuff, After(StuffBitAfterRecessiveRun(false))(bad_stuff));
  traffic.Add(cantest::EncodeFrame(kFdLong).bits);
  std::vector<EncodedBit> stopped = cantest::EncodeFrame(kFdNoBrs).bits;
  stopped.resize(cantest::IndexOfBit(cantest::EncodeFrame(kFdNoBrs), BitKind::Data, 20));
  traffic.Add(stopped);
  traffic.DominantPulse(1);
  traffic.Add(cantest::EncodeFrame(Remote(0x7FF, 3, true)).bits);
  std::vector<EncodedBit> last = cantest::EncodeFrame(kFdLong).bits;
  last.resize(cantest::IndexOfBit(cantest::EncodeFrame(kFdLong), BitKind::Data, 30));
  traffic.writer.WriteBits(last);
  return traffic.writer.Finish();
}

void ExpectSameVerdicts(const std::vector<FrameVerdict>& got, const std::vector<FrameVerdict>& want,
                        const std::string& how) {
  ASSERT_EQ(got.size(), want.size()) << how;
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(canfdhost::CheckJson(got[k]), canfdhost::CheckJson(want[k])) << how << ", " << k;
    EXPECT_EQ(got[k].firstRecord, want[k].firstRecord) << how << ", " << k;
    EXPECT_EQ(got[k].lastRecord, want[k].lastRecord) << how << ", " << k;
    EXPECT_EQ(got[k].startSample, want[k].startSample) << how << ", " << k;
    EXPECT_EQ(got[k].endSample, want[k].endSample) << how << ", " << k;
    EXPECT_EQ(got[k].identifier, want[k].identifier) << how << ", " << k;
  }
}

TEST(FrameCheckStream, CommitsCutAnywhereGiveTheVerdictsOfOnePass) {
  Traffic traffic(Bus{4, false});
  const ChannelCapture line = WaitingLine(traffic);
  const decode_harness::DecodeResult decoded =
      decode_harness::Decode(line, SettingsFor(traffic.bus));
  const std::vector<FrameVerdict> whole =
      canfdhost::CheckFrames(decoded.records, MarkersOf(decoded), line, HighLevel);
  // The line holds what it is meant to.
  ASSERT_EQ(whole.size(), 9u);
  EXPECT_TRUE(whole[1].Has(FrameCheck::Crc) && !whole[1].errorFrame);
  EXPECT_TRUE(whole[2].complete && whole[2].errorFrame && whole[2].Has(FrameCheck::Crc));
  EXPECT_TRUE(!whole[4].complete && whole[4].errorFrame && whole[4].Has(FrameCheck::Stuff));
  EXPECT_TRUE(!whole[6].complete && !whole[6].errorFrame && whole[6].Has(FrameCheck::Stuff));
  EXPECT_TRUE(whole[7].Ok() && whole[7].remote);
  EXPECT_TRUE(!whole[8].complete && whole[8].Has(FrameCheck::Stuff));

  std::vector<AnalyzerResults::MarkerEntry> markers;
  for (const decode_harness::Marker& m : decoded.markers) {
    markers.push_back({m.sample, m.type});
  }
  const std::size_t all = markers.size() + decoded.records.size();
  struct Split {
    std::size_t records; // per commit
    std::size_t markers;
  };
  for (const Split split : {Split{all, all}, Split{1, 1}, Split{1, 40}, Split{3, 7}, Split{all, 1},
                            Split{1, all}, Split{5, 300}}) {
    canfdhost::FrameCheckStream stream(line, HighLevel);
    std::size_t r = 0;
    std::size_t m = 0;
    while (r < decoded.records.size() || m < markers.size()) {
      const std::size_t nr = std::min(split.records, decoded.records.size() - r);
      const std::size_t nm = std::min(split.markers, markers.size() - m);
      stream.Committing(decoded.records.data() + r, nr, markers.data() + m, nm);
      r += nr;
      m += nm;
    }
    ExpectSameVerdicts(stream.Finish(), whole,
                       "commits of " + std::to_string(split.records) + " records and " +
                           std::to_string(split.markers) + " markers");
  }
}

// The commits the analyzer makes, shown to the stream by RunAnalysis, against the check
// of the finished store.
TEST(FrameCheckStream, ShownThePluginsCommitsGivesTheVerdictsOfTheStore) {
  Traffic traffic(Bus{4, false});
  const ChannelCapture line = WaitingLine(traffic);
  CAN_FDAnalyzer analyzer;
  auto& settings = *static_cast<CAN_FDAnalyzerSettings*>(analyzer.GetAnalyzerSettings());
  const Channel channel = decode_harness::TestChannel();
  ASSERT_TRUE(
      decode_harness::ApplySettings(settings, channel, kHeaderRate, kHeaderRate * 4, false));
  canfdhost::FrameCheckStream stream(line, HighLevel);
  AnalyzerResults& results =
      canfdhost::RunAnalysis(analyzer, channel, std::make_shared<const ChannelCapture>(line),
                             static_cast<U32>(kSampleRate), 0, nullptr, &stream);
  const std::vector<FrameVerdict> streamed = stream.Finish();
  ASSERT_EQ(streamed.size(), 9u);
  ExpectSameVerdicts(streamed, canfdhost::CheckFrames(results, channel, line, HighLevel),
                     "the plug-in's commits");
}

} // namespace
