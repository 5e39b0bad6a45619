// Classic CAN frames as ISO 11898-1 lays them out, and a reader that takes them back
// from a recorded line bit time by bit time, removing stuff bits by the standard's
// rule. Lets tests check a simulated line without relying on the code that wrote it.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "AnalyzerChannelData.h"
#include "AnalyzerTypes.h"

namespace classicline {

// One logical bit per entry: 1 recessive, 0 dominant.
using Bits = std::vector<U8>;

// CRC-15 (generator 0x4599, register starting at 0) over the given bits in order.
U16 Crc15(const Bits& bits);

// The bits of the bytes, each byte most significant bit first.
Bits BytesToBits(const std::vector<U8>& bytes);

// SOF through the last data bit of a classic frame, without stuff bits. A remote frame
// has no data field; the DLC is the number of bytes given.
Bits FrameHeadBits(U32 identifier, bool extended, bool remote, const std::vector<U8>& data);

// SOF through the last CRC bit, without stuff bits: the part that is stuffed on the bus.
Bits StuffedPartBits(U32 identifier, bool extended, bool remote, const std::vector<U8>& data);

// The line as one logical bit per bit time of bit_samples samples, up to the capture's
// last sample; nothing when some level does not last a whole number of bit times.
std::optional<Bits> SampleBitTimes(const ChannelCapture& line, BitState recessive, U64 bit_samples);

enum class FrameEnd : U8 {
  Complete,   // read through the seventh EOF bit
  StuffError, // six equal bits where a stuff bit belonged
  LineEnd,    // the line ended inside the frame
};

struct LineFrame {
  FrameEnd end = FrameEnd::LineEnd;
  std::size_t sofBit = 0;    // bit time of SOF
  std::size_t endBit = 0;    // one past EOF, or the bit time that broke the stuff rule
  std::size_t resumeBit = 0; // where the search for the next SOF goes on
  U32 stuffBits = 0;
  Bits levels;                        // destuffed bits from SOF on, as far as read
  std::vector<std::size_t> levelBits; // bit time of each entry of levels
  Bits fixedForm;                     // CRC delimiter, ACK slot, ACK delimiter, EOF
  U32 identifier = 0;
  bool extended = false;
  bool remote = false;
  U32 dlc = 0;
  std::vector<U8> data;
  U16 crc = 0;
};

// Every frame on the line, in order. After a stuff error the search for the next SOF
// resumes at the first recessive bit after the violation.
std::vector<LineFrame> ReadFrames(const Bits& line);

} // namespace classicline
