// End-to-end decoding: frames written by the independent encoder, decoded by the real
// analyzer through the host library, checked field by field and sample by sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CanTestEncoder.h"
#include "DecodeHarness.h"

using namespace decode_harness;
using cantest::BitKind;
using cantest::BusTiming;
using cantest::BusWriter;
using cantest::ClassicFrame;
using cantest::EncodedBit;
using cantest::EncodedFrame;
using cantest::EncodeFrame;
using cantest::FrameSpec;
using cantest::PlacedBit;

namespace {

// Gives 3, 20, 37 and so on, wrapping at 256 (index 15 is 258, stored as 2). The step of 17 is
// odd, so values do not repeat within 256 bytes and a swapped or doubled byte shows up in a
// 64-byte frame.
std::vector<U8> CountingBytes(size_t n, U8 first = 0) {
  std::vector<U8> bytes(n);
  for (size_t i = 0; i < n; ++i) {
    bytes[i] = static_cast<U8>(first + i * 17 + 3);
  }
  return bytes;
}

// A nominal sampling point that puts the decoder's data-phase reads well inside each
// data bit for the given ratio of the two rates.
double NominalSamplePointFor(U32 ratio) {
  // The general formula below would give 0 for ratio 1, and an unsigned wrap for ratio 0.
  if (ratio <= 1) {
    return 0.75;
  }
  if (ratio == 2) {
    return 0.875;
  }
  // Places the switch one data bit time before the end of the nominal bit: 0.75 for ratio 4, 0.875
  // for ratio 8. For ratio 2 this would be 0.5, which is why that case is set apart above.
  return static_cast<double>(ratio - 1) / ratio;
}

// Gives the sender the same rates and polarity as the decoder settings. The ratio is a
// whole-number division, so headerRate must not be zero and the data rate should be a multiple of
// it for the sampling point to fit.
BusTiming TimingFor(const DecodeSettings& s, double sample_rate) {
  BusTiming timing;
  timing.sampleRate = sample_rate;
  timing.nominalRate = s.headerRate;
  timing.dataRate = s.dataRate;
  timing.nominalSamplePoint = NominalSamplePointFor(s.dataRate / s.headerRate);
  timing.dataSamplePoint = 0.8;
  timing.inverted = s.inverted;
  return timing;
}

// Both ends count as inside, so a read on the first or last sample of a bit is accepted.
bool Within(U64 sample, const PlacedBit& bit) {
  return sample >= bit.startSample && sample <= bit.endSample;
}

// The result points into the given vector, which must outlive it and stay unchanged. Sending order
// is kept, and stuff bits have kinds of their own, so asking for data bits gives a gapless run in
// which byte i starts at index 8 * i.
std::vector<const PlacedBit*> BitsOfKind(const std::vector<PlacedBit>& bits, BitKind kind) {
  std::vector<const PlacedBit*> out;
  for (const PlacedBit& b : bits) {
    if (b.bit.kind == kind) {
      out.push_back(&b);
    }
  }
  return out;
}

U8 IdentifierKind(const FrameSpec& spec) {
  if (spec.fd) {
    return spec.extended ? FdExtendedId : FdStandardId;
  }
  return spec.extended ? ExtendedId : StandardId;
}

// Checks that the records and markers of one decoded frame match what was sent.
void ExpectFrameDecoded(const DecodeResult& result, size_t first_record, const FrameSpec& spec,
                        const cantest::EncodedFrame& encoded, const std::vector<PlacedBit>& bits,
                        const std::string& label) {
  // The trace adds the label to each failure below. A failing ASSERT leaves just this function,
  // and the calling test goes on.
  SCOPED_TRACE(label);
  const bool remote = spec.remote && !spec.fd;
  const size_t byte_count =
      spec.fd ? cantest::FdDlcToLength(encoded.dlc) : cantest::ClassicDlcToLength(encoded.dlc);
  // A remote frame still reports the byte count of its length code in the control record, but has
  // no data records.
  const size_t data_records = remote ? 0 : byte_count;
  // Identifier, control, CRC and ACK make the fixed four. This must hold before the pointer below
  // is indexed.
  ASSERT_GE(result.records.size(), first_record + 4 + data_records);
  const Frame* r = &result.records[first_record];

  // Identifier: from SOF to the last bit before the control field proper.
  EXPECT_EQ(r[0].type, IdentifierKind(spec));
  EXPECT_EQ(r[0].word1, spec.id);
  EXPECT_EQ(r[0].flags, remote ? RemoteFlag : 0);
  // The identifier record reaches past the identifier bits themselves: to the FDF bit in an FD
  // frame and to r0 in a classic one.
  const BitKind id_end_kind = spec.fd ? BitKind::Fdf : BitKind::R0;
  EXPECT_TRUE(Within(r[0].startSample, *BitsOfKind(bits, BitKind::Sof).front()));
  EXPECT_TRUE(Within(r[0].endSample, *BitsOfKind(bits, id_end_kind).front()));

  const auto dlc_bits = BitsOfKind(bits, BitKind::Dlc);
  EXPECT_EQ(r[1].type, ControlField);
  EXPECT_EQ(r[1].word1, byte_count);
  EXPECT_TRUE(Within(r[1].startSample, *dlc_bits.front()));
  EXPECT_TRUE(Within(r[1].endSample, *dlc_bits.back()));

  const auto data_bits = BitsOfKind(bits, BitKind::Data);
  for (size_t i = 0; i < data_records; ++i) {
    const Frame& byte = r[2 + i];
    EXPECT_EQ(byte.type, DataByteField) << "byte " << i;
    EXPECT_EQ(byte.word1, encoded.data[i]) << "byte " << i;
    // Byte 2, for example, must start within data bit 16 and end within data bit 23, however many
    // stuff bits lie between them.
    EXPECT_TRUE(Within(byte.startSample, *data_bits[8 * i])) << "byte " << i;
    EXPECT_TRUE(Within(byte.endSample, *data_bits[8 * i + 7])) << "byte " << i;
  }

  const Frame& crc = r[2 + data_records];
  const auto crc_bits = BitsOfKind(bits, BitKind::Crc);
  EXPECT_EQ(crc.type, CrcField);
  EXPECT_EQ(crc.word1, encoded.crc);
  EXPECT_TRUE(Within(crc.startSample, *crc_bits.front()));
  EXPECT_TRUE(Within(crc.endSample, *crc_bits.back()));

  const Frame& ack = r[3 + data_records];
  EXPECT_EQ(ack.type, AckField);
  EXPECT_EQ(ack.word1, spec.ack ? 1u : 0u);
  EXPECT_TRUE(Within(ack.startSample, *BitsOfKind(bits, BitKind::AckSlot).front()));
  EXPECT_TRUE(Within(ack.endSample, *BitsOfKind(bits, BitKind::AckDelim).front()));

  // One committed packet holding exactly this frame's records.
  const U64 packet = result.packetOf[first_record];
  // Must stop here on failure, since the value is used as an index into the packets next.
  ASSERT_NE(packet, AnalyzerResults::kNoPacket);
  EXPECT_EQ(result.packets[packet].first, first_record);
  // The last index is inclusive: a frame with 8 data bytes whose first record is 0 ends at record
  // 11.
  EXPECT_EQ(result.packets[packet].second, first_record + 3 + data_records);

  // Every bit from SOF to the ACK delimiter carries a marker; stuff bits exactly one
  // stuff marker, every other bit only plain ones.
  for (const PlacedBit& b : bits) {
    // Bits are in sending order, so everything up to and including the ACK delimiter has been
    // checked by now.
    if (b.bit.kind == BitKind::Eof) {
      break;
    }
    size_t plain = 0;
    size_t stuff = 0;
    // Scans the markers of the whole capture for each bit; those of other frames fall outside its
    // sample range and are not counted.
    for (const Marker& m : result.markers) {
      if (Within(m.sample, b)) {
        (m.type == HighlightedBit ? stuff : plain) += 1;
      }
    }
    const bool is_stuff = b.bit.kind == BitKind::DynamicStuff || b.bit.kind == BitKind::FixedStuff;
    if (is_stuff) {
      EXPECT_EQ(stuff, 1u) << "stuff bit at sample " << b.startSample;
      EXPECT_EQ(plain, 0u) << "stuff bit at sample " << b.startSample;
    } else if (b.bit.kind != BitKind::CrcDelim && b.bit.kind != BitKind::AckSlot) {
      // The FD delimiter and ACK slot may share the second delimiter read.
      EXPECT_GE(plain, 1u) << "bit at sample " << b.startSample;
      EXPECT_EQ(stuff, 0u) << "bit at sample " << b.startSample;
    }
  }
}

// The name becomes part of the test name, so it must be unique within the suite and use just
// letters, digits and underscores.
struct FormatCase {
  const char* name;
  FrameSpec spec;
};

// For a remote frame the byte count is stored as the length code, because there is no data to
// derive it from.
FrameSpec Spec(bool fd, bool extended, bool remote, U32 id, size_t bytes, bool brs = true) {
  FrameSpec spec;
  spec.fd = fd;
  spec.extended = extended;
  spec.remote = remote;
  spec.id = id;
  if (!remote) {
    spec.data = CountingBytes(bytes);
  } else {
    spec.dlc = static_cast<int>(bytes);
  }
  spec.brs = brs;
  return spec;
}

class DecoderFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DecoderFormats, DecodesEveryFieldAtItsSamples) {
  const FrameSpec& spec = GetParam().spec;
  DecodeSettings settings;
  settings.headerRate = 500000;
  settings.dataRate = 2000000;
  settings.sampleRate = 40000000;
  BusWriter writer(TimingFor(settings, settings.sampleRate));
  writer.Idle(20);
  const auto bits = writer.WriteFrame(spec);
  writer.Idle(20);
  // Encodes the frame a second time to get the length code and CRC to expect, apart from the
  // placed bits the writer returned.
  const auto encoded = cantest::EncodeFrame(spec);

