// What `canfd detect` tells about a line: the detection, the settings it leads to, a
// decode with those settings to confirm them, and the report as text or JSON.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "AnalyzerChannelData.h"
#include "AnalyzerTypes.h"
#include "BitRateDetector.h"
#include "DecodeDriver.h"
#include "PluginLoader.h"

namespace canfdhost {

// The analyzer's settings for a detected line: each rate the nearest standard one when
// the measurement lies within a few percent of it, else the measured rate rounded.
struct DetectedSettings {
  U32 headerRate = 0;
  U32 dataRate = 0;
  bool inverted = false;
};
DetectedSettings SettingsFor(const BitRateDetection& detection);

// The frames the plug-in decodes with the detected settings and how many pass their
// checks. `problem` says why there was no decode (the plug-in refused the settings).
struct Confirmation {
  bool decoded = false;
  U64 frames = 0;
  U64 complete = 0;
  U64 passed = 0;
  std::string settingsString;
  std::string problem;
};
Confirmation ConfirmByDecode(const Plugin& plugin, const ChannelCapture& line, U32 sample_rate,
                             U64 trigger_sample, const Channel& channel,
                             const DetectedSettings& settings, unsigned threads,
                             HostReports& reports);

struct DetectReport {
  std::string file;
  std::string signal;
  bool signalNamed = false; // the file has several decodable signals
  BitRateDetection detection;
  DetectedSettings settings;
  Confirmation confirmation;
};

// "canfd decode FILE --channel NAME --header-rate N --data-rate N --not-inverted"
std::string DecodeCommandLine(const DetectReport& report);
std::string DetectText(const DetectReport& report);
nlohmann::json DetectJson(const DetectReport& report);

} // namespace canfdhost
