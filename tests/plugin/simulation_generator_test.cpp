// The simulation generator checked against CAN's own rules: frames are read back from
// the written line bit time by bit time and compared with frames laid out and CRC'd
// independently (tests/support/ClassicCanLine).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AnalyzerHelpers.h"
#include "CAN_FDAnalyzer.h"
#include "CAN_FDAnalyzerSettings.h"
#include "CAN_FDSimulationDataGenerator.h"
#include "ClassicCanLine.h"

using classicline::Bits;
using classicline::FrameEnd;
using classicline::LineFrame;

namespace {

// The using declarations make inherited members public, so the tests can read the parts of a built
// frame and the simulated channel without going through the analyzer.
class GeneratorProbe : public CAN_FDSimulationDataGenerator {
public:
  using CAN_FDSimulationDataGenerator::ackLevels;
  using CAN_FDSimulationDataGenerator::controlLevels;
  using CAN_FDSimulationDataGenerator::crcLevels;
  using CAN_FDSimulationDataGenerator::dataLevels;
  using CAN_FDSimulationDataGenerator::fixedFormLevels;
  using CAN_FDSimulationDataGenerator::simulationData;
  using CAN_FDSimulationDataGenerator::stuffedPartLevels;
};

// Gives access to the settings that the analyzer itself uses, so a test can change them between
// two requests.
class AnalyzerProbe : public CAN_FDAnalyzer {
public:
  CAN_FDAnalyzerSettings& Settings() { return *settings; }
};

Channel SimulatedChannel() {
  return Channel(3, 5, DigitalChannel);
}

// Builds a payload that counts up from first and wraps at 256: Bytes(0xF9, 8) ends in 0xFF, 0x00.
// The generator's payload for cycle n is expected to be Bytes(n, 8).
std::vector<U8> Bytes(U8 first, std::size_t count) {
  std::vector<U8> bytes;
  for (std::size_t i = 0; i < count; ++i) {
    bytes.push_back(static_cast<U8>(first + i));
  }
  return bytes;
}

// Turns line levels into CAN bits, recessive as 1 and dominant as 0. After this step the same
// expected bits serve both polarities.
Bits Logical(const std::vector<BitState>& levels, BitState recessive) {
  Bits bits;
  for (const BitState level : levels) {
    bits.push_back(level == recessive ? 1 : 0);
  }
  return bits;
}

// The reverse of Logical, used to feed known bits to generator methods that take levels.
std::vector<BitState> Levels(const Bits& bits, BitState recessive) {
  std::vector<BitState> levels;
  for (const U8 bit : bits) {
    levels.push_back(bit != 0 ? recessive : InvertBitState(recessive));
  }
  return levels;
}

// Reads the bits with the most significant first, so 1, 0, 0, 1 gives 9. Beyond 32 bits the
// earliest ones would be shifted out.
U32 Value(const Bits& bits) {
  U32 value = 0;
  for (const U8 bit : bits) {
    value = (value << 1) | bit;
  }
  return value;
}

// A generator over its own settings, driven as the host drives it.
struct Simulation {
  // A data rate of 0 stands for "same as the header rate". The settings are filled in before
  // Initialize, which receives their address and already writes the lead-in from them.
  Simulation(U32 header_rate, U32 sample_rate, bool inverted, U32 data_rate = 0)
      : sampleRate(sample_rate) {
    settings.canChannel = SimulatedChannel();
    settings.headerBitRate = header_rate;
    settings.dataBitRate = data_rate == 0 ? header_rate : data_rate;
    settings.inverted = inverted;
    generator.Initialize(sample_rate, &settings);
  }