  const DecodeResult result = Decode(writer.Finish(), settings);
  EXPECT_EQ(result.end, AnalysisEnd::EndOfCapture);
  EXPECT_TRUE(result.assertions.empty());
  ASSERT_EQ(result.packets.size(), 1u);
  ExpectFrameDecoded(result, 0, spec, encoded, bits, GetParam().name);
  const size_t data_records = (spec.remote && !spec.fd) ? 0 : encoded.data.size();
  // An exact count, so extra records after the checked frame fail too; the check above sets just a
  // lower bound.
  EXPECT_EQ(result.records.size(), 4 + data_records);
}

// The cases cover both identifier lengths, the remote flag, empty frames and FD with and without a
// rate switch. The 16-byte and 20-byte cases lie on either side of the change from CRC-17 to
// CRC-21, and the shifted identifier puts 0x123 in the base part and 1 in the extension.
INSTANTIATE_TEST_SUITE_P(
    AllFormats, DecoderFormats,
    ::testing::Values(
        FormatCase{"classic_base_data", Spec(false, false, false, 0x123, 8)},
        FormatCase{"classic_base_no_data", Spec(false, false, false, 0x7FF, 0)},
        FormatCase{"classic_base_remote_dlc3", Spec(false, false, true, 0x123, 3)},
        FormatCase{"classic_extended_data", Spec(false, true, false, (0x123u << 18) | 1, 5)},
        FormatCase{"classic_extended_remote_dlc4", Spec(false, true, true, 0x1ABCDEF0, 4)},
        FormatCase{"fd_base_brs_12", Spec(true, false, false, 0x42, 12)},
        FormatCase{"fd_base_brs_64_crc21", Spec(true, false, false, 0x555, 64)},
        FormatCase{"fd_base_no_brs_16_crc17", Spec(true, false, false, 0x0AA, 16, false)},
        FormatCase{"fd_extended_brs_20_crc21", Spec(true, true, false, 0x42, 20)},
        FormatCase{"fd_extended_no_brs_8", Spec(true, true, false, 0x1FFFFFFF, 8, false)},
        FormatCase{"fd_base_brs_empty", Spec(true, false, false, 0x001, 0)}),
    [](const ::testing::TestParamInfo<FormatCase>& case_info) {
      return std::string(case_info.param.name);
    });

