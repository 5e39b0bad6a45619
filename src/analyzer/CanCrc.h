// The CRC register of CAN and CAN FD frames, fed one bus bit at a time.
#pragma once

#include "AnalyzerTypes.h"

class CanCrc {
public:
  // Classic frames: CRC-15 over the destuffed bits from SOF to the end of the data.
  static CanCrc Classic();
  // FD frames: CRC-17 (up to 16 data bytes) or CRC-21, over the same bits with their
  // dynamic stuff bits, then the stuff count and its parity.
  static CanCrc Fd(U32 byte_count);

  // Shifts one bit in, a recessive bit being 1.
  void Add(bool recessive) {
    const bool top = ((value >> (width - 1)) & 1u) != 0;
    value = (value << 1) & mask;
    if (top != recessive) {
      value ^= polynomial;
    }
  }
  U32 Value() const { return value; }
  U32 Width() const { return width; }

private:
  CanCrc(U32 crc_width, U32 crc_polynomial, U32 initial);

  U32 width;
  U32 polynomial;
  U32 mask;
  U32 value;
};
