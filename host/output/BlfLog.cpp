#include "BlfLog.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <zlib.h>

#include "HostError.h"
#include "LogText.h"
#include "UsableCpus.h"
#include "WorkerPool.h"

namespace canfdhost {

namespace {

constexpr U32 kFileHeaderSize = 144;
constexpr U16 kObjectHeaderSize = 32; // the base header and the version 1 header
constexpr U16 kBaseHeaderSize = 16;
constexpr U32 kContainerHeaderSize = 16;
constexpr std::size_t kContainerCapacity = std::size_t{128} * 1024;

constexpr U32 kLogContainer = 10;
constexpr U32 kCanErrorExt = 73;
constexpr U32 kCanMessage2 = 86;
constexpr U32 kCanFdMessage64 = 101;

constexpr U16 kZlibDeflate = 2;
constexpr U32 kTimeOneNanosecond = 2;

constexpr U32 kExtendedId = 0x80000000u;
constexpr U8 kRemoteFlag = 0x80; // CAN_MESSAGE2
constexpr U32 kFdEdl = 0x1000;   // CAN_FD_MESSAGE_64
constexpr U32 kFdBrs = 0x2000;
constexpr U32 kFdEsi = 0x4000;
constexpr U32 kErrorSjaEcc = 0x01; // CAN_ERROR_EXT: which members hold values
constexpr U32 kErrorCanCore = 0x02;
constexpr U32 kErrorFrameLength = 0x08;
constexpr U16 kErrorNotAck = 0x2000; // the error is not a missing acknowledgement

constexpr U64 kNanosPerMilli = 1000000;

void Put8(std::string& out, U64 value) {
  out += static_cast<char>(value & 0xFF);
}
void Put16(std::string& out, U64 value) {
  Put8(out, value);
  Put8(out, value >> 8);
}
void Put32(std::string& out, U64 value) {
  Put16(out, value);
  Put16(out, value >> 16);
}
void Put64(std::string& out, U64 value) {
  Put32(out, value);
  Put32(out, value >> 32);
}

U32 Saturate32(U64 value) {
  return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<U32>(value);
}

void PutObjectHeader(std::string& out, U32 type, U32 size, U64 nanos) {
  out += "LOBJ";
  Put16(out, kObjectHeaderSize);
  Put16(out, 1);
  Put32(out, size);
  Put32(out, type);
  Put32(out, kTimeOneNanosecond);
  Put16(out, 0); // client index
  Put16(out, 0); // object version
  Put64(out, nanos);
}

// SYSTEMTIME in local time: year, month, day of week (Sunday 0), day, hour, minute,
// second, millisecond.
void PutSystemTime(std::string& out, long long unix_millis) {
  const std::time_t seconds = static_cast<std::time_t>(unix_millis / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  Put16(out, static_cast<U64>(local.tm_year + 1900));
  Put16(out, static_cast<U64>(local.tm_mon + 1));
  Put16(out, static_cast<U64>(local.tm_wday));
  Put16(out, static_cast<U64>(local.tm_mday));
  Put16(out, static_cast<U64>(local.tm_hour));
  Put16(out, static_cast<U64>(local.tm_min));
  Put16(out, static_cast<U64>(local.tm_sec));
  Put16(out, static_cast<U64>(unix_millis % 1000));
}

// The error code of Vector's CAN core (0 bit, 1 form, 2 stuff, 3 other, 4 CRC) and of
// the SJA1000 (0 bit, 1 form, 2 stuff, 3 other), from the entry's SocketCAN type.
U8 CoreErrorCode(const LogEntry& entry) {
  if (entry.errorType == canerr::kTypeForm) {
    return 1;
  }
  if (entry.errorType == canerr::kTypeStuff) {
    return 2;
  }
  return entry.errorLocation == canerr::kLocationCrcSequence ? 4 : 3;
}

// CAN_ERROR_EXT: the error's codes as the SJA1000 and the CAN core give them, the DLC
// of the frame it broke off and the data bytes read before the flag.
void AppendErrorObject(std::string& out, const LogEntry& entry, U32 channel, U32 id) {
  const LoggedFrame& frame = entry.frame;
  PutObjectHeader(out, kCanErrorExt, kObjectHeaderSize + 32, entry.nanos);
  const U8 code = CoreErrorCode(entry);
  const U8 sja_code = code > 3 ? 3 : code;
  const U8 segment = entry.errorLocation & 0x1F;
  Put16(out, channel);
  Put16(out, 0); // length in bits: not counted
  Put32(out, kErrorSjaEcc | kErrorCanCore | kErrorFrameLength);
  Put8(out, static_cast<U64>(sja_code) << 6 | 0x20 | segment); // 0x20: while receiving
  Put8(out, 0);                                                // bit position: unknown
  Put8(out, entry.brokenDlc.value_or(0));
  Put8(out, 0);
  Put32(out, Saturate32(entry.durationNanos));
  Put32(out, entry.frameKnown ? id : 0);
  Put16(out, static_cast<U64>(code) << 6 | 0x20 | segment | kErrorNotAck);
  Put16(out, 0);
  for (std::size_t i = 0; i < 8; ++i) {
    Put8(out, i < frame.length ? frame.data[i] : 0);
  }
}

// CAN_MESSAGE2: a classic frame, its eight data bytes zero-padded.
void AppendClassicObject(std::string& out, const LogEntry& entry, U32 channel, U32 id) {
  const LoggedFrame& frame = entry.frame;
  PutObjectHeader(out, kCanMessage2, kObjectHeaderSize + 24, entry.nanos);
  Put16(out, channel);
  Put8(out, frame.remote ? kRemoteFlag : 0);
  Put8(out, entry.DataLengthCode());
  Put32(out, id);
  for (std::size_t i = 0; i < 8; ++i) {
    Put8(out, !frame.remote && i < frame.length ? frame.data[i] : 0);
  }
  Put32(out, Saturate32(entry.durationNanos));
  Put8(out, 0);  // bit count: not counted
  Put8(out, 0);  // reserved
  Put16(out, 0); // reserved
}

// CAN_FD_MESSAGE_64: an FD frame, its data padded to whole 32-bit words.
void AppendFdObject(std::string& out, const LogEntry& entry, U32 channel, U32 id) {
  const LoggedFrame& frame = entry.frame;
  const std::size_t data_area = (std::size_t{frame.length} + 3) / 4 * 4;
  PutObjectHeader(out, kCanFdMessage64, Saturate32(kObjectHeaderSize + 40 + data_area),
                  entry.nanos);
  Put8(out, channel);
  Put8(out, entry.DataLengthCode());
  Put8(out, frame.length); // valid data bytes
  Put8(out, 0);            // transmit count
  Put32(out, id);
  Put32(out, Saturate32(entry.durationNanos));
  Put32(out, kFdEdl | (frame.brs ? kFdBrs : 0) | (frame.esi ? kFdEsi : 0));
  Put32(out, 0); // bit timing of the arbitration phase: unknown
  Put32(out, 0); // and of the data phase
  Put32(out, 0); // time offset of BRS: not measured
  Put32(out, 0); // time offset of the CRC delimiter
  Put16(out, 0); // bit count: not counted
  Put8(out, 0);  // received
  Put8(out, 0);  // no extended data
  Put32(out, entry.crc.value_or(0));
  for (std::size_t i = 0; i < data_area; ++i) {
    Put8(out, i < frame.length ? frame.data[i] : 0);
  }
}

void AppendObject(std::string& out, const LogEntry& entry, U32 channel) {
  const LoggedFrame& frame = entry.frame;
  const U32 id = frame.identifier | (frame.extended ? kExtendedId : 0);
  if (entry.errorFrame) {
    AppendErrorObject(out, entry, channel, id);
  } else if (!frame.fd) {
    AppendClassicObject(out, entry, channel, id);
  } else {
    AppendFdObject(out, entry, channel, id);
  }
}

// Deflates each container's objects, on several threads when there are several
// containers; false when zlib fails on one.
bool Deflate(const std::vector<std::string>& raw, std::vector<std::string>& packed,
             unsigned threads) {
  packed.resize(raw.size());
  std::atomic<bool> failed{false};
  // The pool carries a worker's exception (no memory for a container) back here and
  // copes with threads that cannot be started.
  WorkerPool(threads).ForEach(raw.size(), [&](std::size_t k) {
    uLongf size = compressBound(static_cast<uLong>(raw[k].size()));
    packed[k].resize(size);
    if (compress2(reinterpret_cast<Bytef*>(packed[k].data()), &size,
                  reinterpret_cast<const Bytef*>(raw[k].data()), static_cast<uLong>(raw[k].size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK) {
      failed = true;
    }
    packed[k].resize(size);
  });
  return !failed;
}

class BlfFile {
public:
  BlfFile(const std::string& path_, const LogFileInfo& info_)
      : path(path_), info(info_), file(path_, "BLF file") {
    file.Buffer().append(kFileHeaderSize, '\0');
    uncompressed = kFileHeaderSize;
    threads = info.threads > 0 ? info.threads : UsableCpus();
    batchSize = 4 * std::size_t{threads};
    raw.emplace_back();
    raw.back().reserve(kContainerCapacity);
  }

  void Add(const LogEntry& entry) {
    object.clear();
    AppendObject(object, entry, info.channel);
    if (raw.back().size() + object.size() > kContainerCapacity) {
      if (raw.size() == batchSize) {
        WriteContainers();
      }
      raw.emplace_back();
      raw.back().reserve(kContainerCapacity);
    }
    raw.back() += object;
    ++objects;
    lastNanos = entry.nanos;
  }

  void Finish() {
    WriteContainers();
    const U64 size = file.Written();
    std::string header = "LOGG";
    Put32(header, kFileHeaderSize);
    Put8(header, 0); // application: none of the registered ones
    Put8(header, 0);
    Put8(header, 0);
    Put8(header, 0);
    // The version of the logging library, as python-can's writer gives it.
    Put8(header, 2);
    Put8(header, 6);
    Put8(header, 8);
    Put8(header, 1);
    Put64(header, size);
    Put64(header, uncompressed);
    Put32(header, Saturate32(objects));
    Put32(header, 0); // objects read
    PutSystemTime(header, info.startUnixMillis);
    PutSystemTime(header,
                  info.startUnixMillis + static_cast<long long>(lastNanos / kNanosPerMilli));
    header.resize(kFileHeaderSize, '\0');
    file.Overwrite(0, header);
    file.Close();
  }

private:
  // Deflates the containers gathered so far and writes them in order.
  void WriteContainers() {
    if (!raw.empty() && raw.back().empty()) {
      raw.pop_back();
    }
    if (!Deflate(raw, packed, threads)) {
      throw OutputError(Located(path, "cannot write the BLF file: zlib could not deflate"));
    }
    for (std::size_t k = 0; k < raw.size(); ++k) {
      const U32 size = static_cast<U32>(kBaseHeaderSize + kContainerHeaderSize + packed[k].size());
      std::string& out = file.Buffer();
      out += "LOBJ";
      Put16(out, kBaseHeaderSize);
      Put16(out, 1);
      Put32(out, size);
      Put32(out, kLogContainer);
      Put16(out, kZlibDeflate);
      Put16(out, 0);
      Put32(out, 0);
      Put32(out, raw[k].size());
      Put32(out, 0);
      out += packed[k];
      // Readers skip size % 4 bytes after an object outside a container.
      out.append(size % 4, '\0');
      file.FlushIfFull();
      uncompressed += kBaseHeaderSize + kContainerHeaderSize + raw[k].size();
    }
    raw.clear();
  }

  std::string path;
  LogFileInfo info;
  logtext::LogFile file;
  unsigned threads = 1;
  std::size_t batchSize = 1;
  std::vector<std::string> raw; // the objects of the containers not yet written
  std::vector<std::string> packed;
  std::string object;
  U64 uncompressed = 0;
  U64 objects = 0;
  U64 lastNanos = 0;
};

} // namespace

void WriteBlfFile(const std::string& path, const std::vector<LogEntry>& entries,
                  const LogFileInfo& info) {
  BlfFile blf(path, info);
  for (const LogEntry& entry : entries) {
    blf.Add(entry);
  }
  blf.Finish();
}

} // namespace canfdhost