  // Each request asks for one sample past the current position, so writes one cycle.
  void Cycles(int count) {
    for (int i = 0; i < count; ++i) {
      SimulationChannelDescriptor* channel = nullptr;
      generator.Generate(Position() + 1, sampleRate, &channel);
    }
  }
  U64 Position() const { return generator.simulationData.GetCurrentSampleNumber(); }
  ChannelCapture Capture() const { return generator.simulationData.ToCapture(); }
  // Reads the capture back as one bit per bit time. This needs a sample rate that is a whole
  // multiple of the bit rate; tests at 7.3 MHz compare transitions instead. On failure the test is
  // marked failed and an empty line is returned, so callers must check sizes before they index.
  Bits Line(U64 bit_samples) const {
    const std::optional<Bits> bits =
        classicline::SampleBitTimes(Capture(), settings.Recessive(), bit_samples);
    EXPECT_TRUE(bits.has_value()) << "a level lasts no whole number of bit times";
    return bits.value_or(Bits{});
  }

  // Declared before the generator so that it is destroyed after it; the generator was given a
  // pointer to these settings.
  CAN_FDAnalyzerSettings settings;
  GeneratorProbe generator;
  U32 sampleRate;
};

// Records every assertion the host library receives while alive, then puts back the
// handler that was there before.
class AssertionCapture {
public:
  AssertionCapture() {
    // The handler keeps a pointer to this object, so the object must stay where it is. Deleting
    // the copy operations also leaves it without implicit moves.
    previous = AnalyzerHelpers::SetReportHandler(
        [this](HostReportKind, const char* message) { messages.emplace_back(message); });
  }
  ~AssertionCapture() { AnalyzerHelpers::SetReportHandler(previous); }
  AssertionCapture(const AssertionCapture&) = delete;
  AssertionCapture& operator=(const AssertionCapture&) = delete;

