// The CRC register of CAN and CAN FD frames, fed bus bits one at a time or eight at once.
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
  // Shifts eight bits in, the first one in the most significant place: the same
  // register as eight calls of Add.
  void AddByte(U8 bits) {
    value = ((value << 8) & mask) ^ table[((value >> (width - 8)) ^ bits) & 0xFFu];
  }
  // Shifts sixteen bits in, `first` before `second`: the same register as two calls of
  // AddByte, with its two table reads independent of each other. For the FD CRCs only,
  // whose registers are at least sixteen bits wide.
  void AddTwoBytes(U8 first, U8 second) {
    value = ((value << 16) & mask) ^ pairTable[((value >> (width - 8)) ^ first) & 0xFFu] ^
            table[((value >> (width - 16)) ^ second) & 0xFFu];
  }
  U32 Value() const { return value; }
  U32 Width() const { return width; }

private:
  CanCrc(U32 crc_width, U32 crc_polynomial, U32 initial, const U32* byte_table,
         const U32* pair_table);

  U32 width;
  U32 polynomial;
  U32 mask;
  U32 value;
  const U32* table;
  const U32* pairTable; // FD CRCs: a top byte's effect over sixteen bits shifted in
};
