/*
 * Turns a frame description into its complete bit sequence, then places such bits on a timed line
 * and samples that line into a capture. EncodeFrame settles the DLC, lays out the unstuffed header
 * and data, and hands them to a classic or an FD tail routine, which differ in whether stuffing
 * comes after or before the CRC. BusWriter gives each bit a duration and stores only the level
 * changes, with time kept as an origin plus a count of equal periods. Writing calls move that
 * clock forward, so their order is the order on the line. Glitches are kept apart and applied in
 * Finish, which works on a copy and leaves the writer usable.
 */
#include "CanTestEncoder.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace cantest {

namespace {

constexpr U32 kBaseIdMask = 0x7FF;
constexpr U32 kExtendedIdMask = 0x1FFFFFFF;
constexpr int kStuffRun = 5;
constexpr U32 kFdFixedStuffGroup = 4;

// The polynomial is given without its leading term, which the mask drops on the shift; width must
// stay below 32. Starting from 0, one recessive bit through Crc15 leaves 0x4599, while leading
// dominant bits leave the register at 0. The default FD start values set the top bit, so there
// even leading dominant bits change the result.
U32 CrcBitwise(const std::vector<bool>& bits, U32 width, U32 poly, U32 init) {
  const U32 top = 1u << (width - 1);
  const U32 mask = (1u << width) - 1;
  U32 reg = init & mask;
  for (bool bit : bits) {
    const bool feedback = bit != ((reg & top) != 0);
    reg = (reg << 1) & mask;
    if (feedback) {
      reg ^= poly;
    }
  }
  return reg;
}

struct RawBit {
  bool recessive;
  BitKind kind;
};

class FieldList {
public:
  void Bit(bool recessive, BitKind kind) { bits.push_back({recessive, kind}); }
  // Sends the most significant bit first, so value 5 with width 4 gives 0, 1, 0, 1. The
  // test-then-decrement loop ends cleanly at bit 0 although the index is unsigned.
  void Value(U32 value, U32 width, BitKind kind) {
    for (U32 i = width; i-- > 0;) {
      Bit(((value >> i) & 1u) != 0, kind);
    }
  }
  std::vector<RawBit> bits;
};

// Inserts a bit of the opposite level after every five equal bits, counting stuff
// bits in the runs. With endsBeforeFixedStuff set, a run of five that closes the
// input gets no stuff bit: the fixed stuff bit that follows takes its place.
U32 StuffInto(const std::vector<RawBit>& in, bool endsBeforeFixedStuff,
              std::vector<EncodedBit>& out) {
  U32 inserted = 0;
  int run = 0;
  bool runLevel = false;
  auto emit = [&](bool recessive, BitKind kind) {
    out.push_back({recessive, kind, false});
    if (run > 0 && recessive == runLevel) {
      ++run;
    } else {
      run = 1;
      runLevel = recessive;
    }
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    emit(in[i].recessive, in[i].kind);
    if (run == kStuffRun) {
      if (endsBeforeFixedStuff && i + 1 == in.size()) {
        break;
      }
      // Going through emit makes the stuff bit the first of a new run. Five dominant bits followed
      // by four recessive ones thus need two stuff bits: 00000 1 1111 0.
      emit(!runLevel, BitKind::DynamicStuff);
      ++inserted;
    }
  }
  return inserted;
}

void Require(bool condition, const std::string& what) {
  if (!condition) {
    throw std::invalid_argument("EncodeFrame: " + what);
  }
}

// Checks the payload against the format and returns the DLC to send.
U32 ResolveDlc(const FrameSpec& spec) {
  // The value -1 asks for a derived DLC. An explicit one is returned unchanged, so a classic DLC
  // of 12 with 8 bytes is sent as 12, not as 8.
  Require(spec.dlc >= -1 && spec.dlc <= 15, "DLC out of range");
  if (spec.fd) {
    Require(!spec.remote, "FD frames have no remote form");
    if (spec.dlc < 0) {
      // Lengths are not padded: 12 bytes give DLC 9, but 9 bytes match no FD length and are
      // refused.
      const int dlc = FdLengthToDlc(static_cast<U32>(spec.data.size()));
      Require(dlc >= 0, "no FD DLC stands for this many bytes");
      return static_cast<U32>(dlc);
    }
    Require(spec.data.size() == FdDlcToLength(static_cast<U32>(spec.dlc)),
            "data length differs from the FD DLC's length");
    return static_cast<U32>(spec.dlc);
  }
  if (spec.remote) {
    Require(spec.data.empty(), "remote frames carry no data");
    // A remote frame may carry any DLC from 0 to 15 although it has no data; with none given it
    // sends 0.
    return spec.dlc < 0 ? 0u : static_cast<U32>(spec.dlc);
  }
  if (spec.dlc < 0) {
    Require(spec.data.size() <= 8, "classic frames carry at most 8 bytes");
    return static_cast<U32>(spec.data.size());
  }
  Require(spec.data.size() == ClassicDlcToLength(static_cast<U32>(spec.dlc)),
          "data length differs from the classic DLC's length");
  return static_cast<U32>(spec.dlc);
}

// SOF through the end of the data field, before stuffing.
std::vector<RawBit> HeaderAndData(const FrameSpec& spec, U32 dlc) {
  if (spec.extended) {
    Require(spec.id <= kExtendedIdMask, "29-bit identifier out of range");
  } else {
    Require(spec.id <= kBaseIdMask, "11-bit identifier out of range");
  }
  FieldList f;
  f.Bit(false, BitKind::Sof);
  if (spec.extended) {
    // The 29-bit identifier is split into its upper 11 and lower 18 bits, with SRR and IDE between
    // them. For 0x12345678 that is 0x48D and then 0x5678.
    f.Value(spec.id >> 18, 11, BitKind::BaseId);
    f.Bit(spec.srrRecessive, BitKind::Srr);
    f.Bit(true, BitKind::Ide);
    f.Value(spec.id & 0x3FFFF, 18, BitKind::ExtId);
  } else {
    f.Value(spec.id, 11, BitKind::BaseId);
  }
  if (spec.fd) {
    f.Bit(spec.rrsRecessive, BitKind::Rrs);
    // In an extended frame the recessive IDE has already been sent after SRR, so only the base
    // format adds a dominant one here.
    if (!spec.extended) {
      f.Bit(false, BitKind::Ide);
    }
    f.Bit(true, BitKind::Fdf);
    f.Bit(spec.resRecessive, BitKind::Res);
    f.Bit(spec.brs, BitKind::Brs);
    f.Bit(spec.esiRecessive, BitKind::Esi);
  } else if (!spec.extended) {
    f.Bit(spec.remote, BitKind::Rtr);
    f.Bit(false, BitKind::Ide);
    f.Bit(spec.r0Recessive, BitKind::R0);
  } else {
    f.Bit(spec.remote, BitKind::Rtr);
    f.Bit(spec.r1Recessive, BitKind::R1);
    f.Bit(spec.r0Recessive, BitKind::R0);
  }
  f.Value(dlc, 4, BitKind::Dlc);
  for (U8 byte : spec.data) {
    f.Value(byte, 8, BitKind::Data);
  }
  return f.bits;
}

// Takes raw by value because the CRC is appended to it. The CRC is computed over unstuffed bits,
// and stuffing then runs over header, data and CRC together, so a run may cross from the data into
// the CRC. A run of five that closes the CRC still gets its stuff bit.
void EncodeClassicTail(std::vector<RawBit> raw, EncodedFrame& frame) {
  std::vector<bool> levels;
  levels.reserve(raw.size());
  for (const RawBit& bit : raw) {
    levels.push_back(bit.recessive);
  }
  frame.crc = Crc15(levels);
  frame.crcBits = 15;
  FieldList crc;
  crc.Value(frame.crc, 15, BitKind::Crc);
  raw.insert(raw.end(), crc.bits.begin(), crc.bits.end());
  frame.stuffCount = StuffInto(raw, false, frame.bits);
}

void EncodeFdTail(const std::vector<RawBit>& raw, U32 stuffCountError, EncodedFrame& frame) {
  // Stuffing has to come first here: both the number of stuff bits and their levels go into the
  // CRC input.
  frame.stuffCount = StuffInto(raw, true, frame.bits);
  // Only the transmitted count takes the error; frame.stuffCount keeps the real one. With 5 stuff
  // bits and no error the Gray code is 111 and the parity bit 1, which makes the number of ones
  // even.
  const U32 gray = StuffCountGray((frame.stuffCount + stuffCountError) % 8);
  const bool parity = (((gray >> 2) ^ (gray >> 1) ^ gray) & 1u) != 0;

  FieldList counted;
  counted.Value(gray, 3, BitKind::StuffCount);
  counted.Bit(parity, BitKind::StuffParity);

  // Copied before any fixed stuff bit is appended, so the CRC covers the dynamic stuff bits, the
  // count and its parity, but no fixed stuff bits.
  std::vector<bool> crcInput = BitLevels(frame.bits);
  for (const RawBit& bit : counted.bits) {
    crcInput.push_back(bit.recessive);
  }
  // The data length in bytes, not the DLC, picks the CRC. With the four count and parity bits, a
  // 17-bit CRC makes 21 bits and gets 6 fixed stuff bits; a 21-bit CRC makes 25 bits and gets 7.
  frame.crcBits = frame.data.size() <= 16 ? 17 : 21;
  frame.crc = frame.crcBits == 17 ? Crc17(crcInput) : Crc21(crcInput);
  counted.Value(frame.crc, frame.crcBits, BitKind::Crc);

  // A fixed stuff bit, the complement of the bit before it, leads every group of
  // four bits of the stuff count and CRC sequence.
  for (std::size_t i = 0; i < counted.bits.size(); ++i) {
    if (i % kFdFixedStuffGroup == 0) {
      frame.bits.push_back({!frame.bits.back().recessive, BitKind::FixedStuff, false});
    }
    frame.bits.push_back({counted.bits[i].recessive, counted.bits[i].kind, false});
  }
}

} // namespace

