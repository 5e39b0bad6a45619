// Known-answer checks of the test encoder and bus writer that the decoder tests
// rely on: CRCs, bit layout, stuffing and the rendered capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "CanTestEncoder.h"

namespace {

using cantest::BitKind;
using cantest::BusTiming;
using cantest::BusWriter;
using cantest::EncodedBit;
using cantest::EncodedFrame;
using cantest::EncodeFrame;
using cantest::FrameSpec;
using cantest::PlacedBit;

// The payload of the example frames: d[i] = (17 i + 3) & 0xFF.
std::vector<U8> Ramp(std::size_t length) {
  // Starts 0x03, 0x14, 0x25 and wraps at i = 15, where 258 becomes 0x02. Neighbouring bytes
  // differ, so a lost or swapped byte changes the result.
  std::vector<U8> data;
  for (std::size_t i = 0; i < length; ++i) {
    data.push_back(static_cast<U8>((17 * i + 3) & 0xFF));
  }
  return data;
}

// Leaves the DLC unset, so the encoder derives it from the payload length; tests that need another
// DLC set it afterwards.
FrameSpec Classic(U32 id, std::vector<U8> data, bool extended = false) {
  FrameSpec spec;
  spec.id = id;
  spec.extended = extended;
  spec.data = std::move(data);
  return spec;
}

// Bit rate switching keeps its default, which is on, so tests of unswitched frames must clear brs
// themselves.
FrameSpec Fd(U32 id, std::vector<U8> data, bool extended = false) {
  FrameSpec spec = Classic(id, std::move(data), extended);
  spec.fd = true;
  return spec;
}

// Writes recessive as 1 and dominant as 0 for the half-open range from..to. The end is clamped to
// the frame's length, so the default npos means "to the last bit".
std::string LevelString(const std::vector<EncodedBit>& bits, std::size_t from = 0,
                        std::size_t to = std::string::npos) {
  std::string text;
  for (std::size_t i = from; i < std::min(to, bits.size()); ++i) {
    text += bits[i].recessive ? '1' : '0';
  }
  return text;
}

// The frame's kinds as "Kind*count" runs, optionally with dynamic stuff bits left out.
std::string KindRuns(const std::vector<EncodedBit>& bits, bool withDynamicStuff) {
  std::string text;
  BitKind current = BitKind::Idle;
  int run = 0;
  // Writes the finished run. With run still 0 it writes nothing, which keeps the starting Idle
  // value out of the text when a frame begins with SOF.
  auto flush = [&]() {
    if (run > 0) {
      text += std::string(text.empty() ? "" : " ") + cantest::BitKindName(current) + "*" +
              std::to_string(run);
    }
  };
  for (const EncodedBit& bit : bits) {
    // Skipped before the kind is compared, so a stuff bit doesn't split its field: "DLC*2
    // DynamicStuff*1 DLC*2" becomes "DLC*4".
    if (!withDynamicStuff && bit.kind == BitKind::DynamicStuff) {
      continue;
    }
    if (bit.kind != current) {
      flush();
      current = bit.kind;
      run = 0;
    }
    ++run;
  }
  // The loop writes a run when the next one begins, so the last run has to be written here.
  flush();
  return text;
}

// Values of all bits of one kind, dynamic stuff bits skipped, first bit most significant.
std::vector<bool> BitsOfKind(const EncodedFrame& frame, BitKind kind) {
  std::vector<bool> bits;
  for (const EncodedBit& bit : frame.bits) {
    // Stuff bits have kinds of their own, so this comparison also drops fixed stuff bits and a CRC
    // split into groups of four comes out whole.
    if (bit.kind == kind) {
      bits.push_back(bit.recessive);
    }
  }
  return bits;
}

// Reads the bits as a binary number: 1, 0, 1, 0 gives 10. No bits give 0, and beyond 64 bits the
// leading ones are shifted out.
U64 ValueOf(const std::vector<bool>& bits) {
  U64 value = 0;
  for (bool bit : bits) {
    value = (value << 1) | (bit ? 1u : 0u);
  }
  return value;
}

// ---------------------------------------------------------------------------
// CRCs

TEST(EncoderCrc, KnownAnswers) {
  // The ASCII digits 1 to 9 are the customary check message for CRC algorithms: nine bytes, 72
  // bits.
  const std::vector<bool> check =
      cantest::BytesToBits({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
  ASSERT_EQ(check.size(), 72u);
  EXPECT_EQ(cantest::Crc15(check), 0x059Eu);
  // The second argument sets the register's initial value, here zero in place of the defaults
  // tested below.
  EXPECT_EQ(cantest::Crc17(check, 0), 0x04F03u);
  EXPECT_EQ(cantest::Crc21(check, 0), 0x0ED841u);

  // An empty message leaves the register at its initial value.
  EXPECT_EQ(cantest::Crc17({}), 1u << 16);
  EXPECT_EQ(cantest::Crc21({}), 1u << 20);
  // Each byte is sent most significant bit first: 0x80 starts with the 1 and 0x01 ends with it.
  EXPECT_EQ(cantest::BytesToBits({0x80, 0x01}),
            std::vector<bool>({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(EncoderCrc, ExampleFrames) {
  FrameSpec classic = Classic(0x123, Ramp(2));
  const EncodedFrame c = EncodeFrame(classic);
  EXPECT_EQ(c.dlc, 2u);
  EXPECT_EQ(c.crcBits, 15u);
  EXPECT_EQ(c.crc, 0x1FD8u);

  FrameSpec fd = Fd(0x123, Ramp(16));
  // DLC 10 stands for 16 bytes in CAN FD. It is given explicitly here, while the layout test
  // leaves it to the encoder and expects the same value.
  fd.dlc = 10;
  // The CRC covers the BRS and ESI bits, so the known value below holds for these defaults alone.
  // Asserting them makes a changed default show up as such instead of as a wrong CRC.
  ASSERT_TRUE(fd.brs);
  ASSERT_FALSE(fd.esiRecessive);
  const EncodedFrame f = EncodeFrame(fd);
  EXPECT_EQ(f.stuffCount, 6u);
  EXPECT_EQ(f.crcBits, 17u);
  EXPECT_EQ(f.crc, 0x0836Cu);
}

// Running each frame's CRC over its own checked bits followed by the CRC sequence
// sent must leave the register at zero.
TEST(EncoderCrc, FrameCheckedWithItsOwnCrcLeavesZero) {
  // A remote frame may announce a length while carrying no bytes, so DLC 3 with an empty payload
  // is valid.
  FrameSpec remote = Classic(0x7FF, {});
  remote.remote = true;
  remote.dlc = 3;
  const std::vector<FrameSpec> frames = {
      Classic(0x123, Ramp(2)),
      Classic(0x000, std::vector<U8>(8, 0x00)),
      Classic(0x7FF, std::vector<U8>(8, 0xFF)),
      Classic(0x1ABCDEF0, Ramp(5), true),
      remote,
      Fd(0x123, Ramp(16)),
      Fd(0x0, {}),
      Fd(0x15555555, std::vector<U8>(20, 0x00), true),
      Fd(0x7FF, std::vector<U8>(64, 0xFF)),
  };
  for (const FrameSpec& spec : frames) {
    SCOPED_TRACE("id " + std::to_string(spec.id) + (spec.fd ? " FD" : " classic") + " bytes " +
                 std::to_string(spec.data.size()));
    const EncodedFrame frame = EncodeFrame(spec);
    const std::size_t delimiter = cantest::IndexOfBit(frame, BitKind::CrcDelim);
    // The loop below indexes every bit before the delimiter, so the delimiter must have been
    // found.
    ASSERT_LT(delimiter, frame.bits.size());
    // Collects the message and, since the delimiter comes right after it, the CRC sequence too. In
    // FD frames the stuff count and its parity bit are included, as only fixed stuff bits are
    // skipped.
    std::vector<bool> checked;
    for (std::size_t i = 0; i < delimiter; ++i) {
      const BitKind kind = frame.bits[i].kind;
      // Classic CRCs cover the bits before stuffing; FD CRCs cover the dynamic stuff
      // bits but not the fixed ones.
      const bool skip = spec.fd ? kind == BitKind::FixedStuff : kind == BitKind::DynamicStuff;
      if (!skip) {
        checked.push_back(frame.bits[i].recessive);
      }
    }
    const U32 residue = !spec.fd               ? cantest::Crc15(checked)
                        : frame.crcBits == 17u ? cantest::Crc17(checked)
                                               : cantest::Crc21(checked);
    EXPECT_EQ(residue, 0u);
    // A zero residue speaks for the bits on the wire; this ties them to the crc value the encoder
    // reports.
    EXPECT_EQ(ValueOf(BitsOfKind(frame, BitKind::Crc)), frame.crc);
    EXPECT_EQ(BitsOfKind(frame, BitKind::Crc).size(), frame.crcBits);
  }
}

// ---------------------------------------------------------------------------
// Bit layout

TEST(EncoderLayout, ClassicExampleFrameBitByBit) {
  const EncodedFrame frame = EncodeFrame(Classic(0x123, Ramp(2)));
  // Worked out by hand: SOF, id 0x123, RTR IDE r0, DLC 2 with a stuff bit after five
  // dominant bits, bytes 0x03 0x14 with one stuff bit, CRC 0x1FD8 with one stuff bit
  // after five recessive bits, delimiter, ACK slot, ACK delimiter, EOF.
  const std::string expected = std::string("0") + "00100100011" + "000" + "00" + "1" + "10" +
                               "0000" + "1" + "0011" + "00010100" + "0011111" + "0" + "11011000" +
                               "1" + "0" + "1" + "1111111";
  // 50 field bits (1 + 11 + 3 + 4 + 16 + 15) and 3 stuff bits make 53; delimiter, ACK slot, ACK
  // delimiter and seven EOF bits bring the frame to 63.
  EXPECT_EQ(LevelString(frame.bits), expected);
  EXPECT_EQ(frame.bits.size(), 63u);
  EXPECT_EQ(frame.stuffCount, 3u);
  EXPECT_EQ(KindRuns(frame.bits, true),
            "SOF*1 BaseId*11 RTR*1 IDE*1 r0*1 DLC*2 DynamicStuff*1 DLC*2 Data*4 DynamicStuff*1 "
            "Data*12 CRC*7 DynamicStuff*1 CRC*8 CrcDelim*1 AckSlot*1 AckDelim*1 EOF*7");
  for (const EncodedBit& bit : frame.bits) {
    EXPECT_FALSE(bit.dataPhase);
  }
}

TEST(EncoderLayout, FdExampleFrame) {
  FrameSpec spec = Fd(0x123, Ramp(16));
  const EncodedFrame frame = EncodeFrame(spec);
  EXPECT_EQ(frame.dlc, 10u);
  // 16 bits up to res, BRS, 166 data-phase bits including 6 dynamic stuff bits, the CRC delimiter,
  // then 9 bits of ACK and EOF.
  EXPECT_EQ(frame.bits.size(), 193u);
  EXPECT_EQ(KindRuns(frame.bits, false),
            "SOF*1 BaseId*11 RRS*1 IDE*1 FDF*1 res*1 BRS*1 ESI*1 DLC*4 Data*128 FixedStuff*1 "
            "StuffCount*3 StuffParity*1 FixedStuff*1 CRC*4 FixedStuff*1 CRC*4 FixedStuff*1 CRC*4 "
            "FixedStuff*1 CRC*4 FixedStuff*1 CRC*1 CrcDelim*1 AckSlot*1 AckDelim*1 EOF*7");
  // SOF to ESI can be compared by position because the longest run in this stretch is three bits,
  // so no stuff bit falls inside it.
  EXPECT_EQ(LevelString(frame.bits, 0, 18), "000100100011"
                                            "00"
                                            "1"
                                            "0"
                                            "1"
                                            "0");
  EXPECT_EQ(ValueOf(BitsOfKind(frame, BitKind::Dlc)), 10u);

  // Stuff count 6 is Gray 101 with even parity bit 0.
  const std::size_t count = cantest::IndexOfBit(frame, BitKind::StuffCount);
  EXPECT_EQ(LevelString(frame.bits, count, count + 4), "1010");

  const std::size_t brs = cantest::IndexOfBit(frame, BitKind::Brs);
  const std::size_t delimiter = cantest::IndexOfBit(frame, BitKind::CrcDelim);
  for (std::size_t i = 0; i < frame.bits.size(); ++i) {
    // BRS and the CRC delimiter are not marked as data phase, although the rate changes partway
    // through both of them.
    EXPECT_EQ(frame.bits[i].dataPhase, i > brs && i < delimiter) << "bit " << i;
    if (frame.bits[i].kind == BitKind::FixedStuff) {
      // A fixed stuff bit is the complement of the bit before it, whatever the run length.
      EXPECT_NE(frame.bits[i].recessive, frame.bits[i - 1].recessive) << "bit " << i;
    }
  }

  // Without rate switching an FD frame stays at the nominal rate throughout.
  spec.brs = false;
  for (const EncodedBit& bit : EncodeFrame(spec).bits) {
    EXPECT_FALSE(bit.dataPhase);
  }
}

// The order and length of every field in each frame format, dynamic stuff bits left out.
TEST(EncoderLayout, FieldOrderPerFormat) {
  FrameSpec remote = Classic(0x2A5, {});
  remote.remote = true;
  remote.dlc = 3;
  struct Case {
    FrameSpec spec;
    const char* runs;
  };
  // FD frames put a fixed stuff bit before the stuff count and after each group of four bits that
  // follows. A 17-bit CRC thus splits into four groups of four plus one bit, a 21-bit CRC into
  // five groups plus one.
  const std::vector<Case> cases = {
      {Classic(0x12345678, Ramp(1), true),
       "SOF*1 BaseId*11 SRR*1 IDE*1 ExtId*18 RTR*1 r1*1 r0*1 DLC*4 Data*8 CRC*15 CrcDelim*1 "
       "AckSlot*1 AckDelim*1 EOF*7"},
      {remote, "SOF*1 BaseId*11 RTR*1 IDE*1 r0*1 DLC*4 CRC*15 CrcDelim*1 AckSlot*1 AckDelim*1 "
               "EOF*7"},
      {Fd(0x0, {}), "SOF*1 BaseId*11 RRS*1 IDE*1 FDF*1 res*1 BRS*1 ESI*1 DLC*4 FixedStuff*1 "
                    "StuffCount*3 StuffParity*1 FixedStuff*1 CRC*4 FixedStuff*1 CRC*4 "
                    "FixedStuff*1 CRC*4 FixedStuff*1 CRC*4 FixedStuff*1 CRC*1 CrcDelim*1 "
                    "AckSlot*1 AckDelim*1 EOF*7"},
      {Fd(0x12345678, Ramp(20), true),
       "SOF*1 BaseId*11 SRR*1 IDE*1 ExtId*18 RRS*1 FDF*1 res*1 BRS*1 ESI*1 DLC*4 Data*160 "
       "FixedStuff*1 StuffCount*3 StuffParity*1 FixedStuff*1 CRC*4 FixedStuff*1 CRC*4 "
       "FixedStuff*1 CRC*4 FixedStuff*1 CRC*4 FixedStuff*1 CRC*4 FixedStuff*1 CRC*1 CrcDelim*1 "
       "AckSlot*1 AckDelim*1 EOF*7"},
  };
  for (const Case& c : cases) {
    const EncodedFrame frame = EncodeFrame(c.spec);
    EXPECT_EQ(KindRuns(frame.bits, false), c.runs);
    if (c.spec.extended) {
      // The base part carries the upper 11 bits and the extension the lower 18. 0x12345678 is sent
      // as 0x48D and 0x05678.
      const U64 id = (ValueOf(BitsOfKind(frame, BitKind::BaseId)) << 18) |
                     ValueOf(BitsOfKind(frame, BitKind::ExtId));
      EXPECT_EQ(id, c.spec.id);
    }
  }
  // 20 bytes exceed the 16 that the 17-bit CRC serves.
  EXPECT_EQ(EncodeFrame(Fd(0x12345678, Ramp(20), true)).crcBits, 21u);
  EXPECT_EQ(ValueOf(BitsOfKind(EncodeFrame(remote), BitKind::Dlc)), 3u);
  // Recessive RTR marks the remote frame; at() throws if the encoder produced no RTR bit.
  EXPECT_TRUE(BitsOfKind(EncodeFrame(remote), BitKind::Rtr).at(0));
}

// Sets each bit against its default to show that the encoder sends what it is given, even values a
// normal frame would not carry. Comparing with a one-element vector also checks that the bit
// occurs exactly once.
TEST(EncoderLayout, FixedAndReservedBitsAsAsked) {
  FrameSpec fd = Fd(0x5A5A5A5, Ramp(3), true);
  fd.srrRecessive = false;
  fd.rrsRecessive = true;
  fd.resRecessive = true;
  fd.esiRecessive = true;
  fd.ack = false;
  fd.eofBits = 2;
  const EncodedFrame f = EncodeFrame(fd);
  EXPECT_EQ(BitsOfKind(f, BitKind::Srr), std::vector<bool>{false});
  EXPECT_EQ(BitsOfKind(f, BitKind::Rrs), std::vector<bool>{true});
  EXPECT_EQ(BitsOfKind(f, BitKind::Res), std::vector<bool>{true});
  EXPECT_EQ(BitsOfKind(f, BitKind::Esi), std::vector<bool>{true});
  // Without an acknowledging node the slot stays at the recessive level the sender puts there.
  EXPECT_EQ(BitsOfKind(f, BitKind::AckSlot), std::vector<bool>{true});
  EXPECT_EQ(BitsOfKind(f, BitKind::Eof).size(), 2u);

  FrameSpec classic = Classic(0x1234567, Ramp(1), true);
  classic.r0Recessive = true;
  classic.r1Recessive = true;
  const EncodedFrame c = EncodeFrame(classic);
  EXPECT_EQ(BitsOfKind(c, BitKind::R0), std::vector<bool>{true});
  EXPECT_EQ(BitsOfKind(c, BitKind::R1), std::vector<bool>{true});
  // SRR and ACK were left alone in this frame, so these two lines pin their defaults: recessive
  // SRR, dominant ACK slot.
  EXPECT_EQ(BitsOfKind(c, BitKind::Srr), std::vector<bool>{true});
  EXPECT_EQ(BitsOfKind(c, BitKind::AckSlot), std::vector<bool>{false});
}

TEST(EncoderLayout, DlcAndPayloadLength) {
  // Indexed by DLC. Up to 8 it equals the length; above that the steps widen, so 9 means 12 bytes
  // and 15 means 64.
  const U32 fdLengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
  for (U32 dlc = 0; dlc < 16; ++dlc) {
    EXPECT_EQ(cantest::FdDlcToLength(dlc), fdLengths[dlc]);
    EXPECT_EQ(cantest::ClassicDlcToLength(dlc), std::min(dlc, 8u));
    // The DLC is left unset, so the encoder has to find it from the length, the reverse of the
    // lookup just checked.
    FrameSpec fd = Fd(0x100, Ramp(fdLengths[dlc]));
    const EncodedFrame frame = EncodeFrame(fd);
    EXPECT_EQ(frame.dlc, dlc);
    EXPECT_EQ(BitsOfKind(frame, BitKind::Data).size(), 8u * fdLengths[dlc]);
    // The switch lies between DLC 10 (16 bytes, 17 bits) and DLC 11 (20 bytes, 21 bits).
    EXPECT_EQ(frame.crcBits, fdLengths[dlc] <= 16 ? 17u : 21u);
  }
  FrameSpec classic = Classic(0x100, Ramp(8));
  // Classic frames may send a DLC of 9 to 15 with eight bytes. The field must carry 13 unchanged
  // while the payload stays at eight bytes.
  classic.dlc = 13;
  const EncodedFrame frame = EncodeFrame(classic);
  EXPECT_EQ(ValueOf(BitsOfKind(frame, BitKind::Dlc)), 13u);
  EXPECT_EQ(BitsOfKind(frame, BitKind::Data), cantest::BytesToBits(Ramp(8)));
}

// Each entry breaks one rule, so a missing check in the encoder shows as one failing case number,
// counted in the order of insertion.
TEST(EncoderLayout, RefusesFramesThatCannotBeSent) {
  std::vector<FrameSpec> bad;
  bad.push_back(Classic(0x1, Ramp(9)));
  // No FD DLC stands for 9 bytes; the lengths go from 8 to 12.
  bad.push_back(Fd(0x1, Ramp(9)));
  // 0x800 needs 12 bits, and a standard identifier has 11. The next entry does the same for 29
  // bits.
  bad.push_back(Classic(0x800, {}));
  bad.push_back(Classic(0x20000000, {}, true));
  FrameSpec wrongDlc = Fd(0x1, Ramp(8));
  // In an FD frame DLC 9 calls for 12 bytes, not 8.
  wrongDlc.dlc = 9;
  bad.push_back(wrongDlc);
  FrameSpec classicDlc = Classic(0x1, Ramp(3));
  // A classic DLC above 8 still means eight bytes, so three don't match it.
  classicDlc.dlc = 9;
  bad.push_back(classicDlc);
  FrameSpec remoteWithData = Classic(0x1, Ramp(1));
  remoteWithData.remote = true;
  bad.push_back(remoteWithData);
  // CAN FD has no remote frames.
  FrameSpec fdRemote = Fd(0x1, {});
  fdRemote.remote = true;
  bad.push_back(fdRemote);
  FrameSpec dlc16 = Classic(0x1, Ramp(8));
  // The DLC field is four bits wide, so 15 is the highest value; the payload of eight bytes is
  // itself acceptable.
  dlc16.dlc = 16;
  bad.push_back(dlc16);
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_THROW(EncodeFrame(bad[i]), std::invalid_argument) << "case " << i;
  }
}

// ---------------------------------------------------------------------------
// Stuffing

// Walks the stuffing region with its own run counter: after every five equal bits
// the next bit must be a dynamic stuff bit of the other level, and no dynamic stuff
// bit may stand anywhere else. In FD frames a run of five that closes the data
// field is followed by the first fixed stuff bit instead.
void ExpectStuffRule(const FrameSpec& spec, const EncodedFrame& frame) {
  // Dynamic stuffing runs through the CRC in a classic frame but stops at the first fixed stuff
  // bit in an FD frame.
  const std::size_t end = spec.fd ? cantest::IndexOfBit(frame, BitKind::FixedStuff)
                                  : cantest::IndexOfBit(frame, BitKind::CrcDelim);
  ASSERT_LT(end, frame.bits.size());
  int run = 0;
  bool level = false;
  U32 stuffBits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const EncodedBit& bit = frame.bits[i];
    if (run == 5) {
      EXPECT_EQ(bit.kind, BitKind::DynamicStuff) << "bit " << i;
      EXPECT_NE(bit.recessive, level) << "bit " << i;
    } else {
      EXPECT_NE(bit.kind, BitKind::DynamicStuff) << "bit " << i;
    }
    stuffBits += bit.kind == BitKind::DynamicStuff ? 1 : 0;
    // A stuff bit counts as the first bit of the next run. After 00000 and its stuff bit 1, four
    // more recessive bits complete a run of five and call for another stuff bit.
    run = (i > 0 && bit.recessive == level) ? run + 1 : 1;
    level = bit.recessive;
  }
  EXPECT_EQ(stuffBits, frame.stuffCount);

  // From SOF to the last CRC bit no six consecutive bits are equal.
  const std::size_t delimiter = cantest::IndexOfBit(frame, BitKind::CrcDelim);
  // This second pass looks at levels alone and, for FD frames, also covers the stuff count and
  // CRC, where the fixed stuff bits must break up the runs.
  run = 0;
  for (std::size_t i = 0; i < delimiter; ++i) {
    run = (i > 0 && frame.bits[i].recessive == frame.bits[i - 1].recessive) ? run + 1 : 1;
    EXPECT_LE(run, 5) << "bit " << i;
  }

  // The payload survives stuffing.
  EXPECT_EQ(BitsOfKind(frame, BitKind::Data), cantest::BytesToBits(spec.data));
}

TEST(EncoderStuffing, RuleHoldsAcrossPayloads) {
  // All-dominant and all-recessive payloads force the most stuffing, 0x55 and 0xAA almost none.
  // Identifier 0x3E0 places five recessive bits right before five dominant ones, so the stuff bit
  // after the first run already counts towards the second.
  const std::vector<FrameSpec> frames = {
      Classic(0x000, {}),
      Classic(0x000, std::vector<U8>(8, 0x00)),
      Classic(0x7FF, std::vector<U8>(8, 0xFF)),
      Classic(0x555, std::vector<U8>(8, 0x55)),
      Classic(0x3E0, {0x0F, 0xF0, 0x0F, 0xF0}),
      Classic(0x1FFFFFFF, std::vector<U8>(8, 0xFF), true),
      Classic(0x00000000, std::vector<U8>(8, 0x00), true),
      Fd(0x000, {}),
      Fd(0x000, std::vector<U8>(64, 0x00)),
      Fd(0x7FF, std::vector<U8>(64, 0xFF)),
      Fd(0x555, std::vector<U8>(12, 0xAA)),
      Fd(0x1FFFFFFF, std::vector<U8>(24, 0xFF), true),
      Fd(0x00000000, std::vector<U8>(48, 0x00), true),
      Fd(0x123, Ramp(32)),
      Fd(0x555, {0xE0}),
      Fd(0x555, {0xF0}),
  };
  for (const FrameSpec& spec : frames) {
    SCOPED_TRACE("id " + std::to_string(spec.id) + (spec.fd ? " FD" : " classic") + " bytes " +
                 std::to_string(spec.data.size()));
    ExpectStuffRule(spec, EncodeFrame(spec));
  }
}

// Stuff counts worked out by hand for frames whose headers are easy to follow
// (identifier 0x555 alternates; BRS recessive, ESI dominant).
TEST(EncoderStuffing, FdStuffCountAndClosingRun) {
  struct Case {
    FrameSpec spec;
    U32 stuffCount;
    // Three Gray-coded bits of the count modulo 8, then the even parity bit.
    const char* countAndParity;
    bool closesWithFiveEqual; // the data field ends in five equal bits: no stuff bit there
  };
  // For thirteen: DLC 8 is 1000, so three dominant bits precede the 64 of the payload, and 67 / 5
  // gives 13 full runs. Gray code for 5 is 111, with parity 1.
  const std::vector<Case> cases = {
      // SOF, id, RRS, IDE: 14 dominant bits, stuffed twice; ESI and DLC 0 end in five.
      {Fd(0x000, {}), 2, "0110", true},
      // DLC ...1 then 1110 0000: five dominant bits close the data field.
      {Fd(0x555, {0xE0}), 0, "0000", true},
      // DLC ...1 then 0001 1111: five recessive bits close the data field.
      {Fd(0x555, {0x1F}), 0, "0000", true},
      // A stuff bit after 1111 opens the closing run of five dominant bits.
      {Fd(0x555, {0xF0}), 1, "0011", true},
      {Fd(0x555, {0xC0}), 1, "0011", false},
      // 3 + 64 dominant bits: 13 stuff bits, 13 mod 8 = 5.
      {Fd(0x555, std::vector<U8>(8, 0x00)), 13, "1111", false},
      // 64 recessive bits: 12 stuff bits, 12 mod 8 = 4.
      {Fd(0x555, std::vector<U8>(8, 0xFF)), 12, "1100", false},
      {Fd(0x123, Ramp(16)), 6, "1010", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("id " + std::to_string(c.spec.id) + " bytes " +
                 std::to_string(c.spec.data.size()));
    const EncodedFrame frame = EncodeFrame(c.spec);
    EXPECT_EQ(frame.stuffCount, c.stuffCount);
    const std::size_t fixed = cantest::IndexOfBit(frame, BitKind::FixedStuff);
    // The five bits before the first fixed stuff bit are read below, so the subtraction must not
    // go under zero.
    ASSERT_GE(fixed, 5u);
    // Skips the fixed stuff bit itself and reads the four bits after it.
    EXPECT_EQ(LevelString(frame.bits, fixed + 1, fixed + 5), c.countAndParity);
    const std::string closing = LevelString(frame.bits, fixed - 5, fixed);
    EXPECT_EQ(closing == "00000" || closing == "11111", c.closesWithFiveEqual) << closing;
    // Even when the data closes with five equal bits, no dynamic stuff bit may be added; the fixed
    // one takes over its role.
    EXPECT_NE(frame.bits[fixed - 1].kind, BitKind::DynamicStuff);
    ExpectStuffRule(c.spec, frame);
  }
}

// In this code neighbouring counts differ in one bit. Going up to 15 also checks the wrap: 13 is
// treated as 5 and gives 111.
TEST(EncoderStuffing, GrayCodeOfStuffCount) {
  const U32 gray[8] = {0b000, 0b001, 0b011, 0b010, 0b110, 0b111, 0b101, 0b100};
  for (U32 n = 0; n < 16; ++n) {
    EXPECT_EQ(cantest::StuffCountGray(n), gray[n % 8]) << n;
  }
}

// ---------------------------------------------------------------------------
// Rendered capture

bool RecessiveAt(const ChannelCapture& capture, U64 sample, bool inverted) {
  // Counts the transitions at or before the sample, so a transition's own sample already has the
  // new level. With an initial high level and transitions at 100 and 110, sample 99 is high, 100
  // low and 110 high again. The binary search needs sorted transitions.
  const auto edges = static_cast<std::size_t>(
      std::upper_bound(capture.transitions.begin(), capture.transitions.end(), sample) -
      capture.transitions.begin());
  // An odd number of transitions flips the initial level. High means recessive unless the line is
  // inverted.
  const bool high = (capture.initialState == HighLevel) != (edges % 2 == 1);
  return high != inverted;
}

void ExpectWellFormed(const ChannelCapture& capture) {
  for (std::size_t i = 0; i < capture.transitions.size(); ++i) {
    // Transitions must strictly rise, and the first must come after sample 0, whose level is given
    // by initialState.
    EXPECT_GT(capture.transitions[i], i == 0 ? 0u : capture.transitions[i - 1]);
    EXPECT_LE(capture.transitions[i], capture.lastSample);
  }
}

// A mix of frames, each at its own rates, written back to back.
std::vector<PlacedBit> WriteTraffic(BusWriter& writer, int repeats) {
  // Covers an FD frame that never leaves the nominal rate, next to switched FD frames and a
  // classic one.
  FrameSpec unswitched = Fd(0x0F0, std::vector<U8>(12, 0x0F));
  unswitched.brs = false;
  const std::vector<FrameSpec> frames = {Fd(0x123, Ramp(16)), Classic(0x1ABCDEF, Ramp(8), true),
                                         Fd(0x7FF, std::vector<U8>(64, 0xFF)), unswitched,
                                         Fd(0x000, std::vector<U8>(20, 0x00), true)};
  // Holds frame bits only. The idle bits are left out, so the last bit of one frame and the first
  // of the next are not adjacent in time.
  std::vector<PlacedBit> all;
  writer.Idle(11);
  for (int r = 0; r < repeats; ++r) {
    for (const FrameSpec& spec : frames) {
      std::vector<PlacedBit> placed = writer.WriteFrame(spec);
      all.insert(all.end(), placed.begin(), placed.end());
      writer.Idle(3);
    }
  }
  return all;
}

struct TimingCase {
  double sampleRate, nominalRate, dataRate;
};

const std::vector<TimingCase> kTimings = {
    {40e6, 1e6, 4e6},   // whole samples per bit in both phases
    {10e6, 500e3, 2e6}, // 20 and 5 samples per bit
    {7e6, 1e6, 3e6},    // 7 and 2.33 samples per bit
    {10e6, 3e6, 3e6},   // 3.33 samples per bit, no rate switch
};

TEST(EncoderCapture, SampledLevelsMatchBits) {
  for (const TimingCase& t : kTimings) {
    SCOPED_TRACE(std::to_string(t.sampleRate) + " S/s " + std::to_string(t.nominalRate) + "/" +
                 std::to_string(t.dataRate) + " bit/s");
    BusWriter writer(BusTiming{t.sampleRate, t.nominalRate, t.dataRate});
    const std::vector<PlacedBit> bits = WriteTraffic(writer, 8);
    // Makes sure there is enough traffic for a slow drift in bit positions to show, and that the
    // loop below does not pass on an empty list.
    ASSERT_GT(bits.size(), 10000u);
    const ChannelCapture capture = writer.Finish();
    ExpectWellFormed(capture);
    EXPECT_EQ(capture.initialState, HighLevel);
    int failures = 0;
    // Stops after ten failures, since one misplaced bit tends to shift all those after it and
    // would flood the log.
    for (std::size_t i = 0; i < bits.size() && failures < 10; ++i) {
      // The tolerance of 1e-12 s in the next check absorbs rounding in the floating-point times;
      // it is tiny beside the shortest sample period used here, 25 ns at 40 MS/s.
      const PlacedBit& b = bits[i];
      // startSample is the first sample instant at or after the bit's start.
      const bool firstSampleRight =
          b.startSample / t.sampleRate >= b.startTime - 1e-12 &&
          (b.startSample == 0 || (b.startSample - 1) / t.sampleRate < b.startTime - 1e-12);
      // Bits that meet in time must also meet in samples, with none shared or lost. Where idle
      // time separates two frames the check does not apply.
      const bool contiguous = i == 0 || bits[i - 1].endTime != b.startTime ||
                              bits[i - 1].endSample + 1 == b.startSample;
      // The middle of the bit is where a decoder would look, so its sample must belong to this bit
      // even at 2.33 samples per bit.
      const U64 centre = static_cast<U64>(std::floor((b.startTime + b.endTime) / 2 * t.sampleRate));
      bool levelsRight = centre >= b.startSample && centre <= b.endSample;
      for (U64 s = b.startSample; s <= b.endSample; ++s) {
        levelsRight = levelsRight && RecessiveAt(capture, s, false) == b.bit.recessive;
      }
      if (!firstSampleRight || !contiguous || !levelsRight) {
        ADD_FAILURE() << "bit " << i << " (" << cantest::BitKindName(b.bit.kind) << ") samples "
                      << b.startSample << ".." << b.endSample;
        ++failures;
      }
    }
  }
}

TEST(EncoderCapture, BitDurationsFollowThePhases) {
  const double n = 500e3;
  const double d = 2e6;
  BusTiming timing{10e6, n, d};
  // The two sample points differ from each other, so using one in place of the other changes the
  // durations expected below.
  timing.nominalSamplePoint = 0.7;
  timing.dataSamplePoint = 0.6;
  BusWriter writer(timing);
  writer.Idle(4);
  EXPECT_DOUBLE_EQ(writer.Now(), 4 / n);
  const std::vector<PlacedBit> bits = writer.WriteFrame(Fd(0x123, Ramp(16)));
  ASSERT_EQ(bits.size(), 193u);
  EXPECT_DOUBLE_EQ(bits.front().startTime, 4 / n);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    const PlacedBit& b = bits[i];
    double expected = 1 / n;
    if (b.bit.kind == BitKind::Brs) {
      // The rate changes at the sample point of BRS: 70% of a nominal bit, then the remaining 40%
      // of a data bit, 1.4 + 0.2 = 1.6 µs.
      expected = 0.7 / n + 0.4 / d;
    } else if (b.bit.kind == BitKind::CrcDelim) {
      // The way back: 60% of a data bit, then 30% of a nominal one, 0.3 + 0.6 = 0.9 µs.
      expected = 0.6 / d + 0.3 / n;
    } else if (b.bit.dataPhase) {
      expected = 1 / d;
    }
    EXPECT_NEAR(b.endTime - b.startTime, expected, 1e-12) << "bit " << i;
    if (i > 0) {
      // Compared exactly, because neighbouring bits must share one boundary value and leave no gap
      // or overlap.
      EXPECT_EQ(b.startTime, bits[i - 1].endTime);
    }
  }
  // 16 bits before BRS, 166 data-phase bits, then 9 nominal bits after the delimiter.
  const double total = 16 / n + (0.7 / n + 0.4 / d) + 166 / d + (0.6 / d + 0.3 / n) + 9 / n;
  // Adds up to 32 + 1.6 + 83 + 0.9 + 18 = 135.5 µs.
  EXPECT_NEAR(bits.back().endTime - bits.front().startTime, total, 1e-12);
  EXPECT_DOUBLE_EQ(writer.Now(), bits.back().endTime);
}

// 10,000 alternating bits at 7/3 samples per bit: bit k starts exactly at sample
// ceil(7k / 3), with no drift at the end.
TEST(EncoderCapture, NoDriftOverTenThousandBits) {
  BusWriter writer(BusTiming{7e6, 3e6, 3e6});
  std::vector<EncodedBit> bits;
  for (int k = 0; k < 10000; ++k) {
    // Bit 0 is recessive like the idle line, so it causes no transition; the other 9,999 bits each
    // start with one.
    bits.push_back({k % 2 == 0, BitKind::Idle, false});
  }
  writer.WriteBits(bits);
  // No trailing idle, so the capture ends with the last sample of the last bit.
  const ChannelCapture capture = writer.Finish(0);
  ASSERT_EQ(capture.transitions.size(), 9999u);
  for (U64 k = 1; k < 10000; ++k) {
    // (7k + 2) / 3 is the ceiling in integer arithmetic: bits 1, 2 and 3 start at samples 3, 5 and
    // 7. A bit length rounded and then summed would move away from this as k grows.
    ASSERT_EQ(capture.transitions[k - 1], (7 * k + 2) / 3) << "bit " << k;
  }
  EXPECT_EQ(capture.lastSample, (7u * 10000 + 2) / 3 - 1);
}

TEST(EncoderCapture, InversionMirrorsEveryLevel) {
  for (const TimingCase& t : kTimings) {
    BusWriter plain(BusTiming{t.sampleRate, t.nominalRate, t.dataRate});
    BusTiming invertedTiming{t.sampleRate, t.nominalRate, t.dataRate};
    invertedTiming.inverted = true;
    BusWriter inverted(invertedTiming);
    WriteTraffic(plain, 1);
    const std::vector<PlacedBit> bits = WriteTraffic(inverted, 1);
    const ChannelCapture a = plain.Finish();
    const ChannelCapture b = inverted.Finish();
    EXPECT_EQ(a.initialState, HighLevel);
    EXPECT_EQ(b.initialState, LowLevel);
    // Inversion swaps levels but not times, so both captures change at the same samples and differ
    // in their initial state.
    EXPECT_EQ(a.transitions, b.transitions);
    EXPECT_EQ(a.lastSample, b.lastSample);
    for (const PlacedBit& bit : bits) {
      ASSERT_EQ(RecessiveAt(b, bit.startSample, true), bit.bit.recessive);
    }
  }
}

// A glitch flips whatever level the line has, and the flip reaches the capture only where a sample
// instant falls inside it. At 0.1 µs per sample, 2.05 to 2.35 µs covers samples 21 to 23, giving
// transitions at 21 and 24.
TEST(EncoderCapture, GlitchInvertsItsInterval) {
  struct Case {
    double start, duration;
    std::vector<U64> transitions;
  };
  // 10 samples per bit; a dominant SOF at samples 100..109 follows ten bits of idle.
  const std::vector<Case> cases = {
      {2.05e-6, 0.30e-6, {21, 24, 100, 110}},  // dominant pulse in idle
      {2.01e-6, 0.05e-6, {100, 110}},          // holds no sample instant
      {10.2e-6, 0.5e-6, {100, 102, 107, 110}}, // recessive pulse inside SOF
      {9.5e-6, 1.0e-6, {95, 100, 105, 110}},   // straddles the SOF edge
      {10.5e-6, 1.0e-6, {100, 105, 110, 115}}, // SOF's tail and the idle after it
      {40.0e-6, 2.0e-6, {100, 110, 400, 420}}, // in the trailing idle
  };
  for (const Case& c : cases) {
    BusWriter writer(BusTiming{10e6, 1e6, 1e6});
    writer.Idle(10);
    writer.WriteBits({{false, BitKind::Sof, false}});
    writer.Idle(2);
    // Added before Finish, which produces the trailing idle; the last case therefore names a time
    // after the 13 µs written so far.
    writer.Glitch(c.start, c.duration);
    const ChannelCapture capture = writer.Finish(50);
    EXPECT_EQ(capture.transitions, c.transitions) << c.start;
    // 13 bits and 50 bits of trailing idle at 10 samples each make 630 samples, and a glitch adds
    // none.
    EXPECT_EQ(capture.lastSample, 629u);
  }
}

TEST(EncoderCapture, ErrorFrameAfterCut) {
  const BusTiming timing{10e6, 500e3, 2e6};
  const FrameSpec spec = Fd(0x123, Ramp(16));
  const EncodedFrame frame = EncodeFrame(spec);
  // Cuts before the first bit, inside the data phase, and at the ACK slot, where the bus is back
  // at the nominal rate.
  for (std::size_t cut : {std::size_t{0}, cantest::IndexOfBit(frame, BitKind::Data, 20),
                          cantest::IndexOfBit(frame, BitKind::AckSlot)}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    BusWriter whole(timing);
    BusWriter broken(timing);
    whole.Idle(5);
    broken.Idle(5);
    const std::vector<PlacedBit> reference = whole.WriteFrame(spec);
    const std::vector<PlacedBit> bits = broken.WriteFrameWithError(spec, cut, 6, 8);
    // The bits kept, then a six-bit error flag and an eight-bit delimiter.
    ASSERT_EQ(bits.size(), cut + 14);
    // Up to the cut the broken frame must match an undisturbed one written from the same starting
    // point.
    for (std::size_t i = 0; i < cut; ++i) {
      EXPECT_EQ(bits[i].startSample, reference[i].startSample);
      EXPECT_EQ(bits[i].bit.kind, reference[i].bit.kind);
    }
    // The flag follows the last bit kept. With nothing kept, it starts after the five idle bits,
    // at 10 µs.
    const double errorStart = cut == 0 ? 5 / 500e3 : reference[cut - 1].endTime;
    for (std::size_t i = cut; i < bits.size(); ++i) {
      const bool flag = i < cut + 6;
      EXPECT_EQ(bits[i].bit.kind, flag ? BitKind::ErrorFlag : BitKind::ErrorDelim);
      EXPECT_EQ(bits[i].bit.recessive, !flag);
      // Error bits last 2 µs each, the nominal bit time, even when the cut falls in the data
      // phase.
      EXPECT_NEAR(bits[i].startTime, errorStart + static_cast<double>(i - cut) / 500e3, 1e-12);
    }
    const ChannelCapture capture = broken.Finish();
    for (std::size_t i = cut; i < bits.size(); ++i) {
      // Checks the first and last sample of each error bit: dominant through the flag, recessive
      // through the delimiter.
      EXPECT_EQ(RecessiveAt(capture, bits[i].startSample, false), i >= cut + 6);
      EXPECT_EQ(RecessiveAt(capture, bits[i].endSample, false), i >= cut + 6);
    }
  }
  BusWriter writer(timing);
  // A cut beyond the end of the frame is refused.
  EXPECT_THROW(writer.WriteFrameWithError(spec, frame.bits.size() + 1), std::invalid_argument);
}

} // namespace
