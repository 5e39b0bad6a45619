// Bit-rate detection over lines written by the independent test encoder (rates, sample
// rates, polarity, idle gaps, error frames, glitches, lines that are not CAN) and over
// the real recordings.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>

#include "BitRateDetector.h"
#include "CanTestEncoder.h"
#include "Capture.h"
#include "MixedTraffic.h"

using canfdhost::BitRateDetection;
using canfdhost::DetectBitRates;
using canfdhost::DetectOutcome;

namespace {

// Checks DetectBitRates against lines whose right answer is known beforehand. Write turns a bus
// timing, a traffic shape and a seed into a line and the number of frames it sent intact; the
// tests then compare the detected rates, polarity, frame counts and BRS timing with those inputs.
// Further tests alter or join such lines, or build ones that must fail with a given outcome and
// message. The last group opens recorded captures and holds them to a table of expected rates and
// counts. Random choices come from fixed seeds, so a failure can be repeated.
struct Traffic {
  ChannelCapture line;
  U64 goodFrames = 0; // frames sent whole, without an error flag
};

// The rows of kCases fill these fields by position, so their order is part of that table: {30,
// true, false, true} means 30 frames, FD, no long idle, with error frames. A new field belongs at
// the end, where existing rows pick up its default.
struct TrafficShape {
  int frames = 30;
  bool fd = false;          // about half the frames FD, most of them switched
  bool longIdle = false;    // idle gaps of up to 300 bits instead of the 3 of intermission
  bool errorFrames = false; // every fifth frame broken off by an error flag
  bool esiRecessive = false;
  int glitches = 0;        // pulses of a tenth of a bit inside idle and frames
  bool formErrors = false; // every seventh frame sent with a dominant CRC delimiter
};

// Sends the frames one after another, then lays glitches over the finished traffic. A frame takes
// one of three paths: form error, error flag or whole, tested in that order, and the whole path
// alone raises goodFrames.
Traffic Write(const cantest::BusTiming& timing, const TrafficShape& shape, unsigned seed) {
  // One generator serves every choice, so adding, removing or reordering a draw changes all the
  // frames after it for the same seed.
  std::mt19937 random(seed);
  cantest::BusWriter writer(timing);
  writer.Idle(15);
  Traffic traffic;
  for (int i = 0; i < shape.frames; ++i) {
    cantest::FrameSpec spec;
    // A single frame of an FD line is a switched one.
    const bool single = shape.frames == 1;
    // On a line without FD the && stops before random() is called, so classic and FD shapes with
    // the same seed do not carry the same frames.
    spec.fd = shape.fd && (single || random() % 2 == 0);
    spec.extended = random() % 3 == 0;
    // Keeps the identifier within 29 bits for an extended frame and 11 bits for a standard one.
    spec.id = static_cast<U32>(random()) & (spec.extended ? 0x1FFFFFFFu : 0x7FFu);
    if (spec.fd) {
      // FD payloads come in fixed sizes above 8 bytes, so lengths are picked from valid ones
      // instead of drawn from a range.
      static const U32 kLengths[] = {0, 1, 8, 12, 20, 64};
      spec.data.resize(kLengths[random() % 6]);
      spec.brs = single || random() % 4 != 0;
      spec.esiRecessive = shape.esiRecessive && random() % 2 == 0;
    } else {
      spec.remote = random() % 8 == 0;
      // A remote frame carries no data; other classic frames get 0 to 8 bytes.
      spec.data.resize(spec.remote ? 0 : random() % 9);
    }
    for (U8& byte : spec.data) {
      byte = static_cast<U8>(random());
    }
    // With 30 frames this hits i = 3, 10, 17 and 24, which leaves 26 good frames for the detector
    // to count.
    if (shape.formErrors && i % 7 == 3) {
      cantest::EncodedFrame encoded = cantest::EncodeFrame(spec);
      // The CRC delimiter must be recessive, so forcing it dominant breaks the frame's form while
      // all the bits before it stay correct. The change is made on the encoded bits because the
      // spec describes valid frames.
      encoded.bits[cantest::IndexOfBit(encoded, cantest::BitKind::CrcDelim)].recessive = false;
      writer.WriteBits(encoded.bits);
    } else if (shape.errorFrames && i % 5 == 2) {
      const std::size_t bits = cantest::EncodeFrame(spec).bits.size();
      // Places the error from bit 20 up to 11 bits before the end: a frame of 60 bits gives 20 +
      // (0 to 29), so 20 to 49. The encoded frame must be longer than 30 bits, or the unsigned
      // remainder would divide by zero or wrap.
      writer.WriteFrameWithError(spec, 20 + random() % (bits - 30));
    } else {
      writer.WriteFrame(spec);
      ++traffic.goodFrames;
    }
    writer.Idle(shape.longIdle ? 3 + random() % 300 : 3);
  }
  // Length of a nominal bit in seconds, the unit of the writer's clock. At 500 kbit/s a bit is 2
  // µs and a glitch 0.2 µs, which is two samples at 10 MHz.
  const double bit = 1.0 / timing.nominalRate;
  // The range ends at the writer's present time, so it has to be set up after the last frame for
  // glitches to reach the whole line. Glitches do not lower goodFrames: a frame hit by one is
  // still expected to be read.
  std::uniform_real_distribution<double> where(0.0, writer.Now());
  for (int g = 0; g < shape.glitches; ++g) {
    writer.Glitch(where(random), 0.1 * bit);
  }
  traffic.line = writer.Finish();
  return traffic;
}

// One line to send and what detection must say about it. The rates in the second row of fields are
// those really sent, in hertz, and may be off the standard; the standard fields hold the nearest
// standard rates in bit/s. A classic row repeats its nominal rate as the data rate.
struct Case {
  const char* name;
  double sampleRate, nominal, data;
  TrafficShape shape;
  bool inverted;
  U32 nominalStandard, dataStandard; // 0: no switched data phase expected
  double deviationPercent;           // the senders' clocks against the standard rate
};

// A sender clock 0.3 % fast shows as a deviation, not as another rate.
const Case kCases[] = {
    {"classic_10k_at_1M", 1e6, 10e3, 10e3, {}, false, 10000, 0, 0},
    {"classic_20k_at_1M", 1e6, 20e3, 20e3, {}, false, 20000, 0, 0},
    {"classic_33k3_at_100k_3_samples", 1e5, 1e5 / 3, 1e5 / 3, {}, false, 33333, 0, 0},
    {"classic_50k_at_5M", 5e6, 50e3, 50e3, {}, true, 50000, 0, 0},
    {"classic_62k5_at_1M", 1e6, 62.5e3, 62.5e3, {}, false, 62500, 0, 0},
    {"classic_83k3_at_1M", 1e6, 1e6 / 12, 1e6 / 12, {}, false, 83333, 0, 0},
    {"classic_100k_at_10M_100_samples", 10e6, 100e3, 100e3, {}, false, 100000, 0, 0},
    {"classic_125k_at_250k_2_samples", 250e3, 125e3, 125e3, {}, false, 125000, 0, 0},
    {"classic_250k_at_1M", 1e6, 250e3, 250e3, {}, true, 250000, 0, 0},
    {"classic_250k_fast_clock", 10e6, 250e3 * 1.003, 250e3 * 1.003, {}, false, 250000, 0, 0.3},
    {"classic_500k_at_10M", 10e6, 500e3, 500e3, {}, false, 500000, 0, 0},
    {"classic_800k_at_2M_2.5_samples", 2e6, 800e3, 800e3, {}, false, 800000, 0, 0},
    {"classic_1M_at_2M_2_samples", 2e6, 1e6, 1e6, {}, false, 1000000, 0, 0},
    {"classic_1M_at_100M", 100e6, 1e6, 1e6, {}, true, 1000000, 0, 0},
    {"classic_1M_at_7M_fractional", 7e6, 1e6, 1e6, {}, false, 1000000, 0, 0},
    {"fd_500k_2M_at_40M", 40e6, 500e3, 2e6, {30, true}, false, 500000, 2000000, 0},
    {"fd_1M_4M_at_80M", 80e6, 1e6, 4e6, {30, true}, false, 1000000, 4000000, 0},
    {"fd_1M_4M_at_8M_2_samples", 8e6, 1e6, 4e6, {30, true}, false, 1000000, 4000000, 0},
    {"fd_1M_5M_at_100M", 100e6, 1e6, 5e6, {30, true}, true, 1000000, 5000000, 0},
    {"fd_1M_5M_at_12M_2.4_samples", 12e6, 1e6, 5e6, {30, true}, false, 1000000, 5000000, 0},
    {"fd_500k_8M_at_16M_2_samples", 16e6, 500e3, 8e6, {30, true}, false, 500000, 8000000, 0},
    {"fd_500k_8M_at_80M", 80e6, 500e3, 8e6, {30, true}, true, 500000, 8000000, 0},
    {"fd_1M_2M_fast_clock",
     40e6,
     1e6 * 1.003,
     2e6 * 1.003,
     {30, true},
     false,
     1000000,
     2000000,
     0.3},
    {"fd_idle_gaps", 40e6, 500e3, 2e6, {30, true, true}, false, 500000, 2000000, 0},
    {"fd_error_frames", 40e6, 1e6, 4e6, {30, true, false, true}, false, 1000000, 4000000, 0},
    {"fd_esi_recessive",
     40e6,
     1e6,
     4e6,
     {30, true, false, false, true},
     false,
     1000000,
     4000000,
     0},
    {"classic_error_frames_long_idle",
     4e6,
     125e3,
     125e3,
     {30, false, true, true},
     true,
     125000,
     0,
     0},
    {"classic_glitches",
     10e6,
     500e3,
     500e3,
     {30, false, false, false, false, 12},
     false,
     500000,
     0,
     0},
    {"classic_form_errors",
     10e6,
     500e3,
     500e3,
     {30, false, false, false, false, 0, true},
     false,
     500000,
     0,
     0},
    {"fd_form_errors",
     40e6,
     1e6,
     4e6,
     {30, true, false, false, false, 0, true},
     false,
     1000000,
     4000000,
     0},
    {"classic_single_frame", 10e6, 500e3, 500e3, {1}, false, 500000, 0, 0},
    {"fd_single_frame", 20e6, 1e6, 2e6, {1, true}, false, 1000000, 2000000, 0},
};

class DetectEncoded : public ::testing::TestWithParam<Case> {};

// Encodes the row's traffic, runs the detector without telling it the rates or the polarity, and
// checks the result from the general to the particular: outcome, polarity and nominal rate first,
// then the data phase if one was sent.
TEST_P(DetectEncoded, FindsTheRatesThatWereSent) {
  const Case& c = GetParam();
  cantest::BusTiming timing{c.sampleRate, c.nominal, c.data};
  timing.inverted = c.inverted;
  const Traffic traffic = Write(timing, c.shape, 11);
  const BitRateDetection d =
      DetectBitRates(traffic.line, static_cast<U32>(std::lround(c.sampleRate)));
  ASSERT_EQ(d.outcome, DetectOutcome::Detected) << d.message;
  EXPECT_EQ(d.Inverted(), c.inverted);
  ASSERT_TRUE(d.nominal);
  EXPECT_EQ(d.nominal->standard, c.nominalStandard);
  // Allows 0.2 % around the rate really sent, not the standard one: at 40 samples a bit that is
  // 0.08 samples.
  EXPECT_NEAR(d.nominal->samplesPerBit, c.sampleRate / c.nominal, 0.002 * c.sampleRate / c.nominal);
  EXPECT_NEAR(d.nominal->deviationPercent, c.deviationPercent, 0.2);
  // An exact count, so broken frames must be left out and good ones must not be lost:
  // fd_error_frames breaks 6 of its 30 frames and expects 24.
  EXPECT_EQ(d.frames, traffic.goodFrames);
  // Classic rows end here, since the optional data rate and BRS values read further down are empty
  // without a switched frame.
  if (c.dataStandard == 0) {
    EXPECT_FALSE(d.data);
    EXPECT_EQ(d.fdFrames, 0u);
    return;
  }
  ASSERT_TRUE(d.data);
  EXPECT_EQ(d.data->standard, c.dataStandard);
  EXPECT_NEAR(d.data->samplesPerBit, c.sampleRate / c.data, 0.002 * c.sampleRate / c.data);
  EXPECT_NEAR(d.data->deviationPercent, c.deviationPercent, 0.2);
  EXPECT_TRUE(d.DataRateIsWholeMultiple());
  EXPECT_GT(d.switchedFrames, 0u);
  // The encoder times BRS as 75 % of a nominal bit and 20 % of a data bit.
  const double expectedSwitch = 0.75 + 0.2 * c.nominal / c.data;
  // Edges fall on whole samples, so a measured length can be off by one sample: at 40 samples a
  // nominal bit that is 0.025 bits. Checking both min and max against it also bounds the spread
  // between frames.
  const double sampleInBits = c.nominal / c.sampleRate;
  ASSERT_TRUE(d.brsSwitch);
  EXPECT_NEAR(d.brsSwitch->min, expectedSwitch, sampleInBits + 0.005);
  EXPECT_NEAR(d.brsSwitch->max, expectedSwitch, sampleInBits + 0.005);
  ASSERT_TRUE(d.nominalSamplePoint);
  // The sample point is reported as a range, and the test asks that this range contain 0.75, give
  // or take 0.005, rather than that it be narrow.
  EXPECT_LE(d.nominalSamplePoint->min, 0.75 + 0.005);
  EXPECT_GE(d.nominalSamplePoint->max, 0.75 - 0.005);
}

INSTANTIATE_TEST_SUITE_P(Lines, DetectEncoded, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) {
                           // GoogleTest accepts just letters, digits and underscores in a
                           // parameter name, so 2.5_samples becomes 2_5_samples. Row names must
                           // still differ after this replacement.
                           std::string name = param_info.param.name;
                           for (char& ch : name) {
                             ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

// A receive path that shows edges into recessive late stretches every dominant run; the
// detection measures that delay and reads the frames, and BRS, from edge into recessive
// to edge into dominant, is measured without it.
TEST(DetectAsymmetricLine, MeasuresTheRecessiveEdgeDelay) {
  struct Row {
    double sampleRate, nominal, data;
    U64 delay; // samples
  };
  // The first row delays by a quarter of an 8-sample bit, the second by 3 of the 10 samples in a
  // data bit. The third has no delay and shows that none is reported on a symmetric line.
  for (const Row& row :
       {Row{4e6, 500e3, 500e3, 2}, Row{40e6, 1e6, 4e6, 3}, Row{80e6, 1e6, 4e6, 0}}) {
    TrafficShape shape;
    shape.fd = row.data != row.nominal;
    const cantest::BusTiming timing{row.sampleRate, row.nominal, row.data};
    Traffic traffic = Write(timing, shape, 3);
    // Recessive is high: the edges at odd positions (from the recessive start) rise.
    for (std::size_t i = 1; i < traffic.line.transitions.size(); i += 2) {
      // Moves just the edges that end a dominant run. The delay has to stay shorter than the
      // shortest recessive run, one bit, or an edge would pass the next one and the list would no
      // longer be in order.
      traffic.line.transitions[i] += row.delay;
    }
    const BitRateDetection d = DetectBitRates(traffic.line, static_cast<U32>(row.sampleRate));
    ASSERT_EQ(d.outcome, DetectOutcome::Detected) << d.message;
    EXPECT_EQ(d.frames, traffic.goodFrames) << row.delay;
    EXPECT_NEAR(d.recessiveEdgeDelay, static_cast<double>(row.delay), 0.1);
    EXPECT_NEAR(d.nominal->samplesPerBit, row.sampleRate / row.nominal, 0.01);
    if (shape.fd) {
      ASSERT_TRUE(d.brsSwitch);
      // The tolerance is tight enough to catch an uncorrected delay: in the 40 MHz row 3 samples
      // are 0.075 nominal bits, so BRS would measure 0.725 instead of 0.80, outside the allowed
      // 0.03.
      EXPECT_NEAR(d.brsSwitch->min, 0.75 + 0.2 * row.nominal / row.data,
                  row.nominal / row.sampleRate + 0.005);
    }
  }
}

// 8000 frames, half of them FD, from two sets of senders: the first half's sample point at
// 75 %, the second half's at 60 %.
ChannelCapture LongLine() {
  auto half = [](double samplePoint) {
    cantest::BusTiming timing{40e6, 1e6, 4e6};
    timing.nominalSamplePoint = samplePoint;
    TrafficShape shape;
    shape.frames = 4000;
    shape.fd = true;
    return Write(timing, shape, 21);
  };
  const Traffic first = half(0.75);
  const Traffic second = half(0.6);
  ChannelCapture line = first.line;
  for (U64 edge : second.line.transitions) {
    line.transitions.push_back(first.line.lastSample + 1 + edge);
  }
  line.lastSample = first.line.lastSample + 1 + second.line.lastSample;
  return line;
}

// A long line: every frame start is counted, and the frames read are spread over all of
// it, so that the senders of its second half are seen as well as those of its first.
TEST(DetectLongLine, CountsEveryStartAndReadsFramesFromEndToEnd) {
  const ChannelCapture line = LongLine();
  const BitRateDetection d = DetectBitRates(line, 40000000, std::nullopt, 4);
  ASSERT_EQ(d.outcome, DetectOutcome::Detected) << d.message;
  EXPECT_EQ(d.starts, 8000u);
  EXPECT_LT(d.examined, d.starts);
  EXPECT_GE(d.examined, 4000u);
  EXPECT_EQ(d.frames, d.examined) << "every frame read was sent whole";
  EXPECT_EQ(d.nominal->standard, 1000000u);
  EXPECT_EQ(d.data->standard, 4000000u);
  ASSERT_TRUE(d.brsSwitch);
  EXPECT_NEAR(d.brsSwitch->min, 0.6 + 0.2 * 0.25, 0.03);
  EXPECT_NEAR(d.brsSwitch->max, 0.75 + 0.2 * 0.25, 0.03);
}

// The line is read in stretches on however many threads there are: the sums that give
// the rates are taken in the same order on any number, so every figure is the same.
TEST(DetectLongLine, GivesTheSameFiguresOnAnyNumberOfThreads) {
  const ChannelCapture line = LongLine();
  const BitRateDetection one = DetectBitRates(line, 40000000, std::nullopt, 1);
  ASSERT_EQ(one.outcome, DetectOutcome::Detected) << one.message;
  ASSERT_TRUE(one.data && one.brsSwitch);
  for (unsigned threads : {3u, 8u}) {
    const BitRateDetection d = DetectBitRates(line, 40000000, std::nullopt, threads);
    ASSERT_EQ(d.outcome, DetectOutcome::Detected) << d.message;
    EXPECT_EQ(d.nominal->samplesPerBit, one.nominal->samplesPerBit) << threads;
    EXPECT_EQ(d.nominal->edges, one.nominal->edges) << threads;
    EXPECT_EQ(d.data->samplesPerBit, one.data->samplesPerBit) << threads;
    EXPECT_EQ(d.data->edges, one.data->edges) << threads;
    EXPECT_EQ(d.recessiveEdgeDelay, one.recessiveEdgeDelay) << threads;
    EXPECT_EQ(d.brsSwitch->min, one.brsSwitch->min) << threads;
    EXPECT_EQ(d.brsSwitch->max, one.brsSwitch->max) << threads;
    EXPECT_EQ(d.starts, one.starts) << threads;
    EXPECT_EQ(d.examined, one.examined) << threads;
    EXPECT_EQ(d.frames, one.frames) << threads;
    EXPECT_EQ(d.switchedFrames, one.switchedFrames) << threads;
  }
}

// Lines where detection cannot work, each with the answer that says why.
TEST(DetectFails, OnLinesThatHoldNoRate) {
  struct Row {
    const char* what;
    ChannelCapture line;
    U32 sampleRate;
    DetectOutcome outcome;
    // A piece of text that the message must contain, so its wording can change around it.
    const char* says;
  };
  std::vector<Row> rows;

  ChannelCapture idle;
  idle.initialState = HighLevel;
  idle.lastSample = 99999;
  rows.push_back({"only idle", idle, 1000000, DetectOutcome::NoEdges, "no level changes"});

  std::mt19937 random(5);
  ChannelCapture noise;
  noise.initialState = HighLevel;
  U64 at = 0;
  for (int i = 0; i < 20000; ++i) {
    // Gaps of 1 to 60 samples in no pattern: there are plenty of edges, but no bit length that
    // they share.
    at += 1 + random() % 60;
    noise.transitions.push_back(at);
  }
  noise.lastSample = at + 100;
  rows.push_back({"random noise", noise, 10000000, DetectOutcome::NoRateFits, "fit no CAN"});

  {
    cantest::BusWriter writer({1e6, 125e3, 125e3});
    writer.Idle(20);
    cantest::FrameSpec spec;
    spec.id = 0x555;
    const auto bits = cantest::EncodeFrame(spec).bits;
    // Start of frame and seven identifier bits. With identifier 0x555 these alternate, so the line
    // shows a bit length but never a complete frame.
    writer.WriteBits({bits.begin(), bits.begin() + 8});
    rows.push_back(
        {"a frame's first bits", writer.Finish(), 1000000, DetectOutcome::TooFewFrames, "too few"});
  }
  {
    cantest::BusWriter writer({1e6, 1e6, 1e6}); // one sample a bit
    writer.Idle(20);
    for (int i = 0; i < 20; ++i) {
      cantest::FrameSpec spec;
      spec.id = static_cast<U32>(0x100 + 7 * i);
      spec.data = {static_cast<U8>(i), 0x5A, 0x0F};
      writer.WriteFrame(spec);
      writer.Idle(3);
    }
    rows.push_back({"one sample a bit", writer.Finish(), 1000000,
                    DetectOutcome::TooFewSamplesPerBit, "at least 2"});
  }
  {
    // The nominal phase at 8 samples a bit, the data phase at 1.25.
    cantest::BusWriter writer({10e6, 1.25e6, 8e6});
    writer.Idle(20);
    for (int i = 0; i < 20; ++i) {
      cantest::FrameSpec spec;
      spec.fd = true;
      spec.id = static_cast<U32>(0x100 + 7 * i);
      spec.data.assign(12, static_cast<U8>(0x31 * i));
      writer.WriteFrame(spec);
      writer.Idle(3);
    }
    rows.push_back({"data phase at 1.25 samples a bit", writer.Finish(), 10000000,
                    DetectOutcome::TooFewSamplesPerBit, "data bit"});
  }
  {
    // Every frame broken off by an error flag: no frame to read through.
    cantest::BusWriter writer({10e6, 500e3, 500e3});
    writer.Idle(20);
    for (int i = 0; i < 30; ++i) {
      cantest::FrameSpec spec;
      spec.id = static_cast<U32>(0x100 + 7 * i);
      spec.data = {1, 2, 3, 4};
      // Bit 40 lies in the data field: the header takes 19 bits before stuffing and the four data
      // bytes another 32. No frame gets as far as its CRC.
      writer.WriteFrameWithError(spec, 40);
      writer.Idle(3);
    }
    rows.push_back(
        {"only broken frames", writer.Finish(), 10000000, DetectOutcome::NoRateFits, "fit no CAN"});
  }

  for (const Row& row : rows) {
    const BitRateDetection d = DetectBitRates(row.line, row.sampleRate);
    EXPECT_EQ(d.outcome, row.outcome) << row.what << ": " << d.message;
    EXPECT_NE(d.message.find(row.says), std::string::npos) << row.what << ": " << d.message;
    // The message must stay on one line.
    EXPECT_EQ(d.message.find('\n'), std::string::npos) << row.what;
  }
}

// The inputs sit on either side of a switch-over: 62500 and 83333 meet at about 72917, so 70000
// goes down and 75000 goes up. A nominal rate of 2 Mbit/s, beyond the range, still gives 1000000.
TEST(DetectNearest, StandardRates) {
  EXPECT_EQ(canfdhost::NearestStandardNominalRate(33000), 33333u);
  EXPECT_EQ(canfdhost::NearestStandardNominalRate(70000), 62500u);
  EXPECT_EQ(canfdhost::NearestStandardNominalRate(75000), 83333u);
  EXPECT_EQ(canfdhost::NearestStandardNominalRate(2e6), 1000000u);
  EXPECT_EQ(canfdhost::NearestStandardDataRate(4.4e6), 4000000u);
  EXPECT_EQ(canfdhost::NearestStandardDataRate(4.6e6), 5000000u);
  EXPECT_EQ(canfdhost::NearestStandardDataRate(11.2e6), 12000000u);
}

// Both rates are standard and have ample samples, 50 and 20 a bit, so detection succeeds. The
// unsuitable ratio is reported separately and does not turn the outcome into a failure.
TEST(DetectWholeMultiple, SaysWhenTheAnalyzerCannotDecodeThePair) {
  // 800 kbit/s with a 2 Mbit/s data phase: 2.5 data bits a nominal bit.
  cantest::BusWriter writer({40e6, 800e3, 2e6});
  writer.Idle(20);
  for (int i = 0; i < 10; ++i) {
    cantest::FrameSpec spec;
    spec.fd = true;
    spec.id = static_cast<U32>(0x200 + i);
    spec.data.assign(16, static_cast<U8>(i));
    writer.WriteFrame(spec);
    writer.Idle(3);
  }
  const BitRateDetection d = DetectBitRates(writer.Finish(), 40000000);
  ASSERT_EQ(d.outcome, DetectOutcome::Detected) << d.message;
  EXPECT_EQ(d.nominal->standard, 800000u);
  ASSERT_TRUE(d.data);
  EXPECT_EQ(d.data->standard, 2000000u);
  EXPECT_FALSE(d.DataRateIsWholeMultiple());
}

struct Recording {
  const char* file;
  const char* signal;
  U32 nominal, data; // data 0: no switched frame on the line
  U64 starts;
  U64 minFrames; // read through their CRC delimiter on a grid without resynchronisation
};

class DetectRecording : public ::testing::TestWithParam<Recording> {};

TEST_P(DetectRecording, FindsTheRatesTheSendersUsed) {
  const Recording& r = GetParam();
  const auto path = hostfixtures::SharedCapture(r.file);
  // Without the recording the test is skipped rather than failed, so the suite also runs where the
  // captures are not installed.
  if (!std::filesystem::exists(path)) {
    GTEST_SKIP() << "recording not found: " << path;
  }
  auto reader = canfdhost::OpenCapture(path.string(), canfdhost::CaptureFormat::Auto);
  const auto capture = reader->Read(canfdhost::SelectSignal(*reader, r.signal), {});
  const BitRateDetection d = DetectBitRates(capture.line, capture.sampleRate);
  ASSERT_EQ(d.outcome, DetectOutcome::Detected) << d.message;
  EXPECT_FALSE(d.Inverted());
  EXPECT_EQ(d.nominal->standard, r.nominal);
  EXPECT_LT(std::fabs(d.nominal->deviationPercent), 0.5);
  EXPECT_EQ(d.starts, r.starts);
  // A lower bound, unlike the exact count of starts: in the longest recording 100 of the 113
  // frames started are enough.
  EXPECT_GE(d.frames, r.minFrames);
  // Covers FD recordings without a rate switch too: their whole frames run at the nominal rate, so
  // there is no data rate to find.
  if (r.data == 0) {
    EXPECT_FALSE(d.data);
    return;
  }
  ASSERT_TRUE(d.data);
  EXPECT_EQ(d.data->standard, r.data);
  EXPECT_LT(std::fabs(d.data->deviationPercent), 0.5);
  // The sender's sample points: 75 % nominal, 80 % data, so BRS lasts 0.75 + 0.2 / 2.
  ASSERT_TRUE(d.brsSwitch);
  EXPECT_NEAR(d.brsSwitch->min, 0.85, 0.02);
  EXPECT_NEAR(d.brsSwitch->max, 0.85, 0.02);
}

INSTANTIATE_TEST_SUITE_P(
    Shared, DetectRecording,
    ::testing::Values(Recording{"can_fd_std_brs_8.sr", "CAN_L", 1000000, 2000000, 1, 1},
                      Recording{"can_fd_ext_brs_64.sr", "CAN_L", 1000000, 2000000, 1, 1},
                      Recording{"can_fd_std_without_brs_8.sr", "CAN_L", 1000000, 0, 1, 1},
                      Recording{"can_fd_ext_without_brs_64.sr", "CAN_L", 1000000, 0, 1, 1},
                      Recording{"nmea2000_snippet.sr", "", 250000, 0, 113, 100}),
    [](const auto& param_info) {
      std::string name = param_info.param.file;
      for (char& ch : name) {
        // The cast keeps isalnum defined for characters with a negative value; the dot before the
        // file extension becomes an underscore.
        ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      }
      return name;
    });

} // namespace
