// The decoded bus as a TRC trace of version 2.1, PEAK's text log: a header with
// $FILEVERSION, $STARTTIME (days since 30 December 1899, local time) and $COLUMNS, then
// one row per frame or error frame in the columns N,O,T,B,I,d,R,L,D: message number,
// time offset in milliseconds, type, bus, identifier (4 hex digits for 11 bits, 8 for
// 29), direction, reserved, data length code, data bytes.
#pragma once

#include <string>
#include <vector>

#include "LogEntries.h"

namespace canfdhost {

// The header lines, each ended by CR LF as the format's files are.
std::string TrcHeader(const LogFileInfo& info);

// One row and its CR LF. Types: DT classic data, RR remote request (L is the DLC it
// asks for, no data), FD / FB / FE / BI CAN FD without BRS or ESI, with BRS, with ESI,
// with both; ER an error frame with identifier "-", L 5 and the bytes: error type
// (1 bit, 2 form, 4 stuff, 8 other), direction (1 received), position (the SJA1000
// segment code of the field), receive and transmit error counters (0: a listener keeps
// none).
void AppendTrcRow(std::string& out, const LogEntry& entry, U64 number, U32 bus);

// Throws OutputError naming the file when it cannot be written.
void WriteTrcFile(const std::string& path, const std::vector<LogEntry>& entries,
                  const LogFileInfo& info);

} // namespace canfdhost
