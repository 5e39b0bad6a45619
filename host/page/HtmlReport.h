// Writes a finished decode as one self-contained web page: the recorded line over a
// time axis, a bubble with the plug-in's labels over every record, the bit markers,
// and the record table with its filter. Script, styles and data are inline, so the
// page opens from a file without network access.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "AnalyzerChannelData.h"
#include "AnalyzerResults.h"
#include "AnalyzerTypes.h"

namespace canfdhost {

struct HtmlReportInfo {
  std::string title;   // the page's heading, e.g. the capture's file name
  std::string details; // one line under the heading: signal, rates, inversion
  U32 sampleRate = 0;
  U64 triggerSample = 0; // time 0 of the axis and of the table
  DisplayBase base = Hexadecimal;
  std::function<void(U64 done, U64 total)> progress; // records rendered so far
  // The bus statistics as one JSON object (StatsJson), shown beside the record table;
  // empty for none.
  std::string statsJson;
  // What the record table's filter starts with, in the command line's forms: identifier
  // terms apart by blanks, those to leave out after a '!', and the times of the window.
  std::string filterIds;
  std::string filterFrom;
  std::string filterTo;
};

// Renders every record through the plug-in (BuildBubbleText on `channel`,
// BuildFrameTabularText) in info.base and streams the page to `out`; each distinct
// text, and each distinct set of a record's texts, is stored once. `line` is the line
// that was decoded. Throws OutputError when `out` fails.
void WriteHtmlReport(std::ostream& out, AnalyzerResults& results, const Channel& channel,
                     const ChannelCapture& line, const HtmlReportInfo& info);

// The same into a file, replaced if it exists. Throws OutputError naming the file when
// it cannot be written.
void WriteHtmlReportFile(const std::string& path, AnalyzerResults& results, const Channel& channel,
                         const ChannelCapture& line, const HtmlReportInfo& info);

} // namespace canfdhost
