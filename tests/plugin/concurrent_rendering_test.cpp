// The host renders and exports while the worker thread is still adding: every record
// it can see must render, every export must be a whole file of whole rows, and the
// thread sanitizer build runs this too.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "CanTestEncoder.h"
#include "DecodeHarness.h"

using namespace decode_harness;

namespace {

// Builds a line at 40 samples per nominal bit and 10 per data bit, with every third frame FD. One
// frame in 50 (i = 7, 57, 107 and so on) is broken by an error flag, so the caller can work out
// how many packets must come out. The analyzer has to be set to these same rates.
std::shared_ptr<ChannelCapture> LongTraffic(size_t frames) {
  cantest::BusTiming timing;
  timing.sampleRate = 20000000;
  timing.nominalRate = 500000;
  timing.dataRate = 2000000;
  cantest::BusWriter writer(timing);
  writer.Idle(20);
  for (size_t i = 0; i < frames; ++i) {
    cantest::FrameSpec spec;
    spec.fd = i % 3 == 0;
    spec.id = static_cast<U32>(i & 0x7FF);
    spec.data.assign(spec.fd ? 12 : 8, static_cast<U8>(i));
    if (i % 50 == 7) {
      // The flag starts at bit 30 of the frame and lasts seven bit times. The longer idle after it
      // gives the decoder the recessive run it needs before it looks for the next frame.
      writer.WriteFrameWithError(spec, 30, 7, 8);
      writer.Idle(10);
      continue;
    }
    writer.WriteFrame(spec);
    writer.Idle(3);
  }
  return std::make_shared<ChannelCapture>(writer.Finish());
}

size_t CountLines(const std::string& path) {
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Text after the last newline counts as a line of its own: "a\nb" gives 2. An empty or
  // unreadable file gives 0.
  size_t lines = (text.empty() || text.back() == '\n') ? 0 : 1;
  for (char c : text) {
    lines += c == '\n' ? 1 : 0;
  }
  return lines;
}

TEST(ConcurrentRendering, RenderAndExportWhileTheWorkerAdds) {
  const auto capture = LongTraffic(3000);
  CAN_FDAnalyzer analyzer;
  ASSERT_TRUE(ApplySettings(*static_cast<CAN_FDAnalyzerSettings*>(analyzer.GetAnalyzerSettings()),
                            TestChannel(), 500000, 2000000, false));
  analyzer.SetupResults();
  analyzer.SetSampleRate(20000000);
  analyzer.SetChannelCapture(TestChannel(), capture);
  AnalyzerResults* results = analyzer.GetAnalyzerResults();
  const std::string path = ::testing::TempDir() + "concurrent_export.csv";
  Channel channel = TestChannel();

  ASSERT_TRUE(analyzer.StartAnalysis());
  U64 rendered = 0;
  int exports = 0;
  // The second condition drains records that the worker added after the last pass but before it
  // ended; testing the state alone could leave them unrendered.
  while (analyzer.GetAnalysisEnd() == AnalysisEnd::Running || rendered < results->GetNumFrames()) {
    const U64 visible = results->GetNumFrames();
    for (; rendered < visible; ++rendered) {
      results->BuildBubbleText(rendered, channel, Hexadecimal);
      ASSERT_FALSE(results->GetResultStrings().empty()) << "record " << rendered;
      results->BuildFrameTabularText(rendered, Hexadecimal);
      ASSERT_EQ(results->GetTabularText().size(), 1u) << "record " << rendered;
    }
    if (exports < 20) {
      // The worker may add packets during the export, so the exact row count is unknown. Counts
      // taken just before and just after it bound the rows from both sides.
      const U64 packets_before = results->GetNumPackets();
      results->WriteExportFile(path.c_str(), Decimal, 0);
      const U64 packets_after = results->GetNumPackets();
      // The header and one row per packet the export saw; packets only ever grow.
      const size_t lines = CountLines(path);
      EXPECT_GE(lines, 1 + packets_before);
      EXPECT_LE(lines, 1 + packets_after);
      ++exports;
    }
  }
  EXPECT_EQ(analyzer.WaitForAnalysis(), AnalysisEnd::EndOfCapture);
  EXPECT_GT(exports, 1);
  // 3000 / 50 = 60 frames carry an error flag, and those leave no packet.
  EXPECT_EQ(results->GetNumPackets(), 3000u - 60u);
  std::remove(path.c_str());
}

// Stopping at any moment: right after the start, or part way through.
TEST(ConcurrentRendering, StopAtAnyMomentKeepsWhatWasCommitted) {
  const auto capture = LongTraffic(400);
  for (int delay_steps = 0; delay_steps < 6; ++delay_steps) {
    auto analyzer = std::make_unique<CAN_FDAnalyzer>();
    ASSERT_TRUE(
        ApplySettings(*static_cast<CAN_FDAnalyzerSettings*>(analyzer->GetAnalyzerSettings()),
                      TestChannel(), 500000, 2000000, false));
    analyzer->SetupResults();
    analyzer->SetSampleRate(20000000);
    analyzer->SetChannelCapture(TestChannel(), capture);
    ASSERT_TRUE(analyzer->StartAnalysis());
    // Polling 0, 200, up to 1000 times moves the stop to a different point of the run in each
    // round without a fixed sleep.
    for (int i = 0; i < delay_steps * 200; ++i) {
      (void)analyzer->GetAnalyzerResults()->GetNumFrames();
    }
    analyzer->KillThread();
    const AnalysisEnd end = analyzer->GetAnalysisEnd();
    // The worker may reach the end of the capture before the stop takes effect, so both outcomes
    // are valid.
    EXPECT_TRUE(end == AnalysisEnd::Stopped || end == AnalysisEnd::EndOfCapture);
    // Whatever was committed is whole: every packet ends with its ACK record.
    AnalyzerResults* results = analyzer->GetAnalyzerResults();
    for (U64 p = 0; p < results->GetNumPackets(); ++p) {
      U64 first = 0;
      U64 last = 0;
      results->GetFramesContainedInPacket(p, &first, &last);
      EXPECT_EQ(results->GetFrame(last).type, AckField) << "packet " << p;
    }
    analyzer.reset();
  }
}

} // namespace
