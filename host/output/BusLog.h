// The decoded bus in the formats other CAN tools read: candump log lines and pcap
// files of link type LINKTYPE_CAN_SOCKETCAN. One frame per committed packet, taken
// from the frame checker's verdicts; frames cut short, ended by an error frame or
// failing a check are left out, as a CAN controller would drop them.
#pragma once

#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "AnalyzerResults.h"
#include "AnalyzerTypes.h"
#include "FrameChecker.h"
#include "SignalOutput.h"

namespace canfdhost {

// One received frame as a SocketCAN interface would hand it over.
struct LoggedFrame {
  U64 sofSample = 0;
  U32 identifier = 0;
  bool extended = false;
  bool fd = false;
  bool remote = false;
  bool brs = false;
  bool esi = false;
  U8 length = 0; // data bytes; of a remote frame, the byte count its DLC asks for
  std::array<U8, 64> data{};
};

struct LogCounts {
  U64 written = 0;
  U64 leftOut = 0; // frames not written, ErrorFrame records of no frame among them
};

// Calls `write` for the last frame of each committed packet that is complete, passes
// every check and owns no error frame, in record order.
LogCounts ForEachLoggedFrame(const AnalyzerResults& results,
                             const std::vector<FrameVerdict>& verdicts,
                             const std::function<void(const LoggedFrame&)>& write);

// "(SECONDS.MICROSECONDS) IFACE ID#DATA", the line `candump -l` writes; the time counts
// from the capture's first sample.
std::string CandumpLine(const LoggedFrame& frame, U32 sample_rate, const std::string& iface);

// With a database, each frame it knows is followed by " :: NAME(Signal=value unit, ...)"
// on its line; cutting the line after its third field gives the plain log again.
LogCounts WriteCandumpLog(std::ostream& out, const AnalyzerResults& results,
                          const std::vector<FrameVerdict>& verdicts, U32 sample_rate,
                          const std::string& iface, const SignalOptions& signals = {});

// A pcap file with nanosecond time stamps counted from the capture's first sample.
// Throws OutputError when the file cannot be written.
LogCounts WritePcapFile(const std::string& path, const AnalyzerResults& results,
                        const std::vector<FrameVerdict>& verdicts, U32 sample_rate);

} // namespace canfdhost
