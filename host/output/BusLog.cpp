#include "BusLog.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <pcap/can_socketcan.h>
#include <pcap/pcap.h>

#include "HostError.h"
#include "RecordKinds.h"

namespace canfdhost {

namespace {

using record::kControlField;
using record::kDataByteField;
using record::kErrorFrame;

constexpr U8 kClassicMaxLength = record::kMaxClassicLength;
constexpr std::size_t kFdMaxLength = record::kMaxFdLength;

// The identifier word of SocketCAN: 29 or 11 identifier bits and the frame's flags above.
constexpr U32 kEffFlag = 0x80000000u; // 29-bit identifier
constexpr U32 kRtrFlag = 0x40000000u; // remote frame

// struct can_frame: can_id, len, pad, res, len8_dlc, data[8].
constexpr std::size_t kCanFrameSize = 8 + kClassicMaxLength;
// struct canfd_frame: can_id, len, flags, res0, res1, data[64].
constexpr std::size_t kCanFdFrameSize = 8 + kFdMaxLength;

constexpr U64 kMicrosPerSecond = 1000000;
constexpr U64 kNanosPerSecond = 1000000000;

// Reads a verdict's records for what a receiver gets: the data bytes and, of a remote
// frame, the byte count its DLC asks for.
LoggedFrame FrameOf(const AnalyzerResults& results, const FrameVerdict& verdict) {
  LoggedFrame frame;
  frame.sofSample = verdict.startSample;
  frame.identifier = verdict.identifier;
  frame.extended = verdict.extended;
  frame.fd = verdict.fd;
  frame.remote = verdict.remote;
  frame.brs = verdict.brs.value_or(false);
  frame.esi = verdict.esi.value_or(false);
  U64 requested = 0;
  std::size_t bytes = 0;
  for (U64 r = verdict.firstRecord + 1; r <= verdict.lastRecord; ++r) {
    const Frame record = results.GetFrame(r);
    if (record.type == kControlField) {
      requested = record.word1;
    } else if (record.type == kDataByteField && bytes < frame.data.size()) {
      frame.data[bytes++] = static_cast<U8>(record.word1);
    }
  }
  frame.length = frame.remote ? static_cast<U8>(std::min<U64>(requested, kClassicMaxLength))
                              : static_cast<U8>(bytes);
  return frame;
}

void AppendHex(std::string& out, U64 value, int digits) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += kHex[(value >> shift) & 0x0F];
  }
}

struct PcapCloser {
  void operator()(pcap_t* p) const { pcap_close(p); }
  void operator()(pcap_dumper_t* d) const { pcap_dump_close(d); }
};

} // namespace

LogCounts ForEachLoggedFrame(const AnalyzerResults& results,
                             const std::vector<FrameVerdict>& verdicts,
                             const std::function<void(const LoggedFrame&)>& write) {
  LogCounts counts;
  U64 uncovered = 0; // the first record not yet looked at
  auto count_lone_error_frames = [&](U64 end) {
    for (; uncovered < end; ++uncovered) {
      counts.leftOut += results.GetFrame(uncovered).type == kErrorFrame ? 1 : 0;
    }
  };

  const U64 packets = results.GetNumPackets();
  U64 packet = 0;
  U64 packet_first = 1;
  U64 packet_last = 0;
  auto load = [&]() {
    if (packet < packets) {
      results.GetFramesContainedInPacket(packet, &packet_first, &packet_last);
    }
  };
  load();
  for (std::size_t k = 0; k < verdicts.size(); ++k) {
    const FrameVerdict& verdict = verdicts[k];
    count_lone_error_frames(verdict.firstRecord);
    uncovered = std::max(uncovered, verdict.lastRecord + 1);
    while (packet < packets && packet_last < verdict.firstRecord) {
      ++packet;
      load();
    }
    // A packet may begin with the records of frames cut short before the one it was
    // committed for; only its last frame is the received one.
    const bool in_packet = packet < packets && packet_first <= verdict.firstRecord;
    const bool last_in_packet =
        in_packet && (k + 1 == verdicts.size() || verdicts[k + 1].firstRecord > packet_last);
    if (last_in_packet && verdict.Ok() && !verdict.errorFrame) {
      write(FrameOf(results, verdict));
      ++counts.written;
    } else {
      ++counts.leftOut;
    }
  }
  count_lone_error_frames(results.GetNumFrames());
  return counts;
}

