// The decoder's CRC register, bit by bit, a byte and two bytes at a time, against the test
// encoder's own CRCs of the same bits.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "CanCrc.h"
#include "CanTestEncoder.h"

namespace {

TEST(CanCrc, BitsAndBytesGiveTheEncodersCrc) {
  // The fixed seed draws the same bits on every run, so a failing length can be reproduced.
  std::mt19937 random(20270101);
  struct Case {
    // Copied afresh for each length, so no register carries over from the previous one.
    CanCrc start;
    U32 (*encoder)(const std::vector<bool>&);
    const char* name;
  } cases[] = {
      {CanCrc::Classic(), [](const std::vector<bool>& b) { return cantest::Crc15(b); }, "CRC-15"},
      {CanCrc::Fd(16), [](const std::vector<bool>& b) { return cantest::Crc17(b); }, "CRC-17"},
      {CanCrc::Fd(20), [](const std::vector<bool>& b) { return cantest::Crc21(b); }, "CRC-21"},
  };
  for (const Case& c : cases) {
    // Lengths on and beside the 8 and 16 bit boundaries exercise both full steps and leftovers; 0
    // compares the untouched starting value.
    for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 500u, 691u}) {
      std::vector<bool> bits(length);
      for (std::size_t i = 0; i < length; ++i) {
        bits[i] = (random() & 1u) != 0;
      }
      CanCrc by_bit = c.start;
      CanCrc by_byte = c.start;
      std::size_t i = 0;
      for (; i + 8 <= length; i += 8) {
        U8 byte = 0;
        for (std::size_t k = 0; k < 8; ++k) {
          by_bit.Add(bits[i + k]);
          // The first bit ends up highest: 1 followed by seven zeros gives 0x80.
          byte = static_cast<U8>((byte << 1) | (bits[i + k] ? 1u : 0u));
        }
        by_byte.AddByte(byte);
      }
      // Leftover bits go in singly, continuing the same register: 17 bits are two AddByte calls
      // and one Add.
      for (; i < length; ++i) {
        by_bit.Add(bits[i]);
        by_byte.Add(bits[i]);
      }
      const U32 expected = c.encoder(bits);
      EXPECT_EQ(by_bit.Value(), expected) << c.name << ", " << length << " bits";
      EXPECT_EQ(by_byte.Value(), expected) << c.name << ", " << length << " bits";
      // The 15-bit register is left out of the two-byte check.
      if (c.start.Width() >= 16) {
        // Two bytes at a time, then what is left a bit at a time.
        CanCrc by_pair = c.start;
        auto byte_at = [&bits](std::size_t from) {
          U8 byte = 0;
          for (std::size_t k = 0; k < 8; ++k) {
            byte = static_cast<U8>((byte << 1) | (bits[from + k] ? 1u : 0u));
          }
          return byte;
        };
        std::size_t at = 0;
        // 691 bits make 43 pairs (688 bits) and leave 3 for the loop below; under 16 bits no pair
        // is taken.
        for (; at + 16 <= length; at += 16) {
          by_pair.AddTwoBytes(byte_at(at), byte_at(at + 8));
        }
        for (; at < length; ++at) {
          by_pair.Add(bits[at]);
        }
        EXPECT_EQ(by_pair.Value(), expected) << c.name << ", " << length << " bits, by pairs";
      }
    }
  }
}

} // namespace