// Data length codes map to byte counts differently in the two families.
TEST(DecoderDlc, ByteCountsOfEveryCode) {
  DecodeSettings settings;
  settings.headerRate = 500000;
  settings.dataRate = 2000000;
  BusWriter writer(TimingFor(settings, settings.sampleRate));
  writer.Idle(20);
  std::vector<std::pair<FrameSpec, cantest::EncodedFrame>> sent;
  for (int dlc = 0; dlc < 16; ++dlc) {
    for (bool fd : {false, true}) {
      FrameSpec spec;
      spec.fd = fd;
      spec.id = static_cast<U32>(0x100 + dlc);
      // Set explicitly because the data size cannot tell the classic codes 8 to 15 apart: they all
      // carry 8 bytes.
      spec.dlc = dlc;
      spec.data =
          CountingBytes(fd ? cantest::FdDlcToLength(static_cast<U32>(dlc)) : std::min(dlc, 8),
                        static_cast<U8>(dlc));
      writer.WriteFrame(spec);
      writer.Idle(3);
      sent.emplace_back(spec, cantest::EncodeFrame(spec));
    }
  }
  writer.Idle(20);
  const DecodeResult result = Decode(writer.Finish(), settings);
  // Packets are matched to sent frames by position below, so the counts must agree first.
  ASSERT_EQ(result.packets.size(), sent.size());
  for (size_t p = 0; p < sent.size(); ++p) {
    const FrameSpec& spec = sent[p].first;
    const Frame control = result.records[result.packets[p].first + 1];
    const U64 expected =
        spec.fd ? cantest::FdDlcToLength(static_cast<U32>(spec.dlc)) : std::min(spec.dlc, 8);
    EXPECT_EQ(control.word1, expected) << "dlc " << spec.dlc << (spec.fd ? " fd" : " classic");
    // FD code 9 means 12 bytes and so 16 records; classic code 9 means 8 bytes and 12 records.
    EXPECT_EQ(result.packets[p].second - result.packets[p].first + 1, 4 + expected);
    // The ACK record closes the packet, so the CRC is the one before it.
    EXPECT_EQ(result.records[result.packets[p].second - 1].word1, sent[p].second.crc);
  }
}

