// Fuzz target: the analyzer over arbitrary lines at arbitrary accepted settings, driven
// through the host library as a host drives it; every decode must keep the invariants
// of DecodeInvariants.h, and rendering and export must cope with whatever it stored.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Analyzer.h"
#include "AnalyzerHelpers.h"
#include "AnalyzerResults.h"
#include "AnalyzerSettingInterface.h"
#include "CAN_FDAnalyzer.h"
#include "DecodeInvariants.h"
#include "DecoderInput.h"

namespace {

// Raised by the report handler and reset for each input, since one process runs many inputs.
int assertions = 0;
// The process id keeps fuzzers running side by side from overwriting each other's export.
const std::string export_path = "/tmp/canfd_fuzz_decoder_" + std::to_string(::getpid()) + ".csv";

[[noreturn]] void Violation(const std::string& what) {
  std::fprintf(stderr, "decoder invariant violated: %s\n", what.c_str());
  std::abort();
}

// Enters the settings through the controls, as a user would, and confirms them.
void EnterSettings(AnalyzerSettings& settings, const Channel& channel,
                   const decoder_input::Case& c) {
  // Tells the two rate controls apart by position alone: the first integer control gets the header
  // rate, any later one the data rate.
  int integers = 0;
  for (AnalyzerSettingInterface* control : settings.GetInterfaces()) {
    switch (control->GetKind()) {
    case SettingInterfaceKind::ChannelChoice:
      static_cast<AnalyzerSettingInterfaceChannel*>(control)->SetChannel(channel);
      break;
    case SettingInterfaceKind::Integer: {
      const U32 rate = integers++ == 0 ? c.headerRate : c.dataRate;
      // Parse keeps both rates within 1 to 8000000, so a refusal is a violation and not a bad
      // input. With ratio 3 the header rate is at most 2666666 and the data rate 7999998.
      if (!static_cast<AnalyzerSettingInterfaceInteger*>(control)->SetIntegerFromUser(rate)) {
        Violation("the rate control refuses " + std::to_string(rate));
      }
      break;
    }
    case SettingInterfaceKind::Boolean:
      static_cast<AnalyzerSettingInterfaceBool*>(control)->SetValue(c.inverted);
      break;
    }
  }
  if (!settings.ApplyInterfaceValues()) {
    Violation(std::string("settings refused: ") + settings.GetErrorText());
  }
}

std::size_t CountLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t lines = 0;
  for (char ch : text) {
    lines += ch == '\n' ? 1 : 0;
  }
  // Text after the last newline counts as a line too: "a\nb" gives 2, an empty file 0.
  return lines + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// Asks for every text of every stored record and packet, then exports. Each record must yield at
// least one bubble string and exactly one tabular line.
void Render(AnalyzerResults& results, Channel& channel, DisplayBase base, U64 packets) {
  const U64 records = results.GetNumFrames();
  for (U64 i = 0; i < records; ++i) {
    results.BuildBubbleText(i, channel, base);
    if (results.GetResultStrings().empty()) {
      Violation("no bubble text for record " + std::to_string(i));
    }
    results.BuildFrameTabularText(i, base);
    if (results.GetTabularText().size() != 1) {
      Violation("not one line of tabular text for record " + std::to_string(i));
    }
  }
  // An index past the store must be answered too.
  results.BuildBubbleText(records, channel, base);
  results.BuildFrameTabularText(records, base);
  // Runs one past the last packet on purpose, so with no packets index 0 is still asked for.
  for (U64 p = 0; p <= packets; ++p) {
    results.BuildPacketTabularText(p, base);
    results.BuildTransactionTabularText(p, base);
  }

  results.WriteExportFile(export_path.c_str(), base, 0);
  const std::size_t lines = CountLines(export_path);
  // The export must hold one line more than there are packets, so a decode without packets still
  // gives one line. A packet spread over two lines, or left out, fails here.
  if (lines != packets + 1) {
    Violation("the export has " + std::to_string(lines) + " lines for " + std::to_string(packets) +
              " packets");
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Only assertions are counted; reports of other kinds are dropped, as they do not break an
  // invariant.
  AnalyzerHelpers::SetReportHandler([](HostReportKind kind, const char*) {
    if (kind == HostReportKind::Assertion) {
      ++assertions;
    }
  });
  // Runs on a normal exit only. After a Violation the abort skips it and the last export stays on
  // disk.
  std::atexit([] { std::remove(export_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const decoder_input::Case c = decoder_input::Parse(data, size);
  Channel channel(3, 1, DigitalChannel);
  assertions = 0;

  auto analyzer = std::make_unique<CAN_FDAnalyzer>();
  EnterSettings(*analyzer->GetAnalyzerSettings(), channel, c);
  analyzer->SetupResults();
  analyzer->SetSampleRate(c.sampleRate);
  // The analyzer gets its own copy of the capture, so the check below compares against the line as
  // parsed.
  analyzer->SetChannelCapture(channel, std::make_shared<ChannelCapture>(c.capture));
  const AnalysisEnd end = analyzer->RunAnalysis();
  if (end != AnalysisEnd::EndOfCapture) {
    Violation("the analysis ended other than at the end of the capture: " +
              std::to_string(static_cast<int>(end)) + " " + analyzer->GetFailureText());
  }
  // Covers entering the settings and the analysis; the count is read before anything is rendered.
  if (assertions != 0) {
    Violation(std::to_string(assertions) + " assertions during the analysis");
  }

  AnalyzerResults& results = *analyzer->GetAnalyzerResults();
  const decode_invariants::StoredDecode stored = decode_invariants::ReadStore(results, channel);
  const std::vector<std::string> problems =
      decode_invariants::CheckDecode(stored, c.capture.lastSample);
  // Prints every problem before aborting, then the settings, so that one failing run shows the
  // whole picture.
  if (!problems.empty()) {
    for (const std::string& problem : problems) {
      std::fprintf(stderr, "  %s\n", problem.c_str());
    }
    Violation(std::to_string(problems.size()) + " problems; header " +
              std::to_string(c.headerRate) + " data " + std::to_string(c.dataRate) + " sample " +
              std::to_string(c.sampleRate) + (c.inverted ? " inverted" : ""));
  }
  // Comes after the check, so rendering works on a store whose invariants already hold.
  Render(results, channel, c.base, stored.packets.size());
  return 0;
}