const char* BitKindName(BitKind kind) {
  switch (kind) {
  case BitKind::Sof:
    return "SOF";
  case BitKind::BaseId:
    return "BaseId";
  case BitKind::Srr:
    return "SRR";
  case BitKind::Rtr:
    return "RTR";
  case BitKind::Rrs:
    return "RRS";
  case BitKind::Ide:
    return "IDE";
  case BitKind::ExtId:
    return "ExtId";
  case BitKind::Fdf:
    return "FDF";
  case BitKind::R0:
    return "r0";
  case BitKind::R1:
    return "r1";
  case BitKind::Res:
    return "res";
  case BitKind::Brs:
    return "BRS";
  case BitKind::Esi:
    return "ESI";
  case BitKind::Dlc:
    return "DLC";
  case BitKind::Data:
    return "Data";
  case BitKind::StuffCount:
    return "StuffCount";
  case BitKind::StuffParity:
    return "StuffParity";
  case BitKind::FixedStuff:
    return "FixedStuff";
  case BitKind::DynamicStuff:
    return "DynamicStuff";
  case BitKind::Crc:
    return "CRC";
  case BitKind::CrcDelim:
    return "CrcDelim";
  case BitKind::AckSlot:
    return "AckSlot";
  case BitKind::AckDelim:
    return "AckDelim";
  case BitKind::Eof:
    return "EOF";
  case BitKind::ErrorFlag:
    return "ErrorFlag";
  case BitKind::ErrorDelim:
    return "ErrorDelim";
  case BitKind::Idle:
    return "Idle";
  }
  // Reached only for a value outside the enumerators. Leaving out a default label lets compilers
  // that check enum switches report a kind without a name.
  return "?";
}

