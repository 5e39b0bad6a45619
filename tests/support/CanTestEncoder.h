// A bit-exact CAN and CAN FD frame encoder for tests, built from the bus rules of
// ISO 11898-1:2015 alone, and a writer that renders encoded frames as a sampled
// capture of one logic line.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "AnalyzerChannelData.h"
#include "AnalyzerTypes.h"

namespace cantest {

// The role of one bit time on the bus.
enum class BitKind : U8 {
  Sof,
  BaseId,
  Srr,
  Rtr,
  Rrs,
  Ide,
  ExtId,
  Fdf,
  R0,
  R1,
  Res,
  Brs,
  Esi,
  Dlc,
  Data,
  StuffCount,
  StuffParity,
  FixedStuff,
  DynamicStuff,
  Crc,
  CrcDelim,
  AckSlot,
  AckDelim,
  Eof,
  ErrorFlag,
  ErrorDelim,
  Idle
};

const char* BitKindName(BitKind kind);

// What to send. Bits that the frame format lacks are ignored: SRR is sent only in
// extended frames, r0 only in classic frames, r1 only in classic extended frames,
// and RRS, res, BRS and ESI only in FD frames.
struct FrameSpec {
  bool fd = false;
  bool extended = false;
  bool remote = false; // classic only; an FD frame asked to be remote is refused
  U32 id = 0;          // 11 or 29 bits
  // Bytes sent. Classic: at most 8, and none in a remote frame. FD: exactly the
  // length that the DLC stands for.
  std::vector<U8> data;
  // -1: derived from data.size() (FD: the DLC whose length equals it); otherwise
  // sent as it is (a classic DLC of 9 to 15 carries 8 bytes).
  int dlc = -1;
  bool brs = true;           // FD: recessive BRS, switching to the data bit rate
  bool esiRecessive = false; // FD: ESI level; dominant means error active
  bool ack = true;           // a receiver drives the ACK slot dominant
  bool r0Recessive = false;
  bool r1Recessive = false;
  bool srrRecessive = true;
  bool rrsRecessive = false;
  bool resRecessive = false;
  int eofBits = 7; // recessive EOF bits appended; idle is written separately
  // FD: added to the stuff count sent, as a faulty sender would; its parity and the CRC
  // cover what is sent. EncodedFrame::stuffCount stays the number of stuff bits inserted.
  U32 stuffCountError = 0;
};

// One bit time on the bus, stuff bits included. dataPhase is set on the bits that
// are sent at the data bit rate: those after a recessive BRS and before the CRC
// delimiter. BRS and the CRC delimiter themselves are the bits that switch rate.
struct EncodedBit {
  bool recessive;
  BitKind kind;
  bool dataPhase;
};

struct EncodedFrame {
  std::vector<EncodedBit> bits;
  U32 crc;        // the CRC sequence sent, first bit sent most significant
  U32 crcBits;    // 15, 17 or 21
  U32 stuffCount; // dynamic stuff bits inserted (FD sends this modulo 8)
  U32 dlc;
  std::vector<U8> data;
};

// A classic data frame of these data bytes, every other field as FrameSpec sets it.
FrameSpec ClassicFrame(U32 id, std::vector<U8> data, bool extended = false);

// Throws std::invalid_argument when the data does not fit the format or the DLC.
EncodedFrame EncodeFrame(const FrameSpec& spec);

// Bit-serial CRCs as the CAN rules define them: the register is shifted left once
// per bit, a recessive (1) bit being 1, and the polynomial is added when the bit
// differs from the register's top bit.
U32 Crc15(const std::vector<bool>& bits);                      // poly 0x4599, init 0
U32 Crc17(const std::vector<bool>& bits, U32 init = 1u << 16); // poly 0x1685B
U32 Crc21(const std::vector<bool>& bits, U32 init = 1u << 20); // poly 0x102899
std::vector<bool> BytesToBits(const std::vector<U8>& bytes);   // MSB first

U32 FdDlcToLength(U32 dlc);
U32 ClassicDlcToLength(U32 dlc);
// The FD DLC that stands for length bytes, or -1 when none does.
int FdLengthToDlc(U32 length);
// The 3-bit Gray code that FD frames send for a stuff count modulo 8.
U32 StuffCountGray(U32 count);

// Index of the n-th bit (from 0) of the given kind, or bits.size() when there is none.
std::size_t IndexOfBit(const EncodedFrame& frame, BitKind kind, std::size_t n = 0);
// The bit levels alone, recessive = true.
std::vector<bool> BitLevels(const std::vector<EncodedBit>& bits);

struct BusTiming {
  double sampleRate;  // samples per second; need not be a whole multiple of a bit rate
  double nominalRate; // bit/s
  double dataRate;    // bit/s; equal to nominalRate for no switch
  // Fraction of the nominal bit at which BRS switches to the data bit rate.
  double nominalSamplePoint = 0.75;
  // Fraction of the data bit at which the CRC delimiter switches back.
  double dataSamplePoint = 0.8;
  bool inverted = false; // false: recessive is HighLevel; true: recessive is LowLevel
  // The sender's clock error: every bit time it sends (idle excluded) is this many
  // times its nominal length, so 1.001 is a sender whose clock runs 0.1 % slow.
  double bitTimeScale = 1.0;
};

// A bit as placed on the line. Times are seconds from sample 0. startSample and
// endSample are the first and last sample whose instant lies in
// [startTime, endTime); a bit shorter than one sample interval may hold none
// (then endSample + 1 == startSample).
struct PlacedBit {
  EncodedBit bit;
  double startTime;
  double endTime;
  U64 startSample;
  U64 endSample;
};

// Renders bits onto a line. Sample k carries the level of the bit whose interval
// holds the instant k / sampleRate; times are kept as doubles from an absolute
// origin, so fractional samples per bit never drift. An instant within a
// millionth of a sample of a boundary counts as lying on it.
class BusWriter {
public:
  explicit BusWriter(const BusTiming& timing); // the line starts recessive at time 0