struct RatioCase {
  U32 header;
  U32 data;
  U32 sampleRate;
  bool inverted;
  const char* why;
};

class DecoderRatios : public ::testing::TestWithParam<RatioCase> {};

// Classic, FD with a data phase (CRC-17 and CRC-21) and FD without one, back to back
// and with short gaps, at each ratio of the two rates.
TEST_P(DecoderRatios, DecodesMixedTraffic) {
  const RatioCase& c = GetParam();
  DecodeSettings settings;
  settings.headerRate = c.header;
  settings.dataRate = c.data;
  settings.sampleRate = c.sampleRate;
  settings.inverted = c.inverted;
  BusWriter writer(TimingFor(settings, c.sampleRate));
  writer.Idle(12);
  const std::vector<FrameSpec> specs = {
      Spec(false, false, false, 0x65A, 8),    Spec(true, false, false, 0x123, 12),
      Spec(true, true, false, 0x1234567, 64), Spec(true, false, false, 0x3C3, 24, false),
      Spec(false, true, true, 0x0F0F0F0, 2),  Spec(true, true, false, 0x42, 0),
  };
  std::vector<std::vector<PlacedBit>> placed;
  for (size_t i = 0; i < specs.size(); ++i) {
    placed.push_back(writer.WriteFrame(specs[i]));
    // Alternates a 3-bit gap, as short as the intermission between frames, with an 11-bit one.
    writer.Idle(i % 2 == 0 ? 3 : 11);
  }
  const DecodeResult result = Decode(writer.Finish(), settings);
  ASSERT_EQ(result.packets.size(), specs.size()) << c.why;
  for (size_t i = 0; i < specs.size(); ++i) {
    ExpectFrameDecoded(result, result.packets[i].first, specs[i], cantest::EncodeFrame(specs[i]),
                       placed[i], std::string(c.why) + " frame " + std::to_string(i));
  }
  // A misplaced read can look like a run of dominant bits, so no error record may appear anywhere
  // in the capture, including between the packets.
  EXPECT_TRUE(result.OfType(ErrorFrame).empty());
}

// Several sample rates are chosen so that a data bit is not a whole number of samples, such as 13
// MHz / 1.5 Mbit/s = 8.67; rounding that added up from bit to bit would move reads into the wrong
// bit. Two cases also run with the line inverted.
INSTANTIATE_TEST_SUITE_P(
    Ratios, DecoderRatios,
    ::testing::Values(RatioCase{1000000, 1000000, 16000000, false, "ratio 1"},
                      RatioCase{500000, 1000000, 10000000, false, "ratio 2"},
                      RatioCase{500000, 1500000, 13000000, false, "ratio 3, 8.67 samples a bit"},
                      RatioCase{1000000, 4000000, 40000000, false, "ratio 4"},
                      RatioCase{1000000, 4000000, 17000000, true,
                                "ratio 4, 4.25 samples, inverted"},
                      RatioCase{250000, 1250000, 9000000, false, "ratio 5, 7.2 samples a bit"},
                      RatioCase{500000, 4000000, 40000000, false, "ratio 8"},
                      RatioCase{1000000, 8000000, 33000000, true, "ratio 8, 4.125 samples"}));

