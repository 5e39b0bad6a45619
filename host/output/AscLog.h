// The decoded bus as an ASC log, the text log of Vector's CAN tools: a header with the
// date, hexadecimal numbers and absolute time stamps (seconds from the start of the
// measurement), then one line per frame or error frame inside a trigger block.
#pragma once

#include <string>
#include <vector>

#include "LogEntries.h"

namespace canfdhost {

// "Thu Dec 24 05:51:44.000 pm 2026": the wall-clock instant in local time.
std::string AscDate(long long unix_millis);

// From the "date" line to the trigger block's "Start of measurement" event.
std::string AscHeader(const LogFileInfo& info);

// One line and its newline:
//   classic:  "   0.000011 1  7B              Rx   d 8 00 01 02 03 04 05 06 07"
//   remote:   "   0.000445 1  141x            Rx   r 0"
//   CAN FD:   "   0.000010 CANFD   1 Rx          42 1 0 8  8 00 01 ... 07    72000    0 ..."
//             channel, direction, identifier, BRS, ESI, DLC (hex), data length, the data,
//             the frame's duration in ns, its bit count (0: not counted), the flags
//             (FDF 0x1000, BRS 0x2000, ESI 0x4000), the CRC sequence in hex and four
//             bit-timing words of 0;
//   error:    "   0.000397 1  ErrorFrame"
void AppendAscLine(std::string& out, const LogEntry& entry, U32 channel);

// Throws OutputError naming the file when it cannot be written.
void WriteAscFile(const std::string& path, const std::vector<LogEntry>& entries,
                  const LogFileInfo& info);

} // namespace canfdhost