U32 Crc15(const std::vector<bool>& bits) {
  return CrcBitwise(bits, 15, 0x4599, 0);
}

U32 Crc17(const std::vector<bool>& bits, U32 init) {
  return CrcBitwise(bits, 17, 0x1685B, init);
}

U32 Crc21(const std::vector<bool>& bits, U32 init) {
  return CrcBitwise(bits, 21, 0x102899, init);
}

std::vector<bool> BytesToBits(const std::vector<U8>& bytes) {
  std::vector<bool> bits;
  bits.reserve(bytes.size() * 8);
  for (U8 byte : bytes) {
    for (int i = 7; i >= 0; --i) {
      bits.push_back(((byte >> i) & 1u) != 0);
    }
  }
  return bits;
}

U32 FdDlcToLength(U32 dlc) {
  // Up to 8 the DLC is the length itself; above that the steps widen. A DLC over 15 yields 0, the
  // same as DLC 0, so callers must check the range themselves.
  static const U32 kLengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
  return dlc < 16 ? kLengths[dlc] : 0;
}

U32 ClassicDlcToLength(U32 dlc) {
  return dlc > 8 ? 8 : dlc;
}

int FdLengthToDlc(U32 length) {
  for (U32 dlc = 0; dlc < 16; ++dlc) {
    if (FdDlcToLength(dlc) == length) {
      return static_cast<int>(dlc);
    }
  }
  return -1;
}

