// What every log file holds, gathered once from a decode and handed to each writer, so
// that the candump log, the pcap file and the ASC, BLF and TRC logs carry the same
// frames and error frames, in the same order, at the same instants.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "AnalyzerResults.h"
#include "AnalyzerTypes.h"
#include "FrameChecker.h"
#include "FrameFilter.h"

namespace canfdhost {

// SocketCAN's protocol-violation types (byte 2 of an error frame, linux/can/error.h) and
// locations (byte 3). The locations are the segment codes of the SJA1000 error code
// capture register, which the BLF and TRC error records carry as well.
namespace canerr {
constexpr U8 kTypeUnspecified = 0x00;
constexpr U8 kTypeForm = 0x02;
constexpr U8 kTypeStuff = 0x04;

constexpr U8 kLocationUnspecified = 0x00;
constexpr U8 kLocationCrcSequence = 0x08;
constexpr U8 kLocationData = 0x0A;
constexpr U8 kLocationDlc = 0x0B;
constexpr U8 kLocationCrcDelimiter = 0x18;
constexpr U8 kLocationEndOfFrame = 0x1A;
constexpr U8 kLocationAckDelimiter = 0x1B;
} // namespace canerr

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

struct LogEntry {
  // From the capture's first sample to the frame's SOF bit, or to the first bit of the
  // error flag; every writer cuts this one value to its own resolution.
  U64 nanos = 0;
  // From there to the last bit read of the frame, or to the end of the error flag.
  U64 durationNanos = 0;
  bool errorFrame = false;
  // A frame as received. Of an error frame, the frame it broke off when the decoder read
  // that frame's identifier (`frameKnown`); its data are the bytes read before the flag.
  LoggedFrame frame;
  bool frameKnown = false;
  std::optional<U32> crc;      // a frame's CRC sequence as received
  U8 errorType = 0;            // an error frame's canerr::kType*
  U8 errorLocation = 0;        // and canerr::kLocation*
  std::optional<U8> brokenDlc; // an error frame's broken frame's DLC, once read
  U8 DataLengthCode() const;   // the DLC that stands for frame.length
};

struct LogEntries {
  std::vector<LogEntry> entries;
  U64 frames = 0;      // entries that are frames
  U64 errorFrames = 0; // entries that are error frames
  // Frames not in the log: cut short, ended by an error frame or failing a check; and
  // error frames of no frame when error frames are not logged.
  U64 leftOut = 0;
};

// The data length code of a byte count: the count itself up to 8, then the FD codes
// 9 to 15 for 12, 16, 20, 24, 32, 48 and 64 bytes (a count between two of them takes the
// next larger code).
U8 LengthToDlc(std::size_t length);

// Appends the received frames of one decode (the whole line, or one of its pieces in
// line order): the last frame of each committed packet that is complete, passes every
// check and owns no error frame, in record order; with `error_frames`, also each error
// frame, at the first bit of its flag. Frames a selection leaves out, and their error
// frames, are neither logged nor counted.
void AppendLogEntries(LogEntries& log, const AnalyzerResults& results,
                      const std::vector<FrameVerdict>& verdicts, U32 sample_rate, bool error_frames,
                      const FrameSelection* selection = nullptr);

// An error frame as SocketCAN hands it over: the identifier word with the error flag and
// the classes "protocol violation" and "bus error", and eight bytes of which byte 2 is
// the violation's type and byte 3 its location.
constexpr U32 kSocketCanErrorId = 0x20000000u | 0x00000008u | 0x00000080u;
std::array<U8, 8> SocketCanErrorData(const LogEntry& entry);

// Where the decode's time 0 lies on the wall clock, and the channel number the Vector
// and PEAK logs give the bus.
struct LogFileInfo {
  long long startUnixMillis = 0;
  U32 channel = 1;
  // Threads that may deflate the BLF file's containers at once; 0: one per processor
  // the process may use.
  unsigned threads = 0;
};

// The wall-clock start of the logs: SOURCE_DATE_EPOCH (seconds) when it is set, so that
// the same capture gives the same files, else the time of the decode.
long long LogStartUnixMillis();

} // namespace canfdhost
