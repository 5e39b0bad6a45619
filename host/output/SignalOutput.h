// The signals of decoded frames in the outputs, from the CAN databases given: lines
// under the frame in the table, "message" and "signals" in the JSON line of the frame's
// last record, " :: NAME(Signal=value unit, ...)" after a candump line. Only frames that
// pass their checks show signals; the others say why not.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "AnalyzerTypes.h"
#include "FrameChecker.h"
#include "SignalDatabase.h"
#include "SignalDecoder.h"

namespace canfdhost {

struct SignalOptions {
  const dbc::SignalDatabase* database = nullptr;
  bool valueTables = true; // false: numbers only
};

// Decodes the signals of one frame at a time, reusing its buffers.
class FrameSignals {
public:
  explicit FrameSignals(const SignalOptions& signal_options) : options(signal_options) {}

  // The message of the frame, or null when no database defines its identifier (or it
  // is a remote frame, which carries no signals).
  const dbc::Message* MessageOf(const FrameVerdict& verdict) const;

  // Table: "  Message.Signal = value unit" per signal, or "  Message: no signals (crc)"
  // for a frame that fails its checks; lines joined by '\n', none after the last.
  void AppendTable(std::string& text, const dbc::Message& message, const FrameVerdict& verdict,
                   const U8* data, std::size_t length);
  // JSON lines: ,"message":"NAME","signals":{"Name":{"raw":N,"value":X,"unit":"...",
  // "text":"..."},...}, a signal beyond the frame's data null, the text only where the
  // value table has one; for a frame that fails: "signals":null,"noSignals":"crc".
  void AppendJson(std::string& text, const dbc::Message& message, const FrameVerdict& verdict,
                  const U8* data, std::size_t length);
  // candump: " :: NAME(Signal=value unit, ...)" for a frame that passed its checks.
  void AppendCandump(std::string& text, const dbc::Message& message, const U8* data,
                     std::size_t length);

private:
  void Decode(const dbc::Message& message, const U8* data, std::size_t length);
  // "87.5 km/h", "SNA (255)", "not in frame".
  void AppendValue(std::string& text, const dbc::SignalValue& value) const;

  const SignalOptions& options;
  dbc::SignalDecoder decoder;
  std::vector<dbc::SignalValue> values;
};

// Frames whose identifier no database defines, of those checked.
U64 CountUnknownIdentifiers(const dbc::SignalDatabase& database,
                            const std::vector<FrameVerdict>& verdicts);

} // namespace canfdhost