// A frame sent without a data phase at ratio 8 spans about 5,600 raw positions: the
// sampling table must hold it whole instead of cutting it and decoding its middle.
TEST(DecoderLongFrames, WholeFdFrameWithoutDataPhaseAtHighRatio) {
  DecodeSettings settings;
  settings.headerRate = 500000;
  settings.dataRate = 4000000;
  settings.sampleRate = 40000000;
  BusWriter writer(TimingFor(settings, settings.sampleRate));
  writer.Idle(20);
  // With the rate switch off, every bit lasts a nominal bit time, which is 8 raw positions at this
  // ratio.
  FrameSpec spec = Spec(true, true, false, 0x1FFFFFFF, 64, false);
  // Equal bits force a stuff bit after every five, so the 512 data bits alone bring about 100
  // more.
  spec.data.assign(64, 0x00); // worst-case stuffing
  const auto bits = writer.WriteFrame(spec);
  writer.Idle(20);
  const DecodeResult result = Decode(writer.Finish(), settings);
  ASSERT_EQ(result.packets.size(), 1u);
  EXPECT_EQ(result.records.size(), 4u + 64u);
  ExpectFrameDecoded(result, 0, spec, cantest::EncodeFrame(spec), bits, "64 zero bytes");
}

TEST(DecoderAck, UnacknowledgedFrameIsStillCommitted) {
  DecodeSettings settings;
  for (bool fd : {false, true}) {
    BusWriter writer(TimingFor(settings, settings.sampleRate));
    writer.Idle(20);
    FrameSpec spec = Spec(fd, false, false, 0x321, 4);
    // The ACK record must then hold 0, while the frame still forms a packet with its usual
    // records.
    spec.ack = false;
    const auto bits = writer.WriteFrame(spec);
    writer.Idle(20);
    const DecodeResult result = Decode(writer.Finish(), settings);
    ASSERT_EQ(result.packets.size(), 1u);
    ExpectFrameDecoded(result, 0, spec, cantest::EncodeFrame(spec), bits, fd ? "fd" : "classic");
  }
}

// An error flag mid-frame: the fields before it, then the error record, the packet
// cancelled, and no frame searched for before seven bit times of idle.
TEST(DecoderErrors, ErrorFlagCancelsThePacketAndWaitsForIdle) {
  DecodeSettings settings;
  settings.headerRate = 500000;
  settings.dataRate = 2000000;
  BusWriter writer(TimingFor(settings, settings.sampleRate));
  writer.Idle(20);
  const FrameSpec broken = Spec(true, false, false, 0x2AA, 8);
  const auto encoded = cantest::EncodeFrame(broken);
  // Cut inside the fourth data byte.
  size_t cut = 0;
  size_t data_seen = 0;
  for (; cut < encoded.bits.size(); ++cut) {
    // The count goes up on data bits alone, while cut indexes all bits, stuff bits included.
    // Stopping at the 28th data bit leaves three whole bytes and half of the fourth, so three data
    // records are expected.
    if (encoded.bits[cut].kind == BitKind::Data && ++data_seen == 8 * 3 + 4) {
      break;
    }
  }
  // Seven dominant bit times: a flag of exactly six may straddle one raw position short.
  const auto broken_bits = writer.WriteFrameWithError(broken, cut, 7, 3);
  // A frame right after the error delimiter, with too little idle before it, is skipped.
  writer.WriteFrame(Spec(false, false, false, 0x111, 1));
  // Together with the recessive end of the skipped frame, this gives the decoder far more than the
  // seven recessive bits it waits for.
  writer.Idle(20);
  const FrameSpec good = Spec(false, false, false, 0x222, 2);
  const auto good_bits = writer.WriteFrame(good);
  writer.Idle(20);

  const DecodeResult result = Decode(writer.Finish(), settings);
  // Identifier, control, three data bytes and the error record.
  ASSERT_GE(result.records.size(), 6u);
  EXPECT_EQ(result.records[0].type, FdStandardId);
  EXPECT_EQ(result.records[1].type, ControlField);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(result.records[2 + i].type, DataByteField);
    EXPECT_EQ(result.records[2 + i].word1, encoded.data[i]);
  }
  const Frame& error = result.records[5];
  ASSERT_EQ(error.type, ErrorFrame);
  const auto flag = BitsOfKind(broken_bits, BitKind::ErrorFlag);
  // The checks below index the flag bits, so their number is confirmed first.
  ASSERT_EQ(flag.size(), 7u);
  // The record spans from within the flag's second bit time to just past the run.
  EXPECT_GE(error.startSample, flag[0]->startSample);
  EXPECT_LE(error.startSample, flag[1]->endSample);
  EXPECT_GT(error.endSample, flag[4]->endSample);
  // Covers the fields read before the flag as well as the error record itself: cancelling the
  // packet leaves the records in place but belonging to none.
  for (size_t i = 0; i <= 5; ++i) {
    EXPECT_EQ(result.packetOf[i], AnalyzerResults::kNoPacket) << "record " << i;
  }
  // Only the frame after the long idle is decoded.
  ASSERT_EQ(result.packets.size(), 1u);
  // Six from the broken frame and six from the good one (identifier, control, two data bytes, CRC,
  // ACK); the skipped frame adds none.
  EXPECT_EQ(result.records.size(), 6u + 6u);
  ExpectFrameDecoded(result, 6, good, cantest::EncodeFrame(good), good_bits, "after error");
}

