/*
 * Turns logged entries into candump text and into a pcap file with nanosecond stamps; both take an
 * error frame's identifier and data from the same shared helpers. The text path builds one line
 * per entry, lets a signal database extend it, and passes the stream blocks of text. The pcap path
 * loads libpcap at run time, opens a handle without a device, then a dumper on it, and writes one
 * fixed-size record per entry. The library check has to come first, since every later call,
 * including the deleters, goes through the bound function pointers.
 */
#include "BusLog.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <pcap/can_socketcan.h>
#include <pcap/pcap.h>

#include "HostError.h"
#include "LoadedLibrary.h"
#include "LogText.h"
#include "RecordKinds.h"

namespace canfdhost {

namespace {

constexpr U8 kClassicMaxLength = record::kMaxClassicLength;
constexpr std::size_t kFdMaxLength = record::kMaxFdLength;

// The identifier word of SocketCAN: 29 or 11 identifier bits and the frame's flags above.
constexpr U32 kEffFlag = 0x80000000u; // 29-bit identifier
constexpr U32 kRtrFlag = 0x40000000u; // remote frame

// struct can_frame: can_id, len, pad, res, len8_dlc, data[8].
constexpr std::size_t kCanFrameSize = 8 + kClassicMaxLength;
// struct canfd_frame: can_id, len, flags, res0, res1, data[64].
constexpr std::size_t kCanFdFrameSize = 8 + kFdMaxLength;

constexpr U64 kNanosPerSecond = 1000000000;
constexpr U64 kNanosPerMicro = 1000;

using logtext::Hex;

// libpcap's functions the pcap log calls, from the library opened when the first pcap
// file is written (it is not linked, so that other runs need not load it).
struct PcapCalls {
  // decltype only takes the function's type and does not evaluate the expression, so these members
  // create no link-time reference to libpcap.
  decltype(&::pcap_close) close = nullptr;
  decltype(&::pcap_dump) dump = nullptr;
  decltype(&::pcap_dump_close) dump_close = nullptr;
  decltype(&::pcap_dump_file) dump_file = nullptr;
  decltype(&::pcap_dump_flush) dump_flush = nullptr;
  decltype(&::pcap_dump_open) dump_open = nullptr;
  decltype(&::pcap_geterr) geterr = nullptr;
  decltype(&::pcap_open_dead_with_tstamp_precision) open_dead_with_tstamp_precision = nullptr;
};

const LoadedCalls<PcapCalls>& LoadPcap() {
  // A function-local static is initialised once, even with concurrent callers, so the outcome of
  // the first load, success or problem, serves all later calls.
  static const LoadedCalls<PcapCalls> loaded =
      LoadCalls<PcapCalls>(CANFD_LIBPCAP_SONAME, [](FunctionBinder& bind, PcapCalls& calls) {
        bind("pcap_close", calls.close);
        bind("pcap_dump", calls.dump);
        bind("pcap_dump_close", calls.dump_close);
        bind("pcap_dump_file", calls.dump_file);
        bind("pcap_dump_flush", calls.dump_flush);
        bind("pcap_dump_open", calls.dump_open);
        bind("pcap_geterr", calls.geterr);
        bind("pcap_open_dead_with_tstamp_precision", calls.open_dead_with_tstamp_precision);
      });
  return loaded;
}

// The calls, once the writer has made sure that they could be bound.
const PcapCalls& Pcap() {
  return LoadPcap().calls;
}

// One deleter for both handle types, the overload being picked by pointer type; unique_ptr does
// not call it for null.
struct PcapCloser {
  void operator()(pcap_t* p) const { Pcap().close(p); }
  void operator()(pcap_dumper_t* d) const { Pcap().dump_close(d); }
};

} // namespace

std::string CandumpLine(const LogEntry& entry, const std::string& iface) {
  const LoggedFrame& frame = entry.frame;
  char time[48];
  // The division truncates to microseconds: 1234567890 ns becomes "(1.234567) ".
  std::snprintf(time, sizeof time, "(%llu.%06llu) ",
                static_cast<unsigned long long>(entry.nanos / kNanosPerSecond),
                static_cast<unsigned long long>(entry.nanos % kNanosPerSecond / kNanosPerMicro));
  std::string line = time;
  line += iface;
  line += ' ';
  if (entry.errorFrame) {
    Hex(line, kSocketCanErrorId, 8);
    line += '#';
    for (U8 byte : SocketCanErrorData(entry)) {
      Hex(line, byte, 2);
    }
    return line;
  }
  // The digit count tells the two identifier formats apart: 0x123 is "123" as a standard
  // identifier and "00000123" as an extended one.
  Hex(line, frame.identifier, frame.extended ? 8 : 3);
  line += '#';
  if (frame.fd) {
    line += '#';
    // A single hex digit holds both flags: BRS is 1 and ESI is 2, so a frame with both starts its
    // data with "##3".
    Hex(line, (frame.brs ? CANFD_BRS : 0) | (frame.esi ? CANFD_ESI : 0), 1);
  } else if (frame.remote) {
    line += 'R';
    // A remote frame's length is the byte count it requests, not data it carries: "123#R8" for
    // eight, a plain "123#R" for zero.
    if (frame.length != 0) {
      Hex(line, frame.length, 1);
    }
    return line;
  }
  for (std::size_t i = 0; i < frame.length; ++i) {
    Hex(line, frame.data[i], 2);
  }
  return line;
}

void WriteCandumpLog(std::ostream& out, const std::vector<LogEntry>& entries,
                     const std::string& iface, const SignalOptions& signals) {
  std::string text;
  FrameSignals decoded(signals);
  for (const LogEntry& entry : entries) {
    text += CandumpLine(entry, iface);
    const LoggedFrame& frame = entry.frame;
    // Error frames and remote frames carry no payload to decode signals from.
    if (signals.database != nullptr && !entry.errorFrame && !frame.remote) {
      if (const dbc::Message* message = signals.database->Find(frame.identifier, frame.extended)) {
        decoded.AppendCandump(text, *message, frame.data.data(), frame.length);
      }
    }
    text += '\n';
    // Text goes out in blocks of at least 64 KiB, which keeps memory bounded without a stream
    // write per line.
    if (text.size() >= (1u << 16)) {
      out << text;
      text.clear();
    }
  }
  out << text;
}

void WritePcapFile(const std::string& path, const std::vector<LogEntry>& entries) {
  if (!LoadPcap().problem.empty()) {
    throw OutputError(Located(path, "cannot write the pcap file: " + LoadPcap().problem));
  }
  // The handle captures nothing; it gives the dumper the link type, the snapshot length (72 bytes,
  // the largest record) and the nanosecond precision for the file header.
  const std::unique_ptr<pcap_t, PcapCloser> dead(Pcap().open_dead_with_tstamp_precision(
      DLT_CAN_SOCKETCAN, static_cast<int>(kCanFdFrameSize), PCAP_TSTAMP_PRECISION_NANO));
  if (!dead) {
    throw OutputError(Located(path, "cannot write the pcap file: out of memory"));
  }
  // Cleared so that a nonzero value after a failed open comes from that open; if it stays zero,
  // libpcap's own message is used.
  errno = 0;
  // Declared after the handle it was opened on, so it is destroyed, and the file closed, before
  // that handle.
  const std::unique_ptr<pcap_dumper_t, PcapCloser> dumper(
      Pcap().dump_open(dead.get(), path.c_str()));
  if (!dumper) {
    throw OutputError(
        Located(path, std::string("cannot write the pcap file: ") +
                          (errno != 0 ? std::strerror(errno) : Pcap().geterr(dead.get()))));
  }

  for (const LogEntry& entry : entries) {
    const LoggedFrame& frame = entry.frame;
    // Zeroed for each entry, so reserved bytes and the unused end of the data area never hold the
    // previous frame's bytes.
    std::array<u_char, kCanFdFrameSize> bytes{};
    // The link type keeps the identifier word in network byte order.
    const U32 id = entry.errorFrame ? kSocketCanErrorId
                                    : frame.identifier | (frame.extended ? kEffFlag : 0) |
                                          (frame.remote ? kRtrFlag : 0);
    // Extended identifier 0x123 gives the word 0x80000123, stored as 80 00 01 23.
    bytes[0] = static_cast<u_char>(id >> 24);
    bytes[1] = static_cast<u_char>(id >> 16);
    bytes[2] = static_cast<u_char>(id >> 8);
    bytes[3] = static_cast<u_char>(id);
    std::size_t size = kCanFrameSize;
    if (entry.errorFrame) {
      const std::array<U8, 8> data = SocketCanErrorData(entry);
      bytes[4] = static_cast<u_char>(data.size());
      std::copy(data.begin(), data.end(), bytes.begin() + 8);
    } else {
      bytes[4] = frame.length;
      if (frame.fd) {
        // Current Linux marks every canfd_frame with FDF.
        bytes[5] = static_cast<u_char>(CANFD_FDF | (frame.brs ? CANFD_BRS : 0) |
                                       (frame.esi ? CANFD_ESI : 0));
        size = kCanFdFrameSize;
      }
      if (!frame.remote) {
        // The copy is bounded by the data area of the chosen record: 8 bytes of 16, or 64 of 72
        // for FD.
        std::copy_n(frame.data.begin(), std::min<std::size_t>(frame.length, size - 8),
                    bytes.begin() + 8);
      }
    }
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(entry.nanos / kNanosPerSecond);
    // With nanosecond precision this field holds nanoseconds despite its name: 1234567890 ns is
    // stored as 1 and 234567890.
    header.ts.tv_usec = static_cast<suseconds_t>(entry.nanos % kNanosPerSecond);
    header.caplen = static_cast<bpf_u_int32>(size);
    header.len = static_cast<bpf_u_int32>(size);
    Pcap().dump(reinterpret_cast<u_char*>(dumper.get()), &header, bytes.data());
  }
  // pcap_dump returns no status, so failed writes show up only here, through the flush result or
  // the stream's error flag.
  if (Pcap().dump_flush(dumper.get()) != 0 || std::ferror(Pcap().dump_file(dumper.get())) != 0) {
    throw OutputError(
        Located(path, std::string("cannot write the pcap file: ") + std::strerror(errno)));
  }
}

} // namespace canfdhost