  std::vector<std::string> messages;

private:
  AnalyzerHelpers::ReportHandler previous;
};

// ---------------------------------------------------------------------------------------
// Frame builder

struct BuiltFrameCase {
  const char* name;
  U32 identifier;
  bool extended;
  bool remote;
  std::vector<U8> data;
  // Levels from SOF to the last CRC bit, before stuff bits are inserted. A base frame has 19 bits
  // besides data and CRC, an extended one 39. With 8 data bytes and 15 CRC bits that gives 19 + 64
  // + 15 = 98 and 39 + 64 + 15 = 118.
  std::size_t stuffedLevels;
  U16 crc;
};

// The parameter pairs a frame with a polarity; true selects inverted settings.
class SimulationFrameLayout : public ::testing::TestWithParam<std::tuple<BuiltFrameCase, bool>> {};

TEST_P(SimulationFrameLayout, LaysOutTheFrameWithItsCrc) {
  const BuiltFrameCase& row = std::get<0>(GetParam());
  Simulation sim(500000, 10000000, std::get<1>(GetParam()));
  const BitState recessive = sim.settings.Recessive();
  GeneratorProbe& gen = sim.generator;
  gen.BuildFrame(row.identifier, row.extended, row.remote, row.data, true);

  // The reference layout is first checked against the fixed numbers of the row. Only then is it
  // used to judge the generator, so an error shared by both would still be noticed.
  const Bits expected =
      classicline::StuffedPartBits(row.identifier, row.extended, row.remote, row.data);
  ASSERT_EQ(expected.size(), row.stuffedLevels);
  EXPECT_EQ(classicline::Crc15(
                classicline::FrameHeadBits(row.identifier, row.extended, row.remote, row.data)),
            row.crc);

  EXPECT_EQ(Logical(gen.stuffedPartLevels, recessive), expected);
  EXPECT_EQ(Value(Logical(gen.crcLevels, recessive)), row.crc);
  // The last 15 levels are the CRC itself and are left out here. For the 98-level frame the CRC
  // covers the first 83.
  EXPECT_EQ(
      gen.ComputeCrc15(gen.stuffedPartLevels, static_cast<U32>(gen.stuffedPartLevels.size() - 15)),
      row.crc);
  // A CRC register fed its own remainder ends at zero.
  EXPECT_EQ(gen.ComputeCrc15(gen.stuffedPartLevels, static_cast<U32>(gen.stuffedPartLevels.size())),
            0);
  // CRC delimiter, dominant ACK slot, ACK delimiter, seven EOF bits.
  EXPECT_EQ(Logical(gen.fixedFormLevels, recessive), (Bits{1, 0, 1, 1, 1, 1, 1, 1, 1, 1}));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SimulationFrameLayout,
    ::testing::Combine(
        ::testing::Values(
            BuiltFrameCase{"BaseData", 123, false, false, Bytes(0, 8), 98, 0x74DF},
            BuiltFrameCase{"BaseRemote", 123, false, true, {}, 34, 0x6895},
            BuiltFrameCase{"ExtendedData", 321, true, false, Bytes(0, 8), 118, 0x6AD4},
            BuiltFrameCase{"ExtendedRemote", 321, true, true, {}, 54, 0x4302},
            // 35 head bits 0 00100100011 0 0 0 0010 10101011 11001101, divided by
            // x^15 + 0x4599 by hand: remainder 0x7F3C.
            BuiltFrameCase{"BaseTwoBytes", 0x123, false, false, {0xAB, 0xCD}, 50, 0x7F3C}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<BuiltFrameCase, bool>>& param_info) {
      // Joins both parameters into a name such as BaseDataInverted. GoogleTest needs names that
      // are unique and made of letters, digits and underscores.
      return std::string(std::get<0>(param_info.param).name) +
             (std::get<1>(param_info.param) ? "Inverted" : "Plain");
    });

// The digits 1 to 9 in ASCII are the customary check input for CRC algorithms, and 0x059E is the
// published result for CAN's CRC-15. The reference function is checked first, then the generator
// with both polarities, since it works on levels and must give the same CRC either way.
TEST(SimulationCrc15, CheckValueOfTheNineDigits) {
  const Bits digits = classicline::BytesToBits({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
  EXPECT_EQ(classicline::Crc15(digits), 0x059E);
  for (const bool inverted : {false, true}) {
    Simulation sim(500000, 10000000, inverted);
    const std::vector<BitState> levels = Levels(digits, sim.settings.Recessive());
    EXPECT_EQ(sim.generator.ComputeCrc15(levels, static_cast<U32>(levels.size())), 0x059E)
        << "inverted " << inverted;
    // Only the first `count` levels take part.
    std::vector<BitState> longer = levels;
    // The extra recessive level would change the CRC if it were included, so an equal result shows
    // that the count is respected.
    longer.push_back(sim.settings.Recessive());
    EXPECT_EQ(sim.generator.ComputeCrc15(longer, static_cast<U32>(levels.size())), 0x059E);
  }
}

TEST(SimulationFrameBuilder, UnacknowledgedFrameHasRecessiveAckSlot) {
  Simulation sim(500000, 10000000, false);
  sim.generator.BuildFrame(123, false, false, Bytes(0, 2), false);
  // Ten recessive bits: the acknowledged form 1 0 1 1 1 1 1 1 1 1 differs only in its second bit,
  // the ACK slot.
  EXPECT_EQ(Logical(sim.generator.fixedFormLevels, sim.settings.Recessive()), Bits(10, 1));
}

TEST(SimulationFrameBuilder, IdentifierBitsAboveTheFormatAreIgnored) {
  Simulation sim(500000, 10000000, false);
  sim.generator.BuildFrame(0x07B, false, false, Bytes(0, 8), true);
  // This has to be a copy, because the next BuildFrame overwrites the member.
  const std::vector<BitState> plain = sim.generator.stuffedPartLevels;
  // 0x87B is 0x07B with bit 11 set, one position above the 11 bits of a base identifier. The
  // frame, CRC included, must come out the same.
  sim.generator.BuildFrame(0x87B, false, false, Bytes(0, 8), true);
  EXPECT_EQ(sim.generator.stuffedPartLevels, plain);
}

TEST(SimulationFrameBuilder, InversionMirrorsEveryLevel) {
  Simulation plain(500000, 10000000, false);
  Simulation inverted(500000, 10000000, true);
  plain.generator.BuildFrame(321, true, false, Bytes(0, 8), true);
  inverted.generator.BuildFrame(321, true, false, Bytes(0, 8), true);
  ASSERT_EQ(plain.generator.stuffedPartLevels.size(), inverted.generator.stuffedPartLevels.size());
  for (std::size_t i = 0; i < plain.generator.stuffedPartLevels.size(); ++i) {
    EXPECT_EQ(inverted.generator.stuffedPartLevels[i],
              InvertBitState(plain.generator.stuffedPartLevels[i]))
        << "level " << i;
  }
  // The first level is SOF, which is dominant: low on a plain line and high on an inverted one.
  // This fixes the actual polarity, which the mirrored comparison alone would leave open.
  EXPECT_EQ(plain.generator.stuffedPartLevels[0], LowLevel);
  EXPECT_EQ(inverted.generator.stuffedPartLevels[0], HighLevel);
}

TEST(SimulationFrameBuilder, ReportsBrokenPreconditionsAndCarriesOn) {
  Simulation sim(500000, 10000000, false);
  const BitState recessive = sim.settings.Recessive();
  GeneratorProbe& gen = sim.generator;
  {
    // Each block has its own capture, so the messages belong to a single BuildFrame call. This
    // first call is at the limit of 8 bytes and must stay silent.
    AssertionCapture capture;
    gen.BuildFrame(123, false, false, Bytes(0, 8), true);
    EXPECT_TRUE(capture.messages.empty());
  }
  {
    AssertionCapture capture;
    gen.BuildFrame(123, false, false, Bytes(0, 9), true);
    EXPECT_EQ(capture.messages, std::vector<std::string>{"can't sent more than 8 bytes"});
    // The DLC carries the low four bits of the byte count; all nine bytes are sent.
    EXPECT_EQ(Value(Logical({gen.controlLevels.begin() + 2, gen.controlLevels.end()}, recessive)),
              9U);
    EXPECT_EQ(gen.dataLevels.size(), 72U);
  }
  {
    AssertionCapture capture;
    // The two bytes are reported and dropped. What remains has 34 levels, the length of a base
    // remote frame: 19 head bits and 15 CRC bits.
    gen.BuildFrame(123, false, true, Bytes(5, 2), true);
    EXPECT_EQ(capture.messages, std::vector<std::string>{"remote frames can't send data"});
    EXPECT_TRUE(gen.dataLevels.empty());
    EXPECT_EQ(gen.stuffedPartLevels.size(), 34U);
  }
}

// ---------------------------------------------------------------------------------------
// Waveform

constexpr U32 kHeaderRate = 500000;
constexpr U32 kWholeSampleRate = 10000000; // 20 samples per bit time
// 10000000 / 500000 = 20 with no remainder, so bit edges fall on exact samples and
// Simulation::Line can read the capture.
constexpr U64 kBitSamples = kWholeSampleRate / kHeaderRate;

// The parameter is the inverted setting.
class SimulationCycle : public ::testing::TestWithParam<bool> {};

TEST_P(SimulationCycle, CycleHasFiveFramesWithTheirTiming) {
  Simulation sim(kHeaderRate, kWholeSampleRate, GetParam());
  // Two cycles are needed to see the payload step from one to the next and the gap between them.
  sim.Cycles(2);
  const ChannelCapture capture = sim.Capture();
  // The line starts at the recessive level, which is low when inverted.
  EXPECT_EQ(capture.initialState, GetParam() ? LowLevel : HighLevel);

  const Bits line = sim.Line(kBitSamples);
  const std::vector<LineFrame> frames = classicline::ReadFrames(line);
  // Fatal, because the frames are reached by index from here on: five for each of the two cycles.
  ASSERT_EQ(frames.size(), 10U);

  // Lead-in: 10 bit times, then the first bit's own advance.
  EXPECT_EQ(frames[0].sofBit, 11U);
  EXPECT_EQ(Bits(line.begin(), line.begin() + 11), Bits(11, 1));

  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const LineFrame* f = &frames[static_cast<std::size_t>(cycle) * 5];
    const std::vector<U8> payload = Bytes(static_cast<U8>(cycle), 8);

    struct Expected {
      U32 identifier;
      bool extended;
      bool remote;
    };
    const Expected expected[] = {{123, false, false},
                                 {321, true, false},
                                 {456, true, false},
                                 {123, false, true},
                                 {321, true, true}};
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      EXPECT_EQ(f[i].identifier, expected[i].identifier);
      EXPECT_EQ(f[i].extended, expected[i].extended);
      EXPECT_EQ(f[i].remote, expected[i].remote);
      // Remote frames carry no data here and announce a DLC of 0. The data frames of one cycle
      // share the same eight bytes, which begin with the cycle number.
      const std::vector<U8> data = expected[i].remote ? std::vector<U8>{} : payload;
      EXPECT_EQ(f[i].dlc, data.size());
      EXPECT_EQ(f[i].data, data);
      const Bits reference = classicline::StuffedPartBits(
          expected[i].identifier, expected[i].extended, expected[i].remote, data);
      // The third frame is cut short on purpose, so its ending is checked separately below. Its
      // identifier, DLC and data are still compared above, since the break comes later, inside the
      // CRC.
      if (i == 2) {
        continue;
      }
      EXPECT_EQ(f[i].end, FrameEnd::Complete);
      EXPECT_EQ(f[i].levels, reference);
      EXPECT_EQ(f[i].fixedForm, (Bits{1, 0, 1, 1, 1, 1, 1, 1, 1, 1}));
    }

    // Back to back: each SOF follows the seventh EOF bit at once.
    EXPECT_EQ(f[1].sofBit, f[0].endBit);
    EXPECT_EQ(f[2].sofBit, f[1].endBit);
    EXPECT_EQ(f[4].sofBit, f[3].endBit);

    // These numbers hold for the first cycle only, because the payload and with it the CRC change
    // in the next. The remote frames have no payload, so their checks below apply to both cycles.
    if (cycle == 0) {
      // This CRC ends with five recessive bits, so a dominant stuff bit comes before
      // the CRC delimiter.
      EXPECT_EQ(Bits(f[0].levels.end() - 5, f[0].levels.end()), Bits(5, 1));
      // levelBits gives the line position of each level with stuff bits left out. The bit time
      // after the last CRC level is therefore the stuff bit, here dominant.
      EXPECT_EQ(line[f[0].levelBits.back() + 1], 0);
      EXPECT_EQ(f[0].crc, 0x74DF);
      EXPECT_EQ(f[0].stuffBits, 13U);
      // 98 levels, 13 stuff bits and 10 fixed-form bits make 121 bit times. The remote frames
      // below add up the same way: 34 + 3 + 10 = 47 and 54 + 6 + 10 = 70.
      EXPECT_EQ(f[0].endBit - f[0].sofBit, 121U);
    }
    EXPECT_EQ(f[3].crc, 0x6895);
    EXPECT_EQ(f[3].stuffBits, 3U);
    EXPECT_EQ(f[3].endBit - f[3].sofBit, 47U);
    EXPECT_EQ(f[4].crc, 0x4302);
    EXPECT_EQ(f[4].stuffBits, 6U);
    EXPECT_EQ(f[4].endBit - f[4].sofBit, 70U);

    // The third frame breaks off after its sixth CRC bit (109 of its 118 levels),
    // and the line is held dominant until 8 bit times after the last level that was
    // written dominant, or 8 after the recessive one has lasted its bit time.
    const LineFrame& cut = f[2];
    const Bits reference = classicline::StuffedPartBits(456, true, false, payload);
    EXPECT_EQ(cut.end, FrameEnd::StuffError);
    // 118 levels less 15 CRC bits leave 103, and six CRC bits bring that to 109. The reader may
    // report more than these, because it can take part of the dominant stretch for further bits
    // before it meets the stuff error, so only the first 109 are compared.
    ASSERT_GE(cut.levels.size(), 109U);
    EXPECT_EQ(Bits(cut.levels.begin(), cut.levels.begin() + 109),
              Bits(reference.begin(), reference.begin() + 109));
    // Index 108 is the 109th level. If it is dominant, the eight dominant bit times are counted
    // from it; if it is recessive, they start one bit time later.
    const std::size_t last = cut.levelBits[108];
    const std::size_t flag_start = line[last] == 0 ? last : last + 1;
    const std::size_t flag_end = flag_start + 8;
    for (std::size_t bit = flag_start; bit < flag_end; ++bit) {
      EXPECT_EQ(line[bit], 0) << "bit " << bit;
    }
    EXPECT_EQ(cut.resumeBit, flag_end);
    // Gaps: 40 bit times plus the first bit's advance after the error flag; 100 after
    // the last EOF bit of the cycle.
    EXPECT_EQ(f[3].sofBit - cut.resumeBit, 41U);
    // The gap after a cycle can be measured only where another cycle follows, and frame 5 is the
    // first of the second cycle.
    if (cycle == 0) {
      EXPECT_EQ(f[5].sofBit - f[4].endBit, 100U);
    }
  }
  // The line stops inside the last gap: its hundredth bit time is the advance that
  // the next cycle's SOF makes.
  EXPECT_EQ(line.size() - frames[9].endBit, 99U);
}

TEST_P(SimulationCycle, PayloadWrapsAfter256Cycles) {
  // 250000 / 125000 gives 2 samples per bit time, matching the argument of Line below.
  Simulation sim(125000, 250000, GetParam());
  sim.Cycles(258);
  const Bits line = sim.Line(2);
  const std::vector<LineFrame> frames = classicline::ReadFrames(line);
  ASSERT_EQ(frames.size(), 258U * 5);
  for (std::size_t cycle = 0; cycle < 258; ++cycle) {
    const std::vector<U8> payload = Bytes(static_cast<U8>(cycle), 8);
    // Only the first three frames of a cycle carry data; the last two are remote frames. The cut
    // third frame counts too, as its data is complete before the break.
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_EQ(frames[cycle * 5 + i].data, payload) << "cycle " << cycle << " frame " << i;
    }
  }
  // Cycle 249 starts at 0xF9 and is the first whose last byte passes 0xFF and wraps to 0x00.
  EXPECT_EQ(frames[249 * 5].data,
            (std::vector<U8>{0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF, 0x00}));
  EXPECT_EQ(frames[256 * 5].data, Bytes(0, 8));
  // Cycle 256 repeats cycle 0 bit for bit.
  const Bits first(line.begin() + static_cast<std::ptrdiff_t>(frames[0].sofBit),
                   line.begin() + static_cast<std::ptrdiff_t>(frames[5].sofBit));
  // Frame 1280 is the first of cycle 256 and frame 1285 the first of cycle 257. Each range runs up
  // to the next cycle's SOF and so includes the closing gap; this is why 258 cycles are generated
  // and not 257.
  const Bits repeat(line.begin() + static_cast<std::ptrdiff_t>(frames[1280].sofBit),
                    line.begin() + static_cast<std::ptrdiff_t>(frames[1285].sofBit));
  EXPECT_EQ(repeat, first);
}

INSTANTIATE_TEST_SUITE_P(Polarity, SimulationCycle, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? "Inverted" : "Plain";
                         });