TEST(DecoderCaptureEnd, FrameCutByTheEndOfTheCaptureLeavesEarlierFrames) {
  DecodeSettings settings;
  BusWriter writer(TimingFor(settings, settings.sampleRate));
  writer.Idle(20);
  const FrameSpec first = Spec(false, false, false, 0x10, 1);
  const auto bits = writer.WriteFrame(first);
  writer.Idle(10);
  FrameSpec second = Spec(false, false, false, 0x20, 8);
  second.eofBits = 0;
  writer.WriteFrame(second);
  ChannelCapture capture = writer.Finish(0);
  // End the capture in the middle of the second frame's data.
  const U64 cut_sample =
      bits.back().endSample + static_cast<U64>(30 * settings.sampleRate / settings.headerRate);
  // Transitions are in ascending order, so dropping them from the back leaves none beyond the new
  // last sample.
  while (!capture.transitions.empty() && capture.transitions.back() > cut_sample) {
    capture.transitions.pop_back();
  }
  capture.lastSample = cut_sample;
  const DecodeResult result = Decode(capture, settings);
  EXPECT_EQ(result.end, AnalysisEnd::EndOfCapture);
  ASSERT_EQ(result.packets.size(), 1u);
  // The five records of the one-byte first frame; the cut frame must leave no partial records
  // behind.
  EXPECT_EQ(result.records.size(), 5u);
  ExpectFrameDecoded(result, 0, first, cantest::EncodeFrame(first), bits, "first");
}

// Decodes a 250 kbit/s line recorded at 500 kHz, given as one level a sample ('r'
// recessive, 'd' dominant), idle recessive before and after.
DecodeResult DecodeAt250kFrom500kSamples(const std::string& samples) {
  ChannelCapture capture;
  capture.initialState = HighLevel;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i] != samples[i - 1]) {
      capture.transitions.push_back(i);
    }
  }
  capture.lastSample = samples.size() + 1000;
  DecodeSettings s;
  s.headerRate = 250000;
  s.dataRate = 250000;
  s.sampleRate = 500000;
  return Decode(capture, s);
}

