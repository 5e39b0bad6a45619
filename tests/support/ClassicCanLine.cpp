/*
 * Builds the unstuffed bits of classic CAN frames and, independently, reads frames back from a
 * recorded line. On the reading side, SampleBitTimes turns a capture into one level per bit time,
 * ReadFrames looks for a dominant bit, and ReadFrameAt decodes from there through a Destuffer that
 * tracks runs of equal bits. The CRC read is stored as received, without being compared with
 * Crc15.
 */
#include "ClassicCanLine.h"

#include <algorithm>

namespace classicline {

namespace {

// Appends the low width bits of value, most significant first; higher bits are dropped. Value 5
// with width 4 gives 0, 1, 0, 1.
void PushValue(Bits& bits, U32 value, U32 width) {
  for (U32 i = width; i > 0; --i) {
    bits.push_back(static_cast<U8>((value >> (i - 1)) & 1U));
  }
}

// Hands out the bits of a frame with stuff bits removed: after five equal bits the
// next one must be the complement and is dropped, starting a run of its own.
class Destuffer {
public:
  Destuffer(const Bits& line_bits, std::size_t start) : line(line_bits), position(start) {}

  // A due stuff bit is dropped only when the next bit is asked for, so at always names the line
  // position of the returned data bit. False means a stuff error or the end of the line, which
  // StuffError() tells apart.
  bool Next(U8& bit, std::size_t& at) {
    if (!DropStuffBitIfDue()) {
      return false;
    }
    if (position >= line.size()) {
      return false;
    }
    bit = line[position];
    at = position;
    ++position;
    Count(bit);
    return true;
  }

  // The stuff bit that follows a run of five ending at the last CRC bit.
  bool DropStuffBitIfDue() {
    if (runLength < 5) {
      return true;
    }
    if (position >= line.size()) {
      return false;
    }
    // The position stays on the sixth equal bit, so the caller can report where the rule broke.
    if (line[position] == runLevel) {
      stuffError = true;
      return false;
    }
    // The stuff bit counts towards the next run: after 00000 and stuff bit 1, four more 1s make
    // another stuff bit due.
    Count(line[position]);
    ++position;
    ++stuffBits;
    return true;
  }

  std::size_t Position() const { return position; }
  U32 StuffBits() const { return stuffBits; }
  bool StuffError() const { return stuffError; }

private:
  void Count(U8 bit) {
    if (runLength > 0 && bit == runLevel) {
      ++runLength;
    } else {
      runLevel = bit;
      runLength = 1;
    }
  }