U32 StuffCountGray(U32 count) {
  const U32 n = count % 8;
  // Neighbouring counts differ in a single bit: 3 gives 010 and 4 gives 110. The step from 7 (100)
  // back to 0 (000) keeps this too.
  return n ^ (n >> 1);
}

std::size_t IndexOfBit(const EncodedFrame& frame, BitKind kind, std::size_t n) {
  for (std::size_t i = 0; i < frame.bits.size(); ++i) {
    // The short circuit means n is decremented only on bits of the wanted kind, so it counts the
    // matches still to be skipped.
    if (frame.bits[i].kind == kind && n-- == 0) {
      return i;
    }
  }
  return frame.bits.size();
}

std::vector<bool> BitLevels(const std::vector<EncodedBit>& bits) {
  std::vector<bool> levels;
  levels.reserve(bits.size());
  for (const EncodedBit& bit : bits) {
    levels.push_back(bit.recessive);
  }
  return levels;
}

FrameSpec ClassicFrame(U32 id, std::vector<U8> data, bool extended) {
  FrameSpec spec;
  spec.id = id;
  spec.extended = extended;
  spec.data = std::move(data);
  return spec;
}

EncodedFrame EncodeFrame(const FrameSpec& spec) {
  Require(spec.eofBits >= 0, "negative EOF length");
  EncodedFrame frame{};
  frame.dlc = ResolveDlc(spec);
  frame.data = spec.data;
  const std::vector<RawBit> raw = HeaderAndData(spec, frame.dlc);
  if (spec.fd) {
    EncodeFdTail(raw, spec.stuffCountError, frame);
  } else {
    EncodeClassicTail(raw, frame);
  }
  // Everything from the CRC delimiter on is appended after stuffing, so the recessive EOF run
  // stays free of stuff bits.
  frame.bits.push_back({true, BitKind::CrcDelim, false});
  frame.bits.push_back({!spec.ack, BitKind::AckSlot, false});
  frame.bits.push_back({true, BitKind::AckDelim, false});
  for (int i = 0; i < spec.eofBits; ++i) {
    frame.bits.push_back({true, BitKind::Eof, false});
  }

  // The marks can be set only now, since stuff bits have shifted the positions and the delimiter
  // must exist to bound the range. WriteBits does not read them; it finds the rate changes by bit
  // kind.
  if (spec.fd && spec.brs) {
    const std::size_t brs = IndexOfBit(frame, BitKind::Brs);
    const std::size_t delimiter = IndexOfBit(frame, BitKind::CrcDelim);
    for (std::size_t i = brs + 1; i < delimiter; ++i) {
      frame.bits[i].dataPhase = true;
    }
  }
  return frame;
}

BusWriter::BusWriter(const BusTiming& t) : timing(t), period(1.0 / t.nominalRate) {
  // Written as negated comparisons so that a NaN rate is refused as well.
  if (!(t.sampleRate > 0) || !(t.nominalRate > 0) || !(t.dataRate > 0)) {
    throw std::invalid_argument("BusWriter: rates must be positive");
  }
  // With this first entry segments is never empty, which the later calls to back() rely on.
  segments.push_back({0.0, true});
}

double BusWriter::Now() const {
  return origin + static_cast<double>(count) * period;
}

// Folds the bits counted so far into origin before the period changes; otherwise they would be
// re-timed at the new rate. After three 2 µs bits, a switch to 0.5 µs sets origin to 6 µs and
// count to 0.
void BusWriter::SwitchPeriod(double newPeriod) {
  if (newPeriod != period) {
    origin = Now();
    count = 0;
    period = newPeriod;
  }
}

void BusWriter::Advance(bool recessive, double duration) {
  // The segment is recorded before the clock moves, so it starts where the previous bit ended.
  // Equal neighbouring levels share one segment.
  if (segments.back().recessive != recessive) {
    segments.push_back({Now(), recessive});
  }
  const double nominalPeriod = timing.bitTimeScale / timing.nominalRate;
  const double dataPeriod = timing.bitTimeScale / timing.dataRate;
  // The exact comparison works because WriteBits and WriteFrameWithError compute their durations
  // with these same expressions. Other lengths, such as those of the bits that switch rate, move
  // origin directly and restart the count.
  if (duration == nominalPeriod || duration == dataPeriod) {
    SwitchPeriod(duration);
    ++count;
  } else {
    origin = Now() + duration;
    count = 0;
  }
}