TEST(SimulationWaveform, InversionWritesTheMirrorLine) {
  // 7300000 / 500000 is 14.6 samples per bit, so the captures are compared by their transitions
  // and not read as bits.
  Simulation plain(kHeaderRate, 7300000, false);
  Simulation inverted(kHeaderRate, 7300000, true);
  plain.Cycles(2);
  inverted.Cycles(2);
  const ChannelCapture a = plain.Capture();
  const ChannelCapture b = inverted.Capture();
  EXPECT_EQ(a.initialState, HighLevel);
  EXPECT_EQ(b.initialState, LowLevel);
  // Both lines must change at the same samples; polarity shows only in the initial state. The
  // check that transitions exist keeps two empty captures from passing.
  EXPECT_EQ(a.transitions, b.transitions);
  EXPECT_EQ(a.lastSample, b.lastSample);
  EXPECT_FALSE(a.transitions.empty());
}

TEST(SimulationWaveform, DataBitRateDoesNotChangeTheLine) {
  ChannelCapture reference;
  // The first rate equals the header rate and supplies the reference. The faster ones, 2 and 8
  // times the header rate, must give the same transitions and length.
  for (const U32 data_rate : {500000U, 1000000U, 4000000U}) {
    Simulation sim(kHeaderRate, 7300000, false, data_rate);
    sim.Cycles(2);
    const ChannelCapture capture = sim.Capture();
    if (data_rate == 500000U) {
      reference = capture;
    }
    EXPECT_EQ(capture.transitions, reference.transitions) << data_rate;
    EXPECT_EQ(capture.lastSample, reference.lastSample) << data_rate;
  }
}

