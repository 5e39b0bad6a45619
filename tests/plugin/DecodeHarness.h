// Runs the real analyzer over a capture through the host library and collects what
// it committed: records, their packets, and markers.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Analyzer.h"
#include "AnalyzerHelpers.h"
#include "CAN_FDAnalyzer.h"
#include "CAN_FDAnalyzerSettings.h"

namespace decode_harness {

// Settings, capture and marker lookup each call this, so the value built here is what ties them to
// the same line.
inline Channel TestChannel() {
  return Channel(7, 0, DigitalChannel);
}

// The defaults give 40 samples a bit (40000000 / 1000000) in both phases.
struct DecodeSettings {
  U32 headerRate = 1000000;
  U32 dataRate = 1000000;
  bool inverted = false;
  U32 sampleRate = 40000000;
};

struct Marker {
  U64 sample;
  MarkerType type;
};

// When the settings are refused only assertions is filled, and end stays NotStarted.
struct DecodeResult {
  std::vector<Frame> records;
  std::vector<U64> packetOf; // packet of each record, or AnalyzerResults::kNoPacket
  // First and last record index of each packet, by packet number.
  std::vector<std::pair<U64, U64>> packets;
  std::vector<Marker> markers;
  std::vector<std::string> assertions;
  AnalysisEnd end = AnalysisEnd::NotStarted;

  // Returns copies in record order, so an index into the result does not match packetOf.
  std::vector<Frame> OfType(U8 type) const {
    std::vector<Frame> out;
    for (const Frame& f : records) {
      if (f.type == type) {
        out.push_back(f);
      }
    }
    return out;
  }
};

// Captures every assertion the host library receives while alive.
class AssertionRecorder {
public:
  // The handler holds this object's address, so it must be replaced before the object dies; the
  // destructor does that. Nested recorders have to end in reverse order, or a dead one's handler
  // is put back.
  AssertionRecorder() {
    previous = AnalyzerHelpers::SetReportHandler([this](HostReportKind, const char* message) {
      std::lock_guard<std::mutex> lock(mutex);
      messages.emplace_back(message);
    });
  }
  ~AssertionRecorder() { AnalyzerHelpers::SetReportHandler(previous); }
  std::vector<std::string> Messages() {
    // Returns a copy made under the lock, so a report arriving meanwhile cannot disturb the
    // caller's list.
    std::lock_guard<std::mutex> lock(mutex);
    return messages;
  }

private:
  AnalyzerHelpers::ReportHandler previous;
  std::mutex mutex;
  std::vector<std::string> messages;
};

// Puts the settings through the controls and ApplyInterfaceValues, as a host would.
inline bool ApplySettings(CAN_FDAnalyzerSettings& settings, const Channel& channel, U32 header,
                          U32 data, bool inverted) {
  // Controls are found by position: channel, header rate, data rate, inversion. The casts are
  // unchecked, so this order must follow the settings class.
  const auto& controls = settings.GetInterfaces();
  static_cast<AnalyzerSettingInterfaceChannel*>(controls[0])->SetChannel(channel);
  // SetInteger gets a signed value, so both rates must stay within 2147483647.
  static_cast<AnalyzerSettingInterfaceInteger*>(controls[1])->SetInteger(static_cast<S32>(header));
  static_cast<AnalyzerSettingInterfaceInteger*>(controls[2])->SetInteger(static_cast<S32>(data));
  static_cast<AnalyzerSettingInterfaceBool*>(controls[3])->SetValue(inverted);
  return settings.ApplyInterfaceValues();
}

// Call it once the analysis has ended: the counts are read first and then used as bounds. records
// and packetOf grow together, so they share an index.
inline DecodeResult Collect(Analyzer& analyzer, const Channel& channel) {
  DecodeResult result;
  AnalyzerResults* store = analyzer.GetAnalyzerResults();
  const U64 count = store->GetNumFrames();
  for (U64 i = 0; i < count; ++i) {
    result.records.push_back(store->GetFrame(i));
    result.packetOf.push_back(store->GetPacketContainingFrame(i));
  }
  for (U64 p = 0; p < store->GetNumPackets(); ++p) {
    U64 first = 0;
    U64 last = 0;
    store->GetFramesContainedInPacket(p, &first, &last);
    result.packets.emplace_back(first, last);
  }
  const U64 marker_count = store->GetNumMarkers(channel);
  // GetMarkers writes through bare pointers, so both buffers must already hold marker_count
  // elements.
  std::vector<U64> samples(marker_count);
  std::vector<MarkerType> types(marker_count);
  store->GetMarkers(channel, 0, marker_count, samples.data(), types.data());
  for (U64 i = 0; i < marker_count; ++i) {
    result.markers.push_back(Marker{samples[i], types[i]});
  }
  return result;
}

// Decodes with settings accepted through the controls, by the analyzer or a white-box
// subclass of it.
template <typename AnalyzerType = CAN_FDAnalyzer>
DecodeResult Decode(const ChannelCapture& capture, const DecodeSettings& s) {
  // Declared before the analyzer, so it also hears reports from the analyzer's construction and is
  // destroyed after it.
  AssertionRecorder recorder;
  AnalyzerType analyzer;
  auto* settings = static_cast<CAN_FDAnalyzerSettings*>(analyzer.GetAnalyzerSettings());
  const bool accepted =
      ApplySettings(*settings, TestChannel(), s.headerRate, s.dataRate, s.inverted);
  DecodeResult result;
  if (!accepted) {
    result.assertions.push_back(std::string("settings refused: ") + settings->GetErrorText());
    return result;
  }
  analyzer.SetupResults();
  analyzer.SetSampleRate(s.sampleRate);
  analyzer.SetChannelCapture(TestChannel(), std::make_shared<ChannelCapture>(capture));
  const AnalysisEnd end = analyzer.RunAnalysis();
  // This assignment replaces the whole result, so end and assertions can only be set after it.
  result = Collect(analyzer, TestChannel());
  result.end = end;
  result.assertions = recorder.Messages();
  return result;
}

} // namespace decode_harness
