// The decoded bus in the formats the SocketCAN tools read: candump log lines and pcap
// files of link type LINKTYPE_CAN_SOCKETCAN, written from the shared list of logged
// frames (LogEntries.h); error frames as SocketCAN error frames.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "LogEntries.h"
#include "SignalOutput.h"

namespace canfdhost {

// "(SECONDS.MICROSECONDS) IFACE ID#DATA", the line `candump -l` writes; an error frame
// as "IFACE 20000088#0000TTLL00000000", the error flag with the classes protocol
// violation and bus error, TT the violation's type and LL its location.
std::string CandumpLine(const LogEntry& entry, const std::string& iface);

// With a database, each frame it knows is followed by " :: NAME(Signal=value unit, ...)"
// on its line; cutting the line after its third field gives the plain log again.
void WriteCandumpLog(std::ostream& out, const std::vector<LogEntry>& entries,
                     const std::string& iface, const SignalOptions& signals = {});

// A pcap file with nanosecond time stamps counted from the capture's first sample.
// Throws OutputError when the file cannot be written.
void WritePcapFile(const std::string& path, const std::vector<LogEntry>& entries);

} // namespace canfdhost