  // Held by reference, so the line must outlive the reader.
  const Bits& line;
  std::size_t position;
  U8 runLevel = 0;
  U32 runLength = 0;
  U32 stuffBits = 0;
  bool stuffError = false;
};

LineFrame ReadFrameAt(const Bits& line, std::size_t sof) {
  LineFrame frame;
  frame.sofBit = sof;
  Destuffer reader(line, sof);

  auto read = [&](U32 width, U32& value) {
    for (U32 i = 0; i < width; ++i) {
      U8 bit = 0;
      std::size_t at = 0;
      if (!reader.Next(bit, at)) {
        return false;
      }
      frame.levels.push_back(bit);
      frame.levelBits.push_back(at);
      // Shifts in the first bit as the most significant, so value must start at 0.
      value = (value << 1) | bit;
    }
    return true;
  };
  auto stop = [&]() {
    frame.stuffBits = reader.StuffBits();
    if (reader.StuffError()) {
      frame.end = FrameEnd::StuffError;
      frame.endBit = reader.Position();
      frame.resumeBit = frame.endBit;
      // Skips the rest of a dominant run, which ReadFrames would otherwise take for a new SOF.
      while (frame.resumeBit < line.size() && line[frame.resumeBit] == 0) {
        ++frame.resumeBit;
      }
    } else {
      frame.end = FrameEnd::LineEnd;
      frame.endBit = line.size();
      frame.resumeBit = line.size();
    }
    return frame;
  };

  U32 sof_bit = 0;
  U32 base = 0;
  U32 rtr_srr = 0;
  U32 ide = 0;
  // SOF goes through the reader too, because it counts towards the first stuff run. The bit after
  // the base identifier is RTR or SRR, which is known only once IDE has been read.
  if (!read(1, sof_bit) || !read(11, base) || !read(1, rtr_srr) || !read(1, ide)) {
    return stop();
  }
  frame.extended = ide == 1;
  U32 reserved = 0;
  if (frame.extended) {
    U32 extension = 0;
    U32 rtr = 0;
    if (!read(18, extension) || !read(1, rtr) || !read(2, reserved)) {
      return stop();
    }
    frame.identifier = (base << 18) | extension;
    frame.remote = rtr == 1;
  } else {
    if (!read(1, reserved)) {
      return stop();
    }
    frame.identifier = base;
    frame.remote = rtr_srr == 1;
  }
  if (!read(4, frame.dlc)) {
    return stop();
  }
  // A DLC of 9 to 15 still means 8 data bytes, while frame.dlc keeps the value read.
  const U32 byte_count = frame.remote ? 0 : std::min<U32>(frame.dlc, 8);
  for (U32 i = 0; i < byte_count; ++i) {
    U32 byte = 0;
    if (!read(8, byte)) {
      return stop();
    }
    frame.data.push_back(static_cast<U8>(byte));
  }
  U32 crc = 0;
  if (!read(15, crc)) {
    return stop();
  }
  frame.crc = static_cast<U16>(crc);
  // No further Next call follows the CRC, so a stuff bit due after its last bit must be dropped
  // here or it would be taken for the delimiter.
  if (!reader.DropStuffBitIfDue()) {
    return stop();
  }

  // CRC delimiter, ACK slot, ACK delimiter and EOF are never stuffed.
  std::size_t position = reader.Position();
  // Ten bits: one each for CRC delimiter, ACK slot and ACK delimiter, then seven of EOF.
  if (position + 10 > line.size()) {
    return stop();
  }
  frame.fixedForm.assign(line.begin() + static_cast<std::ptrdiff_t>(position),
                         line.begin() + static_cast<std::ptrdiff_t>(position + 10));
  frame.stuffBits = reader.StuffBits();
  frame.end = FrameEnd::Complete;
  frame.endBit = position + 10;
  frame.resumeBit = frame.endBit;
  return frame;
}

} // namespace

U16 Crc15(const Bits& bits) {
  U16 crc = 0;
  for (const U8 bit : bits) {
    // Compares the input with the register's top bit, bit 14, before the shift. From a zero
    // register, a 0 leaves 0 and a single 1 gives 0x4599.
    const bool crc_next = (bit != 0) != ((crc & 0x4000) != 0);
    crc = static_cast<U16>((crc << 1) & 0x7FFF);
    if (crc_next) {
      crc ^= 0x4599;
    }
  }
  return crc;
}

Bits BytesToBits(const std::vector<U8>& bytes) {
  Bits bits;
  for (const U8 byte : bytes) {
    PushValue(bits, byte, 8);
  }
  return bits;
}

Bits FrameHeadBits(U32 identifier, bool extended, bool remote, const std::vector<U8>& data) {
  Bits bits{0}; // SOF
  if (extended) {
    PushValue(bits, identifier >> 18, 11);
    bits.push_back(1); // SRR
    bits.push_back(1); // IDE
    PushValue(bits, identifier & 0x3FFFF, 18);
    bits.push_back(remote ? 1 : 0); // RTR
    bits.push_back(0);              // r1
    bits.push_back(0);              // r0
  } else {
    PushValue(bits, identifier, 11);
    bits.push_back(remote ? 1 : 0); // RTR
    bits.push_back(0);              // IDE
    bits.push_back(0);              // r0
  }
  PushValue(bits, static_cast<U32>(data.size()), 4);
  if (!remote) {
    const Bits data_bits = BytesToBits(data);
    bits.insert(bits.end(), data_bits.begin(), data_bits.end());
  }
  return bits;
}

Bits StuffedPartBits(U32 identifier, bool extended, bool remote, const std::vector<U8>& data) {
  Bits bits = FrameHeadBits(identifier, extended, remote, data);
  // The CRC is computed before PushValue appends anything, so it covers just the head.
  PushValue(bits, Crc15(bits), 15);
  return bits;
}

std::optional<Bits> SampleBitTimes(const ChannelCapture& line, BitState recessive,
                                   U64 bit_samples) {
  Bits bits;
  U8 level = line.initialState == recessive ? 1 : 0;
  U64 run_start = 0;
  // Closes the run [run_start, run_end). With 10 samples per bit, a run from 100 to 130 adds three
  // bits and one from 100 to 125 fails. A bit_samples of 0 is refused before the modulo.
  auto add_run = [&](U64 run_end) {
    const U64 length = run_end - run_start;
    if (bit_samples == 0 || length % bit_samples != 0) {
      return false;
    }
    bits.insert(bits.end(), static_cast<std::size_t>(length / bit_samples), level);
    return true;
  };
  for (const U64 transition : line.transitions) {
    // Transitions must not go backwards, or the unsigned run length would wrap.
    if (transition < run_start || !add_run(transition)) {
      return std::nullopt;
    }
    run_start = transition;
    level ^= 1U;
  }
  if (line.lastSample < run_start || !add_run(line.lastSample)) {
    return std::nullopt;
  }
  return bits;
}

std::vector<LineFrame> ReadFrames(const Bits& line) {
  std::vector<LineFrame> frames;
  std::size_t position = 0;
  while (position < line.size()) {
    if (line[position] == 1) {
      ++position;
      continue;
    }
    frames.push_back(ReadFrameAt(line, position));
    if (frames.back().end == FrameEnd::LineEnd) {
      break;
    }
    // Always moves past the SOF just read: a complete frame resumes after EOF, a stuff error at
    // least five bits later.
    position = frames.back().resumeBit;
  }
  return frames;
}

} // namespace classicline
