#include "LogEntries.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "RecordKinds.h"

namespace canfdhost {

namespace {

using record::kAckField;
using record::kControlField;
using record::kCrcField;
using record::kDataByteField;
using record::kErrorFrame;

constexpr U8 kClassicMaxLength = record::kMaxClassicLength;
constexpr U64 kNanosPerSecond = 1000000000;

U64 Nanos(U64 sample, U32 rate) {
  return sample / rate * kNanosPerSecond + sample % rate * kNanosPerSecond / rate;
}

// The frame's fields as the records give them: identifier, flags, the data bytes read
// and, of a remote frame, the byte count its DLC asks for. `last` is the last record to
// read (the one before an error frame's record).
LoggedFrame FrameOf(const AnalyzerResults& results, const FrameVerdict& verdict, U64 last,
                    U8* last_kind, std::optional<U64>* requested_bytes) {
  LoggedFrame frame;
  frame.sofSample = verdict.startSample;
  frame.identifier = verdict.identifier;
  frame.extended = verdict.extended;
  frame.fd = verdict.fd;
  frame.remote = verdict.remote;
  frame.brs = verdict.brs.value_or(false);
  frame.esi = verdict.esi.value_or(false);
  std::optional<U64> requested;
  std::size_t bytes = 0;
  U8 kind = results.GetFrame(verdict.firstRecord).type;
  for (U64 r = verdict.firstRecord + 1; r <= last; ++r) {
    const Frame record = results.GetFrame(r);
    kind = record.type;
    if (record.type == kControlField) {
      requested = record.word1;
    } else if (record.type == kDataByteField && bytes < frame.data.size()) {
      frame.data[bytes++] = static_cast<U8>(record.word1);
    }
  }
  frame.length = frame.remote
                     ? static_cast<U8>(std::min<U64>(requested.value_or(0), kClassicMaxLength))
                     : static_cast<U8>(bytes);
  *last_kind = kind;
  *requested_bytes = requested;
  return frame;
}

// What a receiving controller reports for the error flag that broke off a frame: the
// frame's first failed check where one failed before the flag; otherwise the six equal
// bits of the flag itself, a stuff error in the stuffed fields and a form error after
// them, at the field the frame had reached.
void ClassifyError(LogEntry& entry, const FrameVerdict* verdict, U8 last_kind,
                   std::optional<U64> requested) {
  using namespace canerr;
  entry.errorType = kTypeUnspecified;
  entry.errorLocation = kLocationUnspecified;
  if (verdict == nullptr) {
    // No identifier was read: somewhere in the arbitration field.
    entry.errorType = kTypeStuff;
    return;
  }
  if (!verdict->failures.empty()) {
    const FrameCheck check = verdict->failures.front().check;
    switch (ClassOf(check)) {
    case ErrorClass::Crc:
      entry.errorLocation = kLocationCrcSequence;
      return;
    case ErrorClass::Form:
      entry.errorType = kTypeForm;
      entry.errorLocation =
          check == FrameCheck::CrcDelimiter ? kLocationCrcDelimiter : kLocationAckDelimiter;
      return;
    case ErrorClass::Stuff:
      entry.errorType = kTypeStuff;
      break;
    case ErrorClass::Decode:
      break;
    }
  } else {
    entry.errorType = kTypeStuff;
  }
  if (record::IsIdentifier(last_kind)) {
    entry.errorLocation = kLocationDlc;
  } else if (last_kind == kControlField || last_kind == kDataByteField) {
    const U64 expected = entry.frame.remote ? 0 : requested.value_or(0);
    entry.errorLocation = entry.frame.length < expected ? kLocationData : kLocationCrcSequence;
  } else if (last_kind == kCrcField) {
    entry.errorType = verdict->failures.empty() ? kTypeForm : entry.errorType;
    entry.errorLocation = kLocationAckDelimiter;
  } else if (last_kind == kAckField) {
    entry.errorType = verdict->failures.empty() ? kTypeForm : entry.errorType;
    entry.errorLocation = kLocationEndOfFrame;
  }
}

// Goes through one decode's verdicts in record order, logging the received frames and
// the error frames, and walking the committed packets alongside.
class LogGatherer {
public:
  LogGatherer(LogEntries& log_, const AnalyzerResults& results_, U32 sample_rate, bool error_frames,
              const FrameSelection* selection_)
      : log(log_), results(results_), sampleRate(sample_rate), errorFrames(error_frames),
        selection(selection_), packets(results_.GetNumPackets()) {
    LoadPacket();
  }