TEST(SimulationGenerate, RequestSizesDoNotChangeTheLine) {
  // 7.3 MHz at 500 kbit/s: 14.6 samples per bit, so bit edges fall on rounded samples.
  constexpr U32 rate = 7300000;
  Simulation whole(kHeaderRate, rate, false);
  Simulation pieces(kHeaderRate, rate, false);
  const U64 target = 200000;

  SimulationChannelDescriptor* channel = nullptr;
  EXPECT_EQ(whole.generator.Generate(target, rate, &channel), 1U);
  EXPECT_EQ(channel, &whole.generator.simulationData);

  // Steps of odd sizes, some asked in a device rate of half the simulation's.
  U64 requested = 0;
  // The steps advance 17750 samples per round and repeat until the target is reached, so requests
  // fall at many different places in a cycle.
  const U64 steps[] = {1, 7, 333, 5000, 12345, 64};
  for (int i = 0; requested < target; ++i) {
    // Capping at the target makes both generators receive the same final request.
    requested = std::min<U64>(requested + steps[i % 6], target);
    SimulationChannelDescriptor* piece_channel = nullptr;
    // Only an even sample number can be halved exactly. The fifth request, for example, is for
    // sample 17686 and is sent as 8843 at half the rate, which is the same moment.
    if (i % 2 == 0 && requested % 2 == 0) {
      EXPECT_EQ(pieces.generator.Generate(requested / 2, rate / 2, &piece_channel), 1U);
    } else {
      EXPECT_EQ(pieces.generator.Generate(requested, rate, &piece_channel), 1U);
    }
    EXPECT_EQ(piece_channel, &pieces.generator.simulationData);
  }

  const ChannelCapture a = whole.Capture();
  const ChannelCapture b = pieces.Capture();
  // Generation may run past the requested sample, so the end is compared with the other capture
  // and not with the target.
  EXPECT_GE(a.lastSample, target);
  EXPECT_EQ(a.lastSample, b.lastSample);
  EXPECT_EQ(a.transitions, b.transitions);
}

