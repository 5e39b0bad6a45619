/*
 * Sets up the CRC register with each frame format's width, polynomial and start value.
 */
#include "CanCrc.h"

namespace {

constexpr U32 kFdLongCrcMinBytes = 20;

} // namespace

CanCrc::CanCrc(U32 crc_width, U32 crc_polynomial, U32 initial)
    : width(crc_width), polynomial(crc_polynomial), mask((1u << crc_width) - 1), value(initial) {}

CanCrc CanCrc::Classic() {
  return CanCrc(15, 0x4599, 0);
}

CanCrc CanCrc::Fd(U32 byte_count) {
  if (byte_count >= kFdLongCrcMinBytes) {
    // Starts with only the top bit, bit 20, set.
    return CanCrc(21, 0x102899, 1u << 20);
  }
  return CanCrc(17, 0x1685B, 1u << 16);
}