  // Frame `k` of the verdicts, after the error frames of no frame before it.
  void AddFrame(const std::vector<FrameVerdict>& verdicts, std::size_t k) {
    const FrameVerdict& verdict = verdicts[k];
    LoneErrorFrames(verdict.firstRecord);
    uncovered = std::max(uncovered, verdict.lastRecord + 1);
    const bool received = LastInPacket(verdicts, k);
    if (selection != nullptr && !selection->Keeps(verdict)) {
      return; // filtered out, with its error frame: neither logged nor counted
    }
    if (received && verdict.Ok() && !verdict.errorFrame) {
      AddReceived(verdict);
      return;
    }
    ++log.leftOut;
    if (verdict.errorFrame && errorFrames) {
      U8 last_kind = 0;
      std::optional<U64> requested;
      const LoggedFrame broken =
          FrameOf(results, verdict, verdict.lastRecord - 1, &last_kind, &requested);
      AddErrorFrame(verdict.lastRecord, &verdict, broken, last_kind, requested);
    }
  }

  // The error frames of no frame from the first record not yet looked at up to `end`.
  void LoneErrorFrames(U64 end) {
    for (; uncovered < end; ++uncovered) {
      const Frame record = results.GetFrame(uncovered);
      if (record.type != kErrorFrame ||
          (selection != nullptr && !selection->KeepsUnidentified(record.startSample))) {
        continue;
      }
      if (errorFrames) {
        AddErrorFrame(uncovered, nullptr, LoggedFrame{}, kErrorFrame, std::nullopt);
      } else {
        ++log.leftOut;
      }
    }
  }

private:
  void LoadPacket() {
    if (packet < packets) {
      results.GetFramesContainedInPacket(packet, &packetFirst, &packetLast);
    }
  }

  // Whether frame `k` is the last frame of a committed packet, the one it was committed
  // for: a packet may begin with the records of frames cut short before that one.
  bool LastInPacket(const std::vector<FrameVerdict>& verdicts, std::size_t k) {
    const FrameVerdict& verdict = verdicts[k];
    while (packet < packets && packetLast < verdict.firstRecord) {
      ++packet;
      LoadPacket();
    }
    const bool in_packet = packet < packets && packetFirst <= verdict.firstRecord;
    return in_packet && (k + 1 == verdicts.size() || verdicts[k + 1].firstRecord > packetLast);
  }

  void AddReceived(const FrameVerdict& verdict) {
    LogEntry entry;
    U8 last_kind = 0;
    std::optional<U64> requested;
    entry.frame = FrameOf(results, verdict, verdict.lastRecord, &last_kind, &requested);
    entry.nanos = Nanos(verdict.startSample, sampleRate);
    entry.durationNanos = Nanos(verdict.endSample, sampleRate) - entry.nanos;
    entry.crc = verdict.crcReceived;
    log.entries.push_back(entry);
    ++log.frames;
  }

  // The error frame of record `record`, and the frame it broke off when one was read.
  void AddErrorFrame(U64 record, const FrameVerdict* verdict, const LoggedFrame& frame,
                     U8 last_kind, std::optional<U64> requested) {
    const Frame flag = results.GetFrame(record);
    LogEntry entry;
    entry.errorFrame = true;
    entry.nanos = Nanos(flag.startSample, sampleRate);
    entry.durationNanos =
        Nanos(std::max(flag.endSample, flag.startSample), sampleRate) - entry.nanos;
    entry.frame = frame;
    entry.frameKnown = verdict != nullptr;
    if (requested) {
      entry.brokenDlc = LengthToDlc(static_cast<std::size_t>(*requested));
    }
    ClassifyError(entry, verdict, last_kind, requested);
    log.entries.push_back(entry);
    ++log.errorFrames;
  }

  LogEntries& log;
  const AnalyzerResults& results;
  U32 sampleRate;
  bool errorFrames;
  const FrameSelection* selection;
  U64 uncovered = 0; // the first record not yet looked at
  U64 packets;
  U64 packet = 0;
  U64 packetFirst = 1;
  U64 packetLast = 0;
};

} // namespace

U8 LogEntry::DataLengthCode() const {
  return LengthToDlc(frame.length);
}

U8 LengthToDlc(std::size_t length) {
  U8 dlc = 0;
  while (dlc < 15 && record::DataLength(dlc, true) < length) {
    ++dlc;
  }
  return dlc;
}

void AppendLogEntries(LogEntries& log, const AnalyzerResults& results,
                      const std::vector<FrameVerdict>& verdicts, U32 sample_rate, bool error_frames,
                      const FrameSelection* selection) {
  LogGatherer gatherer(log, results, sample_rate, error_frames, selection);
  for (std::size_t k = 0; k < verdicts.size(); ++k) {
    gatherer.AddFrame(verdicts, k);
  }
  gatherer.LoneErrorFrames(results.GetNumFrames());
}

std::array<U8, 8> SocketCanErrorData(const LogEntry& entry) {
  std::array<U8, 8> data{};
  data[2] = entry.errorType;
  data[3] = entry.errorLocation;
  return data;
}

long long LogStartUnixMillis() {
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
    char* end = nullptr;
    const long long seconds = std::strtoll(epoch, &end, 10);
    if (end != nullptr && *end == '\0' && seconds >= 0) {
      return seconds * 1000;
    }
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

} // namespace canfdhost