TEST(SimulationGenerate, ReachedTargetWritesNothing) {
  Simulation sim(kHeaderRate, kWholeSampleRate, false);
  // Right after Initialize the position is at the end of the 10-bit lead-in.
  EXPECT_EQ(sim.Position(), 10 * kBitSamples);
  SimulationChannelDescriptor* channel = nullptr;
  // A request for a position already reached still has to return the channel and a count of 1, but
  // must not write a cycle.
  EXPECT_EQ(sim.generator.Generate(sim.Position(), kWholeSampleRate, &channel), 1U);
  EXPECT_EQ(channel, &sim.generator.simulationData);
  EXPECT_EQ(sim.Position(), 10 * kBitSamples);
  EXPECT_TRUE(sim.Capture().transitions.empty());

  sim.Cycles(1);
  const ChannelCapture before = sim.Capture();
  // The requests cover the exact end, one sample before it, zero, and the end expressed at a
  // quarter of the rate. There the division rounds down, so the converted request never lies
  // beyond what was written.
  const struct {
    U64 requested;
    U32 rate;
  } requests[] = {{before.lastSample, kWholeSampleRate},
                  {before.lastSample - 1, kWholeSampleRate},
                  {0, kWholeSampleRate},
                  {before.lastSample / 4, kWholeSampleRate / 4}};
  for (const auto& request : requests) {
    // Cleared on each pass so that a pointer left from the previous request cannot satisfy the
    // check.
    channel = nullptr;
    EXPECT_EQ(sim.generator.Generate(request.requested, request.rate, &channel), 1U);
    EXPECT_EQ(channel, &sim.generator.simulationData);
    const ChannelCapture after = sim.Capture();
    EXPECT_EQ(after.lastSample, before.lastSample) << request.requested;
    EXPECT_EQ(after.transitions, before.transitions) << request.requested;
  }
}

