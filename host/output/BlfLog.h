// The decoded bus as a BLF file, the binary log of Vector's CAN tools: a 144-byte file
// header with the statistics (file size, uncompressed size, object count, start and end
// of the measurement in local time), then log containers of at most 128 KiB each,
// deflated with zlib, holding one object per frame or error frame with a time stamp in
// nanoseconds from the start:
//   CAN_MESSAGE2 (86) for classic frames (the remote flag 0x80 for remote frames),
//   CAN_FD_MESSAGE_64 (101) for CAN FD frames, flags EDL 0x1000, BRS 0x2000, ESI 0x4000,
//   CAN_ERROR_EXT (73) for error frames, with the error code capture of an SJA1000 and of
//   Vector's CAN core: type, direction (received) and segment of the error.
// Objects are never split between containers, and every object's size is a multiple
// of four, so no padding follows one.
#pragma once

#include <string>
#include <vector>

#include "LogEntries.h"

namespace canfdhost {

// Throws OutputError naming the file when it cannot be written.
void WriteBlfFile(const std::string& path, const std::vector<LogEntry>& entries,
                  const LogFileInfo& info);

} // namespace canfdhost