std::string CandumpLine(const LoggedFrame& frame, U32 sample_rate, const std::string& iface) {
  char time[48];
  std::snprintf(time, sizeof time, "(%llu.%06llu) ",
                static_cast<unsigned long long>(frame.sofSample / sample_rate),
                static_cast<unsigned long long>(frame.sofSample % sample_rate * kMicrosPerSecond /
                                                sample_rate));
  std::string line = time;
  line += iface;
  line += ' ';
  AppendHex(line, frame.identifier, frame.extended ? 8 : 3);
  line += '#';
  if (frame.fd) {
    line += '#';
    AppendHex(line, (frame.brs ? CANFD_BRS : 0) | (frame.esi ? CANFD_ESI : 0), 1);
  } else if (frame.remote) {
    line += 'R';
    if (frame.length != 0) {
      AppendHex(line, frame.length, 1);
    }
    return line;
  }
  for (std::size_t i = 0; i < frame.length; ++i) {
    AppendHex(line, frame.data[i], 2);
  }
  return line;
}

LogCounts WriteCandumpLog(std::ostream& out, const AnalyzerResults& results,
                          const std::vector<FrameVerdict>& verdicts, U32 sample_rate,
                          const std::string& iface, const SignalOptions& signals) {
  std::string text;
  FrameSignals decoded(signals);
  const LogCounts counts = ForEachLoggedFrame(results, verdicts, [&](const LoggedFrame& frame) {
    text += CandumpLine(frame, sample_rate, iface);
    if (signals.database != nullptr && !frame.remote) {
      if (const dbc::Message* message = signals.database->Find(frame.identifier, frame.extended)) {
        decoded.AppendCandump(text, *message, frame.data.data(), frame.length);
      }
    }
    text += '\n';
    if (text.size() >= (1u << 16)) {
      out << text;
      text.clear();
    }
  });
  out << text;
  return counts;
}

LogCounts WritePcapFile(const std::string& path, const AnalyzerResults& results,
                        const std::vector<FrameVerdict>& verdicts, U32 sample_rate) {
  const std::unique_ptr<pcap_t, PcapCloser> dead(pcap_open_dead_with_tstamp_precision(
      DLT_CAN_SOCKETCAN, static_cast<int>(kCanFdFrameSize), PCAP_TSTAMP_PRECISION_NANO));
  if (!dead) {
    throw OutputError(Located(path, "cannot write the pcap file: out of memory"));
  }
  errno = 0;
  const std::unique_ptr<pcap_dumper_t, PcapCloser> dumper(pcap_dump_open(dead.get(), path.c_str()));
  if (!dumper) {
    throw OutputError(
        Located(path, std::string("cannot write the pcap file: ") +
                          (errno != 0 ? std::strerror(errno) : pcap_geterr(dead.get()))));
  }

  const LogCounts counts = ForEachLoggedFrame(results, verdicts, [&](const LoggedFrame& frame) {
    std::array<u_char, kCanFdFrameSize> bytes{};
    // The link type keeps the identifier word in network byte order.
    const U32 id =
        frame.identifier | (frame.extended ? kEffFlag : 0) | (frame.remote ? kRtrFlag : 0);
    bytes[0] = static_cast<u_char>(id >> 24);
    bytes[1] = static_cast<u_char>(id >> 16);
    bytes[2] = static_cast<u_char>(id >> 8);
    bytes[3] = static_cast<u_char>(id);
    bytes[4] = frame.length;
    std::size_t size = kCanFrameSize;
    if (frame.fd) {
      // Current Linux marks every canfd_frame with FDF.
      bytes[5] = static_cast<u_char>(CANFD_FDF | (frame.brs ? CANFD_BRS : 0) |
                                     (frame.esi ? CANFD_ESI : 0));
      size = kCanFdFrameSize;
    }
    if (!frame.remote) {
      std::copy_n(frame.data.begin(), std::min<std::size_t>(frame.length, size - 8),
                  bytes.begin() + 8);
    }
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(frame.sofSample / sample_rate);
    header.ts.tv_usec =
        static_cast<suseconds_t>(frame.sofSample % sample_rate * kNanosPerSecond / sample_rate);
    header.caplen = static_cast<bpf_u_int32>(size);
    header.len = static_cast<bpf_u_int32>(size);
    pcap_dump(reinterpret_cast<u_char*>(dumper.get()), &header, bytes.data());
  });
  if (pcap_dump_flush(dumper.get()) != 0 || std::ferror(pcap_dump_file(dumper.get())) != 0) {
    throw OutputError(
        Located(path, std::string("cannot write the pcap file: ") + std::strerror(errno)));
  }
  return counts;
}

} // namespace canfdhost
