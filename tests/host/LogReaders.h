// The readers of other projects that the log tests hand our files to: python-can's log
// readers, can-utils' asc2log and tshark. Each gives the frames in file order, as
// DescribeFrame writes them, or "error" for an error frame.
#pragma once

#include <string>
#include <vector>

#include "AnalyzerTypes.h"

namespace hostfixtures {

// "ID ext=E fd=F brs=B esi=S rtr=R len=N data=HEX", the identifier in hexadecimal without
// leading zeros, len the data bytes or, of a remote frame, the bytes its DLC asks for.
std::string DescribeFrame(U32 id, bool extended, bool fd, bool brs, bool esi, bool remote,
                          std::size_t length, const std::vector<U8>& data);

struct ReadFrame {
  U64 nanos; // the time the reader gives, in nanoseconds
  std::string frame;
};

bool HavePythonCan();
bool HaveProgram(const char* name);

// python-can's reader of `kind` (candump, asc, blf, trc). Each message must name
// `channel` (python-can counts ASC and BLF channels from 0, TRC buses from 1, and gives
// candump interfaces by name). A BLF file's header line, "start SECONDS objects N size
// BYTES", goes to `blf_header`; its stamps are given from the header's start.
std::vector<ReadFrame> ReadWithPythonCan(const std::string& kind, const std::string& path,
                                         const std::string& channel,
                                         std::string* blf_header = nullptr);

// asc2log's candump lines; every line must name `iface`. asc2log counts from the time it
// runs when it cannot read the header's date, so the stamps are given from the first
// line's.
std::vector<ReadFrame> ReadWithAsc2log(const std::string& asc, const std::string& iface);

// tshark's SocketCAN dissector over a pcap file; an FD frame is a 72-byte canfd_frame.
std::vector<ReadFrame> ReadPcapWithTshark(const std::string& pcap);

// tshark over a BLF file, the stamps from `start_nanos` (the Unix time of the header's
// start). tshark 4.0 hands every CAN object over as a classic frame.
std::vector<ReadFrame> ReadBlfWithTshark(const std::string& blf, U64 start_nanos);

} // namespace hostfixtures