TEST(SimulationGenerate, SecondRequestDoesNotInitializeAgain) {
  AnalyzerProbe analyzer;
  CAN_FDAnalyzerSettings& settings = analyzer.Settings();
  settings.canChannel = SimulatedChannel();
  settings.headerBitRate = kHeaderRate;
  settings.inverted = false;
  analyzer.SetSimulationSampleRate(kWholeSampleRate);

  SimulationChannelDescriptor* first = nullptr;
  // Sample 1 lies inside the lead-in that initialization writes, so this request adds no cycle and
  // the position stays at 10 * 20 = 200.
  EXPECT_EQ(analyzer.GenerateSimulationData(1, kWholeSampleRate, &first), 1U);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetChannel(), SimulatedChannel());
  EXPECT_EQ(first->GetSampleRate(), kWholeSampleRate);
  EXPECT_EQ(first->GetCurrentSampleNumber(), 10 * kBitSamples);

  // Settings changed between requests reach neither the clock nor the channel, and
  // the payload counter goes on.
  settings.headerBitRate = 125000;
  settings.canChannel = Channel(9, 9, DigitalChannel);
  analyzer.SetSimulationSampleRate(kWholeSampleRate / 2);
  for (int i = 0; i < 3; ++i) {
    SimulationChannelDescriptor* channel = nullptr;
    // Asking for one sample past the current position forces exactly one more cycle, so three
    // requests give the 15 frames counted below.
    EXPECT_EQ(analyzer.GenerateSimulationData(first->GetCurrentSampleNumber() + 1, kWholeSampleRate,
                                              &channel),
              1U);
    EXPECT_EQ(channel, first);
  }
  EXPECT_EQ(first->GetChannel(), SimulatedChannel());
  EXPECT_EQ(first->GetSampleRate(), kWholeSampleRate);

  const ChannelCapture capture = first->ToCapture();
  EXPECT_EQ(capture.initialState, HighLevel);
  // The line is still read at 20 samples per bit time, the clock from before the settings were
  // changed.
  const std::optional<Bits> line = classicline::SampleBitTimes(capture, HighLevel, kBitSamples);
  ASSERT_TRUE(line.has_value());
  const std::vector<LineFrame> frames = classicline::ReadFrames(*line);
  ASSERT_EQ(frames.size(), 15U);
  EXPECT_EQ(frames[0].sofBit, 11U);
  for (std::size_t cycle = 0; cycle < 3; ++cycle) {
    // Payloads starting at 0, 1 and 2 show that the counter was not reset between requests.
    EXPECT_EQ(frames[cycle * 5].data, Bytes(static_cast<U8>(cycle), 8)) << cycle;
    if (cycle > 0) {
      // frames[cycle * 5 - 1] is the last frame of the previous cycle. The usual gap of 100 bit
      // times shows that no new lead-in was written between requests.
      EXPECT_EQ(frames[cycle * 5].sofBit - frames[cycle * 5 - 1].endBit, 100U) << cycle;
    }
  }
}

} // namespace
