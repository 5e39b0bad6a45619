#include "CanCrc.h"

#include <array>

namespace {

constexpr U32 kFdLongCrcMinBytes = 20;

// The register after eight zero bits shifted in from each value of its top byte.
constexpr std::array<U32, 256> ByteTable(U32 width, U32 polynomial) {
  std::array<U32, 256> table{};
  const U32 mask = (1u << width) - 1;
  for (U32 i = 0; i < 256; ++i) {
    U32 value = i << (width - 8);
    for (int bit = 0; bit < 8; ++bit) {
      const bool top = ((value >> (width - 1)) & 1u) != 0;
      value = (value << 1) & mask;
      if (top) {
        value ^= polynomial;
      }
    }
    table[i] = value;
  }
  return table;
}

// The register after sixteen zero bits shifted in from each value of its top byte: the
// byte table's entry shifted on by eight more bits, whose own top byte is fed back.
constexpr std::array<U32, 256> PairTable(U32 width, const std::array<U32, 256>& byte_table) {
  std::array<U32, 256> table{};
  const U32 mask = (1u << width) - 1;
  for (U32 i = 0; i < 256; ++i) {
    const U32 once = byte_table[i];
    table[i] = ((once << 8) & mask) ^ byte_table[(once >> (width - 8)) & 0xFFu];
  }
  return table;
}

constexpr std::array<U32, 256> kCrc15Table = ByteTable(15, 0x4599);
constexpr std::array<U32, 256> kCrc17Table = ByteTable(17, 0x1685B);
constexpr std::array<U32, 256> kCrc21Table = ByteTable(21, 0x102899);
constexpr std::array<U32, 256> kCrc17PairTable = PairTable(17, kCrc17Table);
constexpr std::array<U32, 256> kCrc21PairTable = PairTable(21, kCrc21Table);

} // namespace

CanCrc::CanCrc(U32 crc_width, U32 crc_polynomial, U32 initial, const U32* byte_table,
               const U32* pair_table)
    : width(crc_width), polynomial(crc_polynomial), mask((1u << crc_width) - 1), value(initial),
      table(byte_table), pairTable(pair_table) {}

CanCrc CanCrc::Classic() {
  return CanCrc(15, 0x4599, 0, kCrc15Table.data(), nullptr);
}

CanCrc CanCrc::Fd(U32 byte_count) {
  if (byte_count >= kFdLongCrcMinBytes) {
    return CanCrc(21, 0x102899, 1u << 20, kCrc21Table.data(), kCrc21PairTable.data());
  }
  return CanCrc(17, 0x1685B, 1u << 16, kCrc17Table.data(), kCrc17PairTable.data());
}