PlacedBit BusWriter::Place(const EncodedBit& bit, double duration) {
  PlacedBit placed{bit, Now(), 0.0, 0, 0};
  Advance(bit.recessive, duration);
  placed.endTime = Now();
  placed.startSample = SampleAt(placed.startTime);
  // The interval is half open, so a sample on the end boundary belongs to the next bit. At 10 MHz,
  // a 1 µs bit starting at 0 holds samples 0 to 9.
  placed.endSample = SampleAt(placed.endTime) - 1;
  return placed;
}

void BusWriter::Idle(double nominalBits) {
  // Uses the unscaled nominal rate, so bitTimeScale does not stretch idle time. Zero or negative
  // lengths write nothing.
  Level(true, nominalBits / timing.nominalRate);
}

void BusWriter::Level(bool recessive, double seconds) {
  if (seconds <= 0) {
    return;
  }
  const double nominalPeriod = 1.0 / timing.nominalRate;
  const double bits = seconds / nominalPeriod;
  // The small addition lets a quotient such as 2.9999999999 floor to 3; without it the result
  // would be 2 and the whole-bit test would fail.
  const double whole = std::floor(bits + 1e-9);
  if (std::fabs(bits - whole) < 1e-9) {
    // A whole number of nominal bits is counted, not summed.
    if (segments.back().recessive != recessive) {
      segments.push_back({Now(), recessive});
    }
    SwitchPeriod(nominalPeriod);
    count += static_cast<U64>(whole);
    return;
  }
  Advance(recessive, seconds);
}

// The rate state is local to the call, so each call starts at the nominal rate, even after bits
// that were cut off in the data phase.
std::vector<PlacedBit> BusWriter::WriteBits(const std::vector<EncodedBit>& bits) {
  const double nominalPeriod = timing.bitTimeScale / timing.nominalRate;
  const double dataPeriod = timing.bitTimeScale / timing.dataRate;
  const bool ratesDiffer = timing.dataRate != timing.nominalRate;
  // The data bit rate holds from the sample point of a recessive BRS to the
  // data-phase sample point of the CRC delimiter.
  bool switched = false;
  std::vector<PlacedBit> placed;
  placed.reserve(bits.size());
  for (const EncodedBit& bit : bits) {
    double duration = nominalPeriod;
    if (ratesDiffer && bit.kind == BitKind::Brs && bit.recessive && !switched) {
      // BRS is nominal up to its sample point and data rate from there on. At 500 kbit/s and 2
      // Mbit/s with the default sample points it lasts 0.75 * 2 + 0.2 * 0.5 = 1.6 µs.
      duration =
          timing.nominalSamplePoint * nominalPeriod + (1.0 - timing.dataSamplePoint) * dataPeriod;
      switched = true;
    } else if (switched && bit.kind == BitKind::CrcDelim) {
      // The mirror image of BRS: with the same rates the delimiter lasts 0.8 * 0.5 + 0.25 * 2 =
      // 0.9 µs.
      duration =
          timing.dataSamplePoint * dataPeriod + (1.0 - timing.nominalSamplePoint) * nominalPeriod;
      switched = false;
    } else if (switched) {
      duration = dataPeriod;
    }
    placed.push_back(Place(bit, duration));
  }
  return placed;
}

std::vector<PlacedBit> BusWriter::WriteFrame(const FrameSpec& spec) {
  return WriteBits(EncodeFrame(spec).bits);
}

std::vector<PlacedBit> BusWriter::WriteFrameWithError(const FrameSpec& spec, std::size_t cutAtBit,
                                                      int errorFlagBits, int delimiterBits) {
  std::vector<EncodedBit> bits = EncodeFrame(spec).bits;
  // A cut equal to the frame length is allowed and puts the error flag right after the last EOF
  // bit.
  if (cutAtBit > bits.size()) {
    throw std::invalid_argument("WriteFrameWithError: cut beyond the end of the frame");
  }
  bits.resize(cutAtBit);
  std::vector<PlacedBit> placed = WriteBits(bits);
  const double nominalPeriod = timing.bitTimeScale / timing.nominalRate;
  // Flag and delimiter bits bypass the encoder, so no stuff bit breaks up the dominant run.
  for (int i = 0; i < errorFlagBits; ++i) {
    placed.push_back(Place({false, BitKind::ErrorFlag, false}, nominalPeriod));
  }
  for (int i = 0; i < delimiterBits; ++i) {
    placed.push_back(Place({true, BitKind::ErrorDelim, false}, nominalPeriod));
  }
  return placed;
}

