// Checks every decoded frame against the CAN and CAN FD frame rules of ISO 11898-1:2015,
// from the bits the decoder read: the records give each frame's layout, the bit markers
// say where each bit was sampled, and the recorded line gives its level there.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "AnalyzerChannelData.h"
#include "AnalyzerResults.h"
#include "AnalyzerTypes.h"

namespace canfdhost {

// One bit the decoder read, in reading order: where it sampled the line, and whether
// it took the bit for a stuff bit (dynamic, or fixed in the FD CRC field).
struct BitMarker {
  U64 sample;
  bool stuff;
};

enum class FrameCheck : U8 {
  Crc,          // CRC sequence differs from the one computed over the frame's bits
  StuffCount,   // FD: stuff count differs from the dynamic stuff bits counted, modulo 8
  StuffParity,  // FD: stuff count and its parity bit hold an odd number of recessive bits
  Stuff,        // a dynamic stuff bit equal to the bit before it
  FixedStuff,   // FD: a fixed stuff bit equal to the bit before it
  CrcDelimiter, // CRC delimiter dominant
  AckDelimiter, // ACK delimiter dominant
  Unaligned,    // the levels at the markers do not give the records' values
};

// The error a receiver would signal for a failed check.
enum class ErrorClass : U8 { Crc, Stuff, Form, Decode };

// "crc", "stuff-count", "stuff-parity", "stuff", "fixed-stuff", "crc-delimiter",
// "ack-delimiter", "unaligned".
const char* CheckName(FrameCheck check);
// Stuff count and parity belong to the CRC check of FD frames; fixed stuff bits are
// stuff bits; delimiters are fixed-form bits.
ErrorClass ClassOf(FrameCheck check);

struct CheckFailure {
  FrameCheck check;
  U64 sample; // the sample of the bit at which the check failed
};

// The verdict on one frame: the records from its identifier record to its AckField, to
// where it was cut, or to the ErrorFrame record that ended it. Levels are true when
// recessive. Values that the frame's bits never reached are left empty.
struct FrameVerdict {
  U64 firstRecord = 0; // the identifier record
  U64 lastRecord = 0;  // inclusive
  U64 startSample = 0; // SOF
  U64 endSample = 0;   // the last bit read for the frame
  U32 identifier = 0;
  bool extended = false;
  bool fd = false;
  bool remote = false;
  bool complete = false;   // read through its ACK delimiter
  bool errorFrame = false; // lastRecord is the ErrorFrame record that followed it
  std::optional<bool> brs; // FD
  std::optional<bool> esi; // FD
  U32 crcBits = 0;         // 15, 17 or 21; 0 while the byte count is unknown
  std::optional<U32> crcReceived;
  std::optional<U32> crcComputed;
  // Dynamic stuff bits read: in FD frames those from SOF to the end of the data field,
  // the ones the stuff count stands for.
  U32 dynamicStuffBits = 0;
  std::optional<U32> stuffCountReceived; // FD: the Gray code turned back into a count
  std::optional<bool> stuffParity;       // FD
  std::vector<CheckFailure> failures;    // in the order the bits were read

  bool Has(FrameCheck check) const;
  bool Has(ErrorClass error) const;
  // Complete and without a failed check.
  bool Ok() const { return complete && failures.empty(); }
};

// Checks the frames of a decode. `records` and `markers` are the decoder's, in the order
// it committed them; `recessive` is the level the decoder took for recessive. The line
// is walked once, forward.
std::vector<FrameVerdict> CheckFrames(const std::vector<Frame>& records,
                                      const std::vector<BitMarker>& markers,
                                      const ChannelCapture& line, BitState recessive);
// The same over a result store, reading its records and the markers of `channel` as it
// goes rather than copying them.
std::vector<FrameVerdict> CheckFrames(const AnalyzerResults& results, const Channel& channel,
                                      const ChannelCapture& line, BitState recessive);

// Checks the frames of a decode while it runs: shown each commit of the decode's result
// store (see AnalyzerResults::SetCommitObserver), it checks every frame as soon as what
// follows it is known, holding only the records and markers of the frames not checked
// yet. The verdicts are those CheckFrames gives over the finished store. `line` must
// outlive the stream.
class FrameCheckStream final : public AnalyzerResults::CommitObserver {
public:
  FrameCheckStream(const ChannelCapture& line, BitState recessive);
  ~FrameCheckStream() override;
  FrameCheckStream(const FrameCheckStream&) = delete;
  FrameCheckStream& operator=(const FrameCheckStream&) = delete;

  void Committing(const Frame* frames, U64 frame_count, const AnalyzerResults::MarkerEntry* markers,
                  U64 marker_count) override;
  // The verdicts of all frames, once the decode has made its last commit.
  std::vector<FrameVerdict> Finish();

private:
  struct Run;
  std::unique_ptr<Run> run;
};

// The verdict of the frame that record `record` belongs to, or null when it belongs to
// none (an ErrorFrame record of a frame that left no other record).
const FrameVerdict* VerdictOfRecord(const std::vector<FrameVerdict>& verdicts, U64 record);

struct CheckSummary {
  U64 frames = 0;   // frames checked
  U64 complete = 0; // of which read through their ACK delimiter
  U64 failed = 0;   // frames that are not Ok()
  // Frames with at least one failed check of the class.
  U64 crcErrors = 0;
  U64 stuffErrors = 0;
  U64 formErrors = 0;

  // The summary of this stretch's frames and the other's together.
  CheckSummary& operator+=(const CheckSummary& other) {
    frames += other.frames;
    complete += other.complete;
    failed += other.failed;
    crcErrors += other.crcErrors;
    stuffErrors += other.stuffErrors;
    formErrors += other.formErrors;
    return *this;
  }
};

CheckSummary Summarize(const std::vector<FrameVerdict>& verdicts);

// The table's check column: "ok", or the names of the failed checks joined by ",",
// followed by "incomplete" for a frame that was not read through its ACK delimiter.
std::string CheckText(const FrameVerdict& verdict);

// {"crc": "ok" | "mismatch" | "unchecked", "computed": N, "received": N,
//  "stuff": "ok" | "error", "form": "ok" | "error", "complete": bool, "errorFrame": bool,
//  "brs": bool, "esi": bool,
//  "stuffCount": {"received": N, "computed": N, "parity": "ok" | "error"},
//  "failures": [{"check": name, "sample": N}]}
// "crc" speaks of the CRC sequence alone; values the frame's bits never reached are left
// out.
nlohmann::json CheckJson(const FrameVerdict& verdict);
// Appends CheckJson(verdict).dump() to `out`, written directly: the JSON lines carry
// one such object per frame.
void AppendCheckJson(std::string& out, const FrameVerdict& verdict);

// "frames checked: N (complete: N), failed: N, CRC errors: N, stuff errors: N, form
// errors: N"
std::string CheckSummaryLine(const CheckSummary& summary);
nlohmann::json CheckSummaryJson(const CheckSummary& summary);

} // namespace canfdhost