  void Idle(double nominalBits);
  // The whole frame, EOF included.
  std::vector<PlacedBit> WriteFrame(const FrameSpec& spec);
  // Bits [0, cutAtBit) of the encoded frame, timed as in WriteFrame, then
  // errorFlagBits dominant and delimiterBits recessive bits at the nominal rate.
  std::vector<PlacedBit> WriteFrameWithError(const FrameSpec& spec, std::size_t cutAtBit,
                                             int errorFlagBits = 6, int delimiterBits = 8);
  // Places already encoded bits with their usual durations (see WriteFrame).
  std::vector<PlacedBit> WriteBits(const std::vector<EncodedBit>& bits);
  // Inverts the line over [time, time + duration), whatever is written there, before
  // or after this call, trailing idle included.
  void Glitch(double time, double duration);
  void Level(bool recessive, double seconds);
  double Now() const;

  // The capture: initial level, transitions and, as lastSample, the last sample
  // before the end of trailingIdleNominalBits of recessive idle after Now().
  ChannelCapture Finish(double trailingIdleNominalBits = 20) const;

  // First sample whose instant is at or after time.
  U64 SampleAt(double time) const;
  BitState LevelOf(bool recessive) const;

private:
  struct Segment {
    double start;
    bool recessive;
  };
  PlacedBit Place(const EncodedBit& bit, double duration);
  void Advance(bool recessive, double duration);
  void SwitchPeriod(double period);

  BusTiming timing;
  std::vector<Segment> segments;
  std::vector<std::pair<double, double>> glitches;
  // Now() is origin + count * period: whole bits at one rate are counted rather
  // than summed, so that rounding does not build up over long runs.
  double origin = 0.0;
  double period;
  U64 count = 0;
};

} // namespace cantest