void BusWriter::Glitch(double time, double duration) {
  if (time < 0 || !(duration > 0)) {
    throw std::invalid_argument("Glitch: needs a start at or after 0 and a positive duration");
  }
  // Only recorded here. Finish applies it, which is why bits written later are inverted too.
  glitches.emplace_back(time, time + duration);
}

U64 BusWriter::SampleAt(double time) const {
  if (time <= 0) {
    return 0;
  }
  const double x = time * timing.sampleRate;
  const double nearest = std::nearbyint(x);
  // Rounding in the time products could put a boundary at 20.0000000001, which ceil alone would
  // turn into sample 21. Snapping to the nearest integer keeps it at 20, while 13.33 still goes up
  // to 14.
  if (std::fabs(x - nearest) < 1e-6) {
    return static_cast<U64>(nearest);
  }
  return static_cast<U64>(std::ceil(x));
}

BitState BusWriter::LevelOf(bool recessive) const {
  // Acts as an exclusive or: inversion swaps the two levels.
  return recessive != timing.inverted ? HighLevel : LowLevel;
}

ChannelCapture BusWriter::Finish(double trailingIdleNominalBits) const {
  const double end = Now() + std::max(0.0, trailingIdleNominalBits) / timing.nominalRate;

  // Level changes in time: the written segments, trailing idle, then every glitch
  // boundary, where the level inverts.
  std::vector<Segment> line = segments;
  // A line that ends dominant returns to recessive at Now(), even when no trailing idle is asked
  // for.
  if (!line.back().recessive) {
    line.push_back({Now(), true});
  }
  for (const auto& glitch : glitches) {
    const double from = glitch.first;
    // Clipped to the end of the capture; a glitch that starts at or after the end is skipped
    // below.
    const double to = std::min(glitch.second, end);
    if (from >= to) {
      continue;
    }
    std::vector<Segment> next;
    next.reserve(line.size() + 2);
    // The level at t is that of the last segment starting at or before t, so a segment that starts
    // exactly at t already counts.
    auto levelAt = [&line](double t) {
      bool level = line.front().recessive;
      for (const Segment& s : line) {
        if (s.start > t) {
          break;
        }
        level = s.recessive;
      }
      return level;
    };
    const bool atFrom = levelAt(from);
    const bool atTo = levelAt(to);
    // Rebuilds the line around the glitch, in time order. With recessive from 0 and dominant from
    // 10, a glitch over [8, 12) gives dominant at 8, recessive at 10 and dominant at 12. Segments
    // starting exactly at either edge are replaced by the edge entries.
    for (const Segment& s : line) {
      if (s.start < from) {
        next.push_back(s);
      }
    }
    next.push_back({from, !atFrom});
    for (const Segment& s : line) {
      if (s.start > from && s.start < to) {
        next.push_back({s.start, !s.recessive});
      }
    }
    if (to < end) {
      next.push_back({to, atTo});
    }
    for (const Segment& s : line) {
      if (s.start > to) {
        next.push_back(s);
      }
    }
    // The next glitch works on this result, so where two glitches overlap the inversions cancel
    // out.
    line = std::move(next);
  }

  ChannelCapture capture;
  const U64 endSample = SampleAt(end);
  // endSample is exclusive. The test for 0 keeps the unsigned subtraction from wrapping.
  capture.lastSample = endSample == 0 ? 0 : endSample - 1;
  bool haveLevel = false;
  bool current = true;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const U64 first = SampleAt(line[i].start);
    const U64 next = i + 1 < line.size() ? SampleAt(line[i + 1].start) : endSample;
    // A skipped segment leaves current untouched, so a pulse that falls between two samples
    // vanishes and the equal levels around it merge without a transition.
    if (next <= first || first >= endSample) {
      continue; // holds no sample instant
    }
    // The first segment that holds a sample sets the initial level instead of adding a transition.
    if (!haveLevel) {
      capture.initialState = LevelOf(line[i].recessive);
      current = line[i].recessive;
      haveLevel = true;
    } else if (line[i].recessive != current) {
      capture.transitions.push_back(first);
      current = line[i].recessive;
    }
  }
  // When no segment holds a sample, the capture reports the recessive level.
  if (!haveLevel) {
    capture.initialState = LevelOf(true);
  }
  return capture;
}

} // namespace cantest
