/*
 * Encodes one bus line with nine frames of different kinds and records, for each, what was sent
 * and where its SOF lies, so that a decoder's results can be checked against it. Small helpers
 * build the frame specifications; MixedLine encodes them in order, damages the CRC of one and
 * writes the bits with idle time around them. SharedCapture is separate and locates stored capture
 * files.
 */
#include "MixedTraffic.h"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

namespace hostfixtures {

namespace {

cantest::FrameSpec Classic(U32 id, bool extended, std::vector<U8> data) {
  cantest::FrameSpec spec;
  spec.id = id;
  spec.extended = extended;
  spec.data = std::move(data);
  return spec;
}

// A remote frame carries no data, so the length it asks for is given as a DLC of its own.
cantest::FrameSpec Remote(U32 id, bool extended, int dlc) {
  cantest::FrameSpec spec = Classic(id, extended, {});
  spec.remote = true;
  spec.dlc = dlc;
  return spec;
}

cantest::FrameSpec Fd(U32 id, bool extended, bool brs, bool esi_recessive, std::size_t bytes) {
  cantest::FrameSpec spec = Classic(id, extended, {});
  spec.fd = true;
  spec.brs = brs;
  spec.esiRecessive = esi_recessive;
  for (std::size_t i = 0; i < bytes; ++i) {
    // The product is cut to a byte: the data starts 0x5A, 0x7F, 0x10. As 37 is odd, no value
    // repeats within a frame's 64 bytes, so swapped or shifted bytes are noticed.
    spec.data.push_back(static_cast<U8>(0x5A ^ (i * 37)));
  }
  return spec;
}

} // namespace

MixedTraffic MixedLine(bool inverted) {
  cantest::BusTiming timing{kReferenceRate, 1e6, 4e6};
  timing.inverted = inverted;
  cantest::BusWriter bus(timing);
  MixedTraffic traffic;
  // kFlippedFrame is an index into this list, so inserting or reordering entries means adjusting
  // it.
  const std::vector<cantest::FrameSpec> specs = {
      Classic(0x123, false, {0x11, 0x22, 0x33}),
      Classic(0x1ABCDE5, true, {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0xFF, 0x01, 0x80}),
      Remote(0x3A5, false, 3),
      Remote(0x00ABCDEF, true, 0),
      Fd(0x0AB, false, true, false, 12),
      Fd(0x2F0, false, true, false, 8), // kFlippedFrame
      Fd(0x1234567, true, false, true, 20),
      Fd(0x456, false, true, true, 64),
      Classic(0x000, false, {}),
  };
  bus.Idle(12);
  for (std::size_t f = 0; f < specs.size(); ++f) {
    cantest::EncodedFrame encoded = cantest::EncodeFrame(specs[f]);
    SentFrame sent;
    sent.spec = specs[f];
    sent.crc = encoded.crc;
    // Equal to crc except in the flipped frame, where it holds the value actually on the line.
    sent.crcSent = encoded.crc;
    if (f == kFlippedFrame) {
      // A CRC bit that no fixed stuff bit follows: flipping it breaks the CRC alone.
      std::size_t bit = cantest::IndexOfBit(encoded, cantest::BitKind::Crc);
      std::size_t position = 0; // among the CRC bits, from the first sent
      // A fixed stuff bit is the inverse of the bit before it, so a flip right before one would be
      // a stuffing error as well. The loop also steps over bits that are not part of the CRC and
      // does not count them.
      while (encoded.bits[bit + 1].kind == cantest::BitKind::FixedStuff ||
             encoded.bits[bit].kind != cantest::BitKind::Crc) {
        position += encoded.bits[bit].kind == cantest::BitKind::Crc ? 1 : 0;
        ++bit;
      }
      encoded.bits[bit].recessive = !encoded.bits[bit].recessive;
      // The first CRC bit sent is the highest: of 17 bits, position 0 is bit 16 and position 3 is
      // bit 13.
      sent.crcSent ^= 1u << (encoded.crcBits - 1 - position);
      sent.crcFlipped = true;
    }
    const cantest::PlacedBit sof = bus.WriteBits(encoded.bits).front();
    sent.sofFirstSample = sof.startSample;
    sent.sofLastSample = sof.endSample;
    traffic.frames.push_back(sent);
    bus.Idle(12);
  }
  traffic.line = bus.Finish(10);
  return traffic;
}

// The environment variable, if set, replaces the default folder beside the source tree. The path
// is not checked for existence.
std::filesystem::path SharedCapture(const std::string& name) {
  const char* shared = std::getenv("CANFD_SHARED_DIR");
  const std::filesystem::path base =
      shared != nullptr ? std::filesystem::path(shared)
                        : std::filesystem::path(CANFD_SOURCE_DIR) / ".." / "shared";
  return base / "captures" / name;
}

} // namespace hostfixtures
