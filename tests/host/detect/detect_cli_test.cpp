// `canfd detect` and the rates `canfd decode` finds by itself, end to end over capture
// files written from the independent encoder's lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CanTestEncoder.h"
#include "HostFixtures.h"

using namespace hostfixtures;
using nlohmann::json;

namespace {

// Frames at 500 kbit/s, most of them FD with a 2 Mbit/s data phase, at 20 MHz: rates
// the plug-in's default of 1 Mbit/s does not decode.
ChannelCapture FdLine(bool inverted) {
  // At 20 MHz a nominal bit lasts 40 samples (20e6 / 500e3) and a data-phase bit 10 (20e6 / 2e6),
  // both whole numbers, so the encoder adds no rounding that would show up as a rate deviation.
  cantest::BusTiming timing{20e6, 500e3, 2e6};
  timing.inverted = inverted;
  cantest::BusWriter writer(timing);
  writer.Idle(20);
  for (int i = 0; i < 12; ++i) {
    cantest::FrameSpec spec;
    // Classic for i = 0, 3, 6 and 9, so 4 classic and 8 FD frames; the tests count on both the
    // total of 12 and the 8 that switch rate.
    spec.fd = i % 3 != 0;
    spec.extended = i % 4 == 1;
    // The largest identifier is 0x120 + 17 * 11 = 0x1DB, which still fits the 11 bits of a
    // standard frame.
    spec.id = static_cast<U32>(0x120 + 17 * i);
    spec.data.assign(spec.fd ? 12 : 8, static_cast<U8>(0x11 * i));
    writer.WriteFrame(spec);
    // The gap grows from 3 to 14 bits, so frames do not start at a fixed period.
    writer.Idle(3 + i);
  }
  return writer.Finish();
}

// Each test gets a fresh fixture, so the three captures are written anew before every test. They
// share one channel, which the tests select as rx.
class Detect : public ::testing::Test {
protected:
  void SetUp() override {
    // The 50 ns time step is the 20 MHz sample period of FdLine; changing one without the other
    // would scale every rate found.
    WriteFile(dir.Path("fd.vcd"), VcdText(FdLine(false), "50 ns", 1));
    WriteFile(dir.Path("fd_high.vcd"), VcdText(FdLine(true), "50 ns", 1));
    // A high level held for 5000 samples (250 us) with no transition at all, so there is no bit
    // width to measure.
    ChannelCapture idle;
    idle.initialState = HighLevel;
    idle.lastSample = 5000;
    WriteFile(dir.Path("idle.vcd"), VcdText(idle, "50 ns", 1));
  }
  TempDir dir;
};

TEST_F(Detect, ReportsRatesPolarityAndAConfirmedDecode) {
  for (const bool inverted : {false, true}) {
    const std::string file = dir.Path(inverted ? "fd_high.vcd" : "fd.vcd");
    const RunResult run = Canfd({"detect", file, "--channel", "rx", "--format", "json"});
    // Stops the test before parsing, since json::parse throws on output that is not JSON.
    ASSERT_EQ(run.status, 0) << run.err;
    const json j = json::parse(run.out);
    EXPECT_EQ(j["outcome"], "detected");
    EXPECT_EQ(j["nominal"]["standard"], 500000);
    // The tolerance is in percent: 0.05 allows 250 bit/s either side of 500000.
    EXPECT_NEAR(j["nominal"]["deviationPercent"].get<double>(), 0.0, 0.05);
    EXPECT_EQ(j["data"]["standard"], 2000000);
    EXPECT_EQ(j["dataWholeMultiple"], true);
    EXPECT_EQ(j["inverted"], inverted);
    EXPECT_EQ(j["frames"]["read"], 12);
    EXPECT_EQ(j["frames"]["switched"], 8);
    // The plug-in decodes every frame with the settings found, and they pass their checks.
    EXPECT_EQ(j["confirmation"]["frames"], 12);
    EXPECT_EQ(j["confirmation"]["passed"], 12);
    // The expected value works out to 0.80, accepted from 0.79 to 0.81.
    EXPECT_NEAR(j["brsSwitch"]["min"].get<double>(), 0.75 + 0.2 * 0.25, 0.01);
    const std::string command = j["decodeCommand"];
    EXPECT_NE(command.find("--header-rate 500000 --data-rate 2000000"), std::string::npos);
    // The polarity is spelled out in both cases, so the suggested command does not lean on a
    // default.
    EXPECT_NE(command.find(inverted ? " --inverted" : " --not-inverted"), std::string::npos);

    // The text says the same, and its settings string decodes the line as the command does.
    const RunResult text = Canfd({"detect", file, "--channel", "rx"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("nearest standard 500k"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("nearest standard 2M"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("4 times the nominal rate"), std::string::npos) << text.out;
    // Only the channel is given beside the settings string, so both rates and the polarity have to
    // come from that string.
    const RunResult decoded =
        Canfd({"decode", file, "--channel", "rx", "--settings", j["settingsString"]});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_NE(decoded.out.find("frames checked: 12 (complete: 12), failed: 0"), std::string::npos)
        << decoded.out;
  }
}

TEST_F(Detect, ALineWithoutFramesIsOneLineAndStatusOne) {
  // A failed detection is status 1 with its reason on standard error; standard output stays empty,
  // so a script reading it gets no partial report.
  const RunResult run = Canfd({"detect", dir.Path("idle.vcd"), "--channel", "rx"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
  EXPECT_NE(run.err.find("idle.vcd: cannot detect the bit rate: no level changes"),
            std::string::npos)
      << run.err;
  // In JSON the failure is still a parseable object on standard output, with the same status 1 as
  // the text form.
  const RunResult json_run =
      Canfd({"detect", dir.Path("idle.vcd"), "--channel", "rx", "--format", "json"});
  EXPECT_EQ(json_run.status, 1);
  EXPECT_EQ(json::parse(json_run.out)["outcome"], "no-edges");
}

TEST_F(Detect, DecodeFindsTheRatesWhenNoneAreGiven) {
  // The inverted capture makes decode find the polarity as well as both rates.
  const RunResult found = Canfd({"decode", dir.Path("fd_high.vcd"), "--channel", "rx"});
  ASSERT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.err.find("detected 500000 bit/s nominal, 2000000 bit/s data, idle low"),
            std::string::npos)
      << found.err;
  const RunResult given = Canfd({"decode", dir.Path("fd_high.vcd"), "--channel", "rx",
                                 "--header-rate", "500k", "--data-rate", "2M", "--inverted"});
  ASSERT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(given.err, "");
  // The detected settings are announced on standard error only, which is why the two standard
  // outputs can be compared whole.
  EXPECT_EQ(found.out, given.out);
  EXPECT_NE(given.out.find("frames checked: 12 (complete: 12), failed: 0"), std::string::npos);

  // auto for one rate only; the other and the polarity as given.
  const RunResult data_only = Canfd({"decode", dir.Path("fd_high.vcd"), "--channel", "rx",
                                     "--header-rate", "500k", "--data-rate", "auto", "--inverted"});
  ASSERT_EQ(data_only.status, 0) << data_only.err;
  EXPECT_EQ(data_only.out, given.out);
}

TEST_F(Detect, DemoHasNoLineToFindRatesFrom) {
  // Status 2 marks a misused option, as opposed to the status 1 of a line on which detection
  // fails.
  const RunResult run = Canfd({"demo", "--header-rate", "auto"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("only decode takes auto"), std::string::npos) << run.err;
}

TEST_F(Detect, AutoOnALineWithoutFrames) {
  // Asked for: an error. Not asked for: the plug-in's settings, with a warning.
  const RunResult asked =
      Canfd({"decode", dir.Path("idle.vcd"), "--channel", "rx", "--header-rate", "auto"});
  EXPECT_EQ(asked.status, 1);
  EXPECT_NE(asked.err.find("cannot detect the bit rate"), std::string::npos) << asked.err;
  const RunResult implicit = Canfd({"decode", dir.Path("idle.vcd"), "--channel", "rx"});
  // The fallback still counts as success: status 0 and a report of zero frames, with the warning
  // kept to standard error.
  EXPECT_EQ(implicit.status, 0) << implicit.err;
  EXPECT_NE(implicit.err.find("warning"), std::string::npos) << implicit.err;
  EXPECT_NE(implicit.out.find("frames: 0"), std::string::npos) << implicit.out;
}

} // namespace