// Two samples a bit, as a cheap analyser records a 250 kbit/s bus at 500 kHz. The line
// slips by half a bit just before a stuff bit: the edge into that dominant stuff bit
// comes one sample late, halfway between two bit starts, after five recessive bits
// stretched to five and a half. A controller samples after the middle of a bit, so for
// it the edge is late for the stuff bit it starts, and the frame is the one sent; read
// as early for the bit after, it gains a sixth recessive bit and a stuff error.
TEST(LowOversampling, EdgeHalfwayBetweenTwoBitStartsIsLateForTheBitItStarts) {
  FrameSpec spec = ClassicFrame(0x09F20101, {0x63, 0x00, 0x00, 0x00, 0x00, 0x7F, 0x7F, 0xFF}, true);
  const EncodedFrame encoded = EncodeFrame(spec);
  // Each dynamic stuff bit that is dominant and follows five recessive bits slips in a
  // capture of its own: halfway lies at an odd or an even bit count by turns, and a
  // rounding to even would take one of them either way.
  std::vector<std::size_t> slips;
  for (std::size_t i = 5; i < encoded.bits.size(); ++i) {
    bool after_recessive = true;
    for (std::size_t k = i - 5; k < i; ++k) {
      after_recessive = after_recessive && encoded.bits[k].recessive;
    }
    if (encoded.bits[i].kind == BitKind::DynamicStuff && !encoded.bits[i].recessive &&
        after_recessive) {
      slips.push_back(i);
    }
  }
  ASSERT_GE(slips.size(), 2u);

  for (const std::size_t slip : slips) {
    // One level a sample: idle, the frame's bits two samples each with one more
    // recessive sample before the slipping one, then idle.
    std::string samples(40, 'r');
    for (std::size_t i = 0; i < encoded.bits.size(); ++i) {
      if (i == slip) {
        samples += 'r';
      }
      samples += encoded.bits[i].recessive ? "rr" : "dd";
    }
    samples += std::string(40, 'r');
    const DecodeResult result = DecodeAt250kFrom500kSamples(samples);
    EXPECT_EQ(result.OfType(ErrorFrame).size(), 0u) << "slip before bit " << slip;
    const std::vector<Frame> bytes = result.OfType(DataByteField);
    ASSERT_EQ(bytes.size(), encoded.data.size()) << "slip before bit " << slip;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      EXPECT_EQ(bytes[i].word1, encoded.data[i]) << "slip before bit " << slip << ", byte " << i;
    }
    const std::vector<Frame> crc = result.OfType(CrcField);
    ASSERT_EQ(crc.size(), 1u) << "slip before bit " << slip;
    EXPECT_EQ(crc[0].word1, encoded.crc) << "slip before bit " << slip;
    const std::vector<Frame> id = result.OfType(ExtendedId);
    ASSERT_EQ(id.size(), 1u) << "slip before bit " << slip;
    EXPECT_EQ(id[0].word1, spec.id) << "slip before bit " << slip;
  }
}

// Two samples a bit again: the receivers' acknowledgement starts half a bit early, so the
// CRC delimiter before it lasts one sample. The reading that takes the ACK slot's edge as
// late for the delimiter fails the frame's form; the frame is read again, and the reading
// in which the delimiter is recessive and the slot acknowledged is kept.
TEST(LowOversampling, EarlyAcknowledgementIsReadAsOne) {
  FrameSpec spec = ClassicFrame(0x18EEFF01, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, true);
  const EncodedFrame encoded = EncodeFrame(spec);
  std::size_t slot = 0;
  for (std::size_t i = 0; i < encoded.bits.size(); ++i) {
    if (encoded.bits[i].kind == BitKind::AckSlot) {
      slot = i;
    }
  }
  ASSERT_NE(slot, 0u);
  // Both parities of the delimiter's bit count: the frame starts on an even or odd sample.
  for (const std::size_t lead_in : {std::size_t{40}, std::size_t{41}}) {
    std::string samples(lead_in, 'r');
    for (std::size_t i = 0; i < encoded.bits.size(); ++i) {
      samples += encoded.bits[i].recessive ? "rr" : "dd";
    }
    samples[lead_in + 2 * slot - 1] = 'd'; // the delimiter's second sample
    samples += std::string(40, 'r');
    const DecodeResult result = DecodeAt250kFrom500kSamples(samples);
    const std::vector<Frame> crc = result.OfType(CrcField);
    ASSERT_EQ(crc.size(), 1u) << "lead-in " << lead_in;
    EXPECT_EQ(crc[0].word1, encoded.crc) << "lead-in " << lead_in;
    const std::vector<Frame> ack = result.OfType(AckField);
    ASSERT_EQ(ack.size(), 1u) << "lead-in " << lead_in;
    EXPECT_EQ(ack[0].word1, 1u) << "lead-in " << lead_in;
    EXPECT_EQ(result.OfType(ErrorFrame).size(), 0u) << "lead-in " << lead_in;
  }
}

} // namespace
