#include "FrameChecker.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "RecordKinds.h"

namespace canfdhost {

namespace {

using record::kAckField;
using record::kControlField;
using record::kCrcField;
using record::kDataByteField;
using record::kErrorFrame;
using record::kExtendedId;
using record::kFdExtendedId;
using record::kFdStandardId;
using record::kRemoteFlag;
using record::kStandardId;

constexpr U32 kBaseIdBits = 11;
constexpr U32 kExtensionIdBits = 18;
constexpr U32 kDlcBits = 4;
constexpr U32 kClassicCrcBits = 15;
constexpr U32 kFdShortCrcBits = 17;
constexpr U32 kFdLongCrcBits = 21;
constexpr U32 kFdLongCrcMinBytes = 20; // byte counts above 16 take the 21-bit CRC
constexpr U32 kFixedStuffGroup = 4;    // a fixed stuff bit leads every four bits
// An error flag that starts within this many nominal bits after the ACK delimiter falls
// inside end of frame and so belongs to the frame; later ones follow bus idle.
constexpr double kEndOfFrameBits = 7.0;
// Within a frame the decoder reads one bit at most one nominal bit time after the other;
// a longer pause after a frame's records means that a frame without records began.
constexpr double kMostBitsBetweenReads = 1.5;

// CRC generator polynomials; the FD CRCs start with their top bit set.
constexpr U32 kCrc15Poly = 0x4599;
constexpr U32 kCrc17Poly = 0x1685B;
constexpr U32 kCrc21Poly = 0x102899;

// One bit held in a byte, 0 or 1. Not a character type, so that storing one does not
// make the compiler reload everything else a loop holds in memory.
enum class HeldBit : U8 {};

// Eight bits held one per byte, the first in the top bit of the result.
inline U32 PackBits(const HeldBit* bits) {
  U64 word = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(&word, bits, sizeof word); // the first bit in the lowest byte
#else
  for (std::size_t b = 0; b < 8; ++b) {
    word |= U64{static_cast<U8>(bits[b])} << (8 * b);
  }
#endif
  // The multiplier moves byte b's bit to bit 63 - b; the rest lands lower or carries out.
  return static_cast<U32>((word * 0x8040201008040201ull) >> 56);
}

// What the first pass over a frame's markers found (see ReadStartBits).
struct StartBits {
  std::size_t markers = 0; // taken
  std::size_t stuffed = 0; // of which stuff bits
  bool back = false;       // a sample before the one before
};

// The CRC register of one frame, fed one bit at a time as the bits are read. It shifts
// once per bit, recessive being 1, and takes the polynomial when the bit differs from
// the register's top bit. Frames whose byte count is unknown have no CRC: the register
// is then zero wide and stays 0.
class CrcRegister {
public:
  void Start(U32 bits) {
    switch (bits) {
    case 0:
      Set(0, 0, 0);
      break;
    case kClassicCrcBits:
      Set(bits, kCrc15Poly, 0);
      break;
    case kFdShortCrcBits:
      Set(bits, kCrc17Poly, 1u << 16);
      break;
    default:
      Set(bits, kCrc21Poly, 1u << 20);
      break;
    }
  }

  // The register is kept in the top `width` bits of a 32-bit word, so that its top bit
  // is always bit 31 and the bit shifted out needs no mask. There is no branch on the
  // bit: the bits of a frame are as good as random, and a mispredicted jump per bit
  // would cost more than the shift itself.
  void Shift(bool bit) {
    const U32 feedback = (bit ? 1u : 0u) ^ (reg >> 31);
    reg = (reg << 1) ^ (poly & (0u - feedback));
  }

  // Shifts in `count` bits held one per byte, first bit first: 32 at a time through four
  // tables, each lookup independent of the others, then eight at a time through the
  // first table, of what eight shifts do to the register's top byte.
  void ShiftBits(const HeldBit* bits, std::size_t count) {
    const Tables& tables = TablesOf();
    const U32* t0 = tables[0].data();
    const U32* t1 = tables[1].data();
    const U32* t2 = tables[2].data();
    const U32* t3 = tables[3].data();
    std::size_t i = 0;
    for (; i + 32 <= count; i += 32) {
      const U32 r = reg ^ ((PackBits(bits + i) << 24) | (PackBits(bits + i + 8) << 16) |
                           (PackBits(bits + i + 16) << 8) | PackBits(bits + i + 24));
      reg = t3[r >> 24] ^ t2[(r >> 16) & 0xFFu] ^ t1[(r >> 8) & 0xFFu] ^ t0[r & 0xFFu];
    }
    for (; i + 8 <= count; i += 8) {
      reg = (reg << 8) ^ t0[(reg >> 24) ^ PackBits(bits + i)];
    }
    for (; i < count; ++i) {
      Shift(static_cast<U8>(bits[i]) != 0);
    }
  }

  U32 Value() const { return width == 0 ? 0 : reg >> (32 - width); }

private:
  // Per register width, what eight shifts do to the register's top byte (table 0), and
  // table n: the same followed by 8 * n shifts of zeros, for the bytes that enter the
  // register n bytes before the last of four.
  using Tables = std::array<std::array<U32, 256>, 4>;

  // The tables of the register's polynomial (all zero for the zero-wide register).
  const Tables& TablesOf() const {
    static const auto all = [] {
      std::array<Tables, 4> made{};
      const U32 polys[4] = {0, kCrc15Poly << 17, kCrc17Poly << 15, kCrc21Poly << 11};
      for (std::size_t t = 0; t < 4; ++t) {
        for (U32 top = 0; top < 256; ++top) {
          U32 r = top << 24;
          for (int b = 0; b < 8; ++b) {
            r = (r << 1) ^ (polys[t] & (0u - (r >> 31)));
          }
          made[t][0][top] = r;
        }
        for (std::size_t n = 1; n < 4; ++n) {
          for (U32 top = 0; top < 256; ++top) {
            const U32 r = made[t][n - 1][top];
            made[t][n][top] = (r << 8) ^ made[t][0][r >> 24];
          }
        }
      }
      return made;
    }();
    switch (width) {
    case 0:
      return all[0];
    case kClassicCrcBits:
      return all[1];
    case kFdShortCrcBits:
      return all[2];
    default:
      return all[3];
    }
  }

  void Set(U32 bits, U32 polynomial, U32 init) {
    width = bits;
    const U32 align = 32 - bits;
    poly = bits == 0 ? 0 : polynomial << align;
    reg = bits == 0 ? 0 : (init & ((1u << bits) - 1)) << align;
  }

  U32 width = 0;
  U32 poly = 0; // aligned as the register
  U32 reg = 0;
};

// The role of one read in the decoder's reading order.
enum class Role : U8 {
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
  FixedStuff,
  StuffCount,
  StuffParity,
  Crc,
  CrcDelimiter,
  SecondDelimiter, // FD frames with a data phase read the CRC delimiter twice
  AckSlot,
  AckDelimiter,
};

// The records of one frame, in the order the decoder adds them. One is kept for the
// whole check and cleared for each frame, so that `data` keeps its storage.
struct FrameRecords {
  void Clear() {
    control.reset();
    data.clear();
    crc.reset();
    ack.reset();
  }

  U64 first = 0;
  U64 last = 0;
  Frame id;
  std::optional<Frame> control;
  std::vector<Frame> data;
  std::optional<Frame> crc;
  std::optional<Frame> ack;
  U64 lastRecordedSample = 0;
};

constexpr bool IsFd(U8 kind) {
  return record::IsFdIdentifier(kind);
}
constexpr bool IsExtended(U8 kind) {
  return record::IsExtendedIdentifier(kind);
}

void Append(std::vector<Role>& roles, std::size_t count, Role role) {
  roles.resize(roles.size() + count, role);
}
void Append(std::vector<Role>& roles, std::initializer_list<Role> list) {
  for (Role role : list) {
    roles.push_back(role);
  }
}

// How many of a frame's reads come before its data field, and before what follows it.
struct ReadSpans {
  std::size_t header = 0; // SOF to the last DLC bit
  std::size_t start = 0;  // the header and the data field
};

// The reads the decoder makes for a frame with these records, as far as the records
// tell: a frame cut before its DLC was complete ends its reads at the DLC, one cut after
// its CRC at the CRC delimiter. They replace what `roles` held.
ReadSpans ReadOrder(const FrameRecords& frame, std::vector<Role>& roles) {
  const U8 kind = frame.id.type;
  roles.clear();
  roles.push_back(Role::Sof);
  Append(roles, kBaseIdBits, Role::BaseId);
  if (IsExtended(kind)) {
    Append(roles, {Role::Srr, Role::Ide});
    Append(roles, kExtensionIdBits, Role::ExtId);
  }
  switch (kind) {
  case kStandardId:
    Append(roles, {Role::Rtr, Role::Ide, Role::R0});
    break;
  case kExtendedId:
    Append(roles, {Role::Rtr, Role::R1, Role::R0});
    break;
  case kFdStandardId:
    Append(roles, {Role::Rrs, Role::Ide, Role::Fdf, Role::Res, Role::Brs, Role::Esi});
    break;
  default:
    Append(roles, {Role::Rrs, Role::Fdf, Role::Res, Role::Brs, Role::Esi});
    break;
  }
  Append(roles, kDlcBits, Role::Dlc);
  ReadSpans spans;
  spans.header = roles.size();
  spans.start = roles.size();
  if (!frame.control) {
    return spans;
  }
  const U32 bytes = static_cast<U32>(frame.control->word1);
  const bool remote = !IsFd(kind) && (frame.id.flags & kRemoteFlag) != 0;
  Append(roles, remote ? 0 : bytes * 8, Role::Data);
  spans.start = roles.size();
  if (IsFd(kind)) {
    Append(roles, {Role::FixedStuff, Role::StuffCount, Role::StuffCount, Role::StuffCount,
                   Role::StuffParity, Role::FixedStuff});
    const U32 crc_bits = bytes >= kFdLongCrcMinBytes ? kFdLongCrcBits : kFdShortCrcBits;
    for (U32 n = 0; n < crc_bits; ++n) {
      if (n > 0 && n % kFixedStuffGroup == 0) {
        roles.push_back(Role::FixedStuff);
      }
      roles.push_back(Role::Crc);
    }
  } else {
    Append(roles, kClassicCrcBits, Role::Crc);
  }
  if (!frame.crc) {
    return spans;
  }
  roles.push_back(Role::CrcDelimiter);
  if (!frame.ack) {
    return spans;
  }
  if (IsFd(kind)) {
    roles.push_back(Role::SecondDelimiter);
  }
  Append(roles, {Role::AckSlot, Role::AckDelimiter});
  return spans;
}

// The reads of one frame layout (see ReadOrder), and where the header's fields lie in
// them, worked out once per layout: frames of one layout read their bits alike.
struct ReadShape {
  std::vector<Role> roles;
  ReadSpans spans;
  std::array<U8, kBaseIdBits + kExtensionIdBits> identifierReads{};
  std::size_t identifierBits = 0;
  std::size_t brs = 0; // the index of the BRS read; 0 (SOF's) in frames without one
  std::size_t esi = 0; // the same for ESI
  std::size_t dlc = 0; // the index of the first DLC read
};

// The shapes met so far, by the layout of the frame's records: its identifier record's
// kind, how far its records reach (the control field, the CRC, the ACK), its byte count
// and whether it is a remote frame. A byte count beyond the largest DLC length takes a
// shape made anew each time.
class ReadShapes {
public:
  const ReadShape& Of(const FrameRecords& frame) {
    const U8 kind = frame.id.type;
    std::size_t reach = 0;
    std::size_t bytes = 0;
    std::size_t remote = 0;
    if (frame.control) {
      reach = frame.ack ? 3 : frame.crc ? 2 : 1;
      remote = !IsFd(kind) && (frame.id.flags & kRemoteFlag) != 0 ? 1 : 0;
      bytes = static_cast<std::size_t>(
          std::min<U64>(frame.control->word1, static_cast<U64>(kMostBytes) + 1));
    }
    if (bytes > kMostBytes) {
      Make(frame, odd);
      return odd;
    }
    const std::size_t key =
        ((static_cast<std::size_t>(kind & 3u) * 4 + reach) * (kMostBytes + 1) + bytes) * 2 + remote;
    if (index.empty()) {
      index.resize(std::size_t{4} * 4 * (kMostBytes + 1) * 2);
    }
    if (index[key] == 0) {
      Make(frame, shapes.emplace_back());
      index[key] = static_cast<U16>(shapes.size());
    }
    return shapes[index[key] - 1];
  }

private:
  static constexpr std::size_t kMostBytes = 64;

  static void Make(const FrameRecords& frame, ReadShape& shape) {
    shape.spans = ReadOrder(frame, shape.roles);
    shape.identifierBits = 0;
    shape.brs = 0;
    shape.esi = 0;
    for (std::size_t r = shape.spans.header; r-- > 0;) {
      switch (shape.roles[r]) {
      case Role::Brs:
        shape.brs = r;
        break;
      case Role::Esi:
        shape.esi = r;
        break;
      case Role::Dlc:
        shape.dlc = r;
        break;
      default:
        break;
      }
    }
    for (std::size_t r = 0; r < shape.spans.header; ++r) {
      if (shape.roles[r] == Role::BaseId || shape.roles[r] == Role::ExtId) {
        shape.identifierReads[shape.identifierBits++] = static_cast<U8>(r);
      }
    }
  }

  std::vector<U16> index;       // per layout, 1 + its shape's place in `shapes`; 0 for none yet
  std::deque<ReadShape> shapes; // which do not move as more are made
  ReadShape odd;
};

// One bit the decoder read, with the level of the line where it sampled it.
// Left unset when made: the reads are made in blocks and set at once.
struct BitRead {
  BitRead() {} // NOLINT(modernize-use-equals-default): = default would zero them in a vector
  U64 sample;
  bool stuff;
  bool recessive;
};

// The level of the line at increasing samples, found by walking its edges forward.
class LevelCursor {
public:
  LevelCursor(const ChannelCapture& captured, BitState recessive)
      : edges(captured.Edges()), edgeCount(captured.EdgeCount()),
        recessiveBeforeEvenEdge(captured.initialState == recessive) {}

  // Fills each read by set(k, read) and then its `recessive` from its sample. The
  // position is kept in locals over the block: `next` has the samples' type, so the
  // compiler would otherwise store it back on every read.
  template <typename Set> void Fill(BitRead* reads, std::size_t count, Set&& set) {
    std::size_t edge = next;
    U64 last = asked;
    for (std::size_t k = 0; k < count; ++k) {
      set(k, reads[k]);
      edge = EdgeAfter(edge, last, reads[k].sample);
      last = reads[k].sample;
      reads[k].recessive = RecessiveBefore(edge);
    }
    next = edge;
    asked = last;
  }

  // Where the cursor stands, to go back to.
  struct Place {
    std::size_t next;
    U64 asked;
  };
  Place Where() const { return Place{next, asked}; }
  void GoTo(Place place) {
    next = place.next;
    asked = place.asked;
  }

  // A copy of the cursor for a caller's loop, held in its locals: there the compiler
  // need not reload the cursor's fields after each store the loop makes.
  struct Forward {
    const U64* edges;
    std::size_t edgeCount;
    bool recessiveBeforeEvenEdge;
    std::size_t next;
  };
  Forward Ahead() const { return Forward{edges, edgeCount, recessiveBeforeEvenEdge, next}; }

  // The first sample of the stretch of one level that holds `sample`.
  U64 StretchStart(U64 sample) {
    next = EdgeAfter(next, asked, sample);
    asked = sample;
    return next == 0 ? 0 : edges[next - 1];
  }

private:
  // After an even number of edges the line is back at its initial level.
  bool RecessiveBefore(std::size_t edge) const {
    return (edge % 2 == 0) == recessiveBeforeEvenEdge;
  }

  // The first edge after `sample`, given `edge`, the first one after `last`. Successive
  // bits lie zero or one edge apart, as the line changes level between them or not; a
  // loop would mispredict its exit on about every other bit, so the first step is taken
  // without a branch. More edges (a glitch, or the idle and unread frames between two
  // frames) are walked one by one; a sample before `last` is searched for.
  std::size_t EdgeAfter(std::size_t edge, U64 last, U64 sample) const {
    if (sample < last) {
      return static_cast<std::size_t>(std::upper_bound(edges, edges + edgeCount, sample) - edges);
    }
    if (edge < edgeCount) {
      edge += edges[edge] <= sample ? 1 : 0;
      while (edge < edgeCount && edges[edge] <= sample) {
        ++edge;
      }
    }
    return edge;
  }

  const U64* edges;
  std::size_t edgeCount;
  bool recessiveBeforeEvenEdge;
  std::size_t next = 0; // the first edge after `asked`
  U64 asked = 0;        // the last sample asked for
};

// An edge past the last one, which no sample reaches: a sample of that value gives the
// first pass up.
constexpr U64 kNoEdge = std::numeric_limits<U64>::max();

// When `at` <= `sample`, moves `after` into `at` and `beyond` into `after`, without a
// branch: whether the line changed level between two bits is as good as random, and a
// mispredicted jump per bit would cost more than the step. Compilers turn the plain
// selections into jumps here, so on x86-64 the moves are written out.
inline void StepIfReached(U64 sample, U64& at, U64& after, U64 beyond) {
#if defined(__x86_64__)
  asm("cmpq %[at], %[sample]\n\t"
      "cmovaeq %[after], %[at]\n\t"
      "cmovaeq %[beyond], %[after]"
      : [at] "+&r"(at), [after] "+&r"(after)
      : [sample] "r"(sample), [beyond] "r"(beyond)
      : "cc");
#else
  const U64 mask = 0 - static_cast<U64>(at <= sample ? 1 : 0);
  at = (after & mask) | (at & ~mask);
  after = (beyond & mask) | (after & ~mask);
#endif
}

// The first pass of FrameWalk::ReadStart over the markers `from`: takes markers until
// `wanted` of them are not stuff bits, and stores per marker its level, per read (a
// marker that is no stuff bit) its level and sample, and the index of each stuff bit,
// from which the stuff bits are checked after it. `Flip` is 1 when the line is
// recessive after an even number of edges. Everything the loop needs is in its locals, and out of
// line, so that it runs in registers; it holds no more than it must, as each marker costs every
// instruction the loop has.
template <U32 Flip>
[[gnu::noinline]] StartBits
ReadStartBits(const AnalyzerResults::MarkerEntry* from, std::size_t count, std::size_t wanted,
              LevelCursor::Forward& ahead, U64 last, HeldBit* marker_levels, HeldBit* levels,
              U64* samples, U32* stuff_bits) {
  const U64* const edges = ahead.edges;
  const std::size_t edge_count = ahead.edgeCount;
  const auto edge_at = [edges, edge_count](std::size_t e) {
    return e < edge_count ? edges[e] : kNoEdge;
  };
  std::size_t edge = ahead.next; // the first edge after `last`
  U64 at = edge_at(edge);
  U64 after = edge_at(edge + 1);
  // Its top bit set gives the pass up: a sample before the one before (its level need
  // not be right), or one too large for the difference to tell.
  U64 back = last;
  std::size_t stuffed = 0;
  const auto take = [&](std::size_t k) __attribute__((always_inline)) {
    const U64 sample = from[k].sample;
    back |= (sample - last) | sample;
    last = sample;
    const U64 beyond = edge_at(edge + 2);
    edge += at <= sample ? 1 : 0;
    StepIfReached(sample, at, after, beyond);
    if (__builtin_expect(at <= sample, 0)) {
      while (edge < edge_count && edges[edge] <= sample) {
        ++edge;
      }
      at = edge_at(edge);
      after = edge_at(edge + 1);
    }
    const HeldBit level = static_cast<HeldBit>((edge ^ Flip) & 1u);
    marker_levels[k] = level;
    levels[k - stuffed] = level;
    samples[k - stuffed] = sample;
    stuff_bits[stuffed] = static_cast<U32>(k);
    stuffed += from[k].type == HighlightedBit ? 1 : 0;
  };
  // Fewer markers than `wanted` hold fewer reads: up to there the reads need no count.
  const std::size_t sure = std::min(count, wanted);
  std::size_t k = 0;
  for (; k < sure; ++k) {
    take(k);
  }
  for (; k < count && k - stuffed < wanted; ++k) {
    take(k);
  }
  ahead.next = edge;
  return StartBits{k, stuffed, (back >> 63) != 0};
}

// The markers held for the walk over the frames, in reading order with the line's level
// at each. A walk that asks past the last one held is told there is none and noted as
// having run out: only once no more will come is that the end.
class MarkerCursor {
public:
  MarkerCursor(const BitRead* held, std::size_t held_count, std::size_t first)
      : reads(held), count(held_count), position(first) {}

  const BitRead* Peek() {
    if (position == count) {
      ranOut = true;
      return nullptr;
    }
    return &reads[position];
  }
  void Pop() { ++position; }
  std::size_t Position() const { return position; }
  bool RanOut() const { return ranOut; }

private:
  const BitRead* reads;
  std::size_t count;
  std::size_t position;
  bool ranOut = false;
};

// A field read bit by bit, its first bit the most significant: the value so far, the
// bits read and the samples of the first and the last of them.
struct FieldRead {
  U32 value = 0;
  U32 bits = 0;
  U64 first = 0;
  U64 last = 0;

  void Add(U64 sample, bool level) {
    if (bits == 0) {
      first = sample;
    }
    value = (value << 1) | (level ? 1u : 0u);
    ++bits;
    last = sample;
  }
  // The field is `record`'s: its `count` bits read over the record's span.
  bool Spans(const Frame& record, U32 count) const {
    return bits == count && first == record.startSample && last == record.endSample;
  }
};

// Storage a walk fills, kept from one frame to the next so that checking a frame
// allocates nothing but its failures.
struct WalkBuffers {
  ReadShapes shapes;
  std::vector<FieldRead> bytes;
  // The first pass's (FrameWalk::ReadStart): per marker its level, the index of each
  // stuff bit, and per read that is not a stuff bit its level and sample.
  std::vector<HeldBit> markerLevels;
  std::vector<U32> stuffBits;
  std::vector<HeldBit> levels;
  std::vector<U64> samples;
  std::vector<BitRead> rest; // the markers after the first pass's
};

// Rebuilds one frame's bits from its markers and checks them as it goes.
class FrameWalk {
public:
  FrameWalk(const FrameRecords& records, WalkBuffers& buffers)
      : frame(records), shape(buffers.shapes.Of(records)), roles(shape.roles), scratch(buffers),
        bytes(buffers.bytes) {
    spans = shape.spans;
    order = roles.data();
    bytes.clear();
    const U8 kind = frame.id.type;
    verdict.firstRecord = frame.first;
    verdict.lastRecord = frame.last;
    verdict.startSample = frame.id.startSample;
    verdict.endSample = frame.id.startSample;
    verdict.identifier = static_cast<U32>(frame.id.word1);
    verdict.extended = IsExtended(kind);
    verdict.fd = IsFd(kind);
    verdict.remote = !verdict.fd && (frame.id.flags & kRemoteFlag) != 0;
    if (frame.control) {
      const U32 byte_count = static_cast<U32>(frame.control->word1);
      verdict.crcBits = !verdict.fd                        ? kClassicCrcBits
                        : byte_count >= kFdLongCrcMinBytes ? kFdLongCrcBits
                                                           : kFdShortCrcBits;
    }
    crc.Start(verdict.crcBits);
  }

  // Takes the frame's markers from the stream: those up to its last record's end, then,
  // for a frame cut short, those that follow closely and lie before `limit`.
  void Run(MarkerCursor& markers, U64 limit) {
    while (const BitRead* m = markers.Peek()) {
      if (m->sample >= frame.id.startSample) {
        break;
      }
      markers.Pop(); // a frame that left no records
    }
    const BitRead* first = markers.Peek();
    if (first == nullptr || first->sample != frame.id.startSample || first->stuff) {
      Misaligned(frame.id.startSample);
      return;
    }
    Walk(markers, limit, first->sample);
  }

  // Reads the frame's header and data field from the markers of one commit, `count` of
  // them from `from` on, the levels read with `levels` (see ReadStart). Returns how many
  // markers it took, or 0, having changed nothing but the cursor, when the loop of Run
  // would have to judge one of them on its own.
  std::size_t StartFrom(const AnalyzerResults::MarkerEntry* from, std::size_t count,
                        LevelCursor& levels) {
    return ReadStart(from, count, levels);
  }

  // Goes on from where StartFrom ended, with the rest of the commit's markers, as Run
  // would; `limit` as there.
  void WalkRest(MarkerCursor& markers, U64 limit) { Walk(markers, limit, lastStartSample); }

  // Whether the walk took a marker past the end of the frame's last record: only then
  // could the record after it have changed where the walk stopped.
  bool ReadPastRecords() const { return readPastRecords; }

private:
  // The loop of Run from the marker at SOF, or after StartFrom, on.
  void Walk(MarkerCursor& markers, U64 limit, U64 previous_sample) {
    // Loop bounds in locals, which the stores of the walk cannot be taken to change.
    const std::size_t read_count = roles.size();
    const U64 last_recorded = frame.lastRecordedSample;
    const U64 header_end = frame.id.endSample;
    while (next < read_count && !misaligned) {
      const BitRead* m = markers.Peek();
      if (m == nullptr) {
        break;
      }
      if (m->sample > last_recorded) {
        readPastRecords = true;
        const double gap = static_cast<double>(m->sample - previous_sample);
        if (m->sample >= limit || gap > kMostBitsBetweenReads * NominalBitSamples()) {
          break;
        }
      }
      markers.Pop();
      previous_sample = m->sample;
      if (m->sample <= header_end) {
        ++headerReads;
      }
      Read(*m);
    }
    Finish();
  }

public:
  // Samples per nominal bit time, from the reads of the identifier record.
  double NominalBitSamples() const {
    return headerReads > 1 ? static_cast<double>(frame.id.endSample - frame.id.startSample) /
                                 static_cast<double>(headerReads - 1)
                           : std::numeric_limits<double>::infinity();
  }
  U64 AckDelimiterSample() const { return ackDelimiterSample; }

  FrameVerdict verdict;

private:
  // Reads the header and the data field in one pass: there no fixed stuff bit is due, so
  // a stuff bit is a dynamic one and any other bit takes the next role, and the pass
  // needs no branch per role; the fields are taken from the bits after it, and the CRC
  // goes through its register eight bits at a time. It gives up (returns 0) on a marker
  // past the last record's end or before the one before it, and when the markers end
  // first: the loop of Run reads those.
  std::size_t ReadStart(const AnalyzerResults::MarkerEntry* from, std::size_t count,
                        LevelCursor& cursor) {
    const std::size_t wanted = spans.start;
    if (count == 0 || from[0].sample != frame.id.startSample || from[0].type == HighlightedBit) {
      return 0;
    }
    if (scratch.levels.size() < wanted) {
      scratch.levels.resize(wanted);
      scratch.samples.resize(wanted);
    }
    if (scratch.markerLevels.size() < count) {
      scratch.markerLevels.resize(count);
      scratch.stuffBits.resize(count);
    }
    HeldBit* marker_levels = scratch.markerLevels.data();
    U32* stuff_bits = scratch.stuffBits.data();
    LevelCursor::Forward ahead = cursor.Ahead();
    const U64 asked = cursor.Where().asked;
    HeldBit* levels_out = scratch.levels.data();
    U64* samples_out = scratch.samples.data();
    const StartBits got = ahead.recessiveBeforeEvenEdge
                              ? ReadStartBits<1>(from, count, wanted, ahead, asked, marker_levels,
                                                 levels_out, samples_out, stuff_bits)
                              : ReadStartBits<0>(from, count, wanted, ahead, asked, marker_levels,
                                                 levels_out, samples_out, stuff_bits);
    const std::size_t k = got.markers;
    if (k - got.stuffed < wanted || got.back || from[k - 1].sample > frame.lastRecordedSample) {
      return 0;
    }
    const U64 last = from[k - 1].sample;
    cursor.GoTo(LevelCursor::Place{ahead.next, last});
    const HeldBit* levels = scratch.levels.data();
    // The classic CRC takes the bits that are not stuff bits, the FD CRC all of them,
    // the stuff bits at the level the stuffing rule gives them.
    if (StuffChecks(from, marker_levels, stuff_bits, got.stuffed) && verdict.fd) {
      RuleStuffLevels(marker_levels, stuff_bits, got.stuffed);
    }
    crc.ShiftBits(verdict.fd ? marker_levels : levels, verdict.fd ? k : wanted);
    // The samples taken do not go back (or the pass gives up).
    const U64 header_end = frame.id.endSample;
    const U32 header =
        static_cast<U32>(std::upper_bound(from, from + k, header_end,
                                          [](U64 sample, const AnalyzerResults::MarkerEntry& m) {
                                            return sample < m.sample;
                                          }) -
                         from);
    previous = static_cast<U8>(marker_levels[k - 1]) != 0;
    TakeStartFields(levels, scratch.samples.data());
    verdict.dynamicStuffBits += static_cast<U32>(got.stuffed);
    headerReads = header;
    next = wanted;
    lastStartSample = last;
    verdict.endSample = last;
    return k;
  }

  // Fails each stuff bit of the level of the bit before it. Returns whether one did.
  bool StuffChecks(const AnalyzerResults::MarkerEntry* from, const HeldBit* marker_levels,
                   const U32* stuff_bits, std::size_t stuffed) {
    bool failed = false;
    for (std::size_t i = 0; i < stuffed; ++i) {
      const U32 k = stuff_bits[i]; // never 0: SOF is no stuff bit
      if (marker_levels[k] == marker_levels[k - 1]) {
        Fail(FrameCheck::Stuff, from[k].sample);
        failed = true;
      }
    }
    return failed;
  }

  // Sets each stuff bit to the other level than the bit before it, as it enters the FD
  // CRC; from the last one back, so that each is set from the level read before it.
  static void RuleStuffLevels(HeldBit* marker_levels, const U32* stuff_bits, std::size_t stuffed) {
    for (std::size_t i = stuffed; i-- > 0;) {
      const U32 k = stuff_bits[i];
      marker_levels[k] = static_cast<HeldBit>(static_cast<U8>(marker_levels[k - 1]) ^ 1u);
    }
  }

  // The identifier, BRS, ESI, DLC and data bytes from the levels and samples of the
  // reads that ReadStart took, those that are not stuff bits, where the frame's shape
  // says they lie.
  void TakeStartFields(const HeldBit* levels, const U64* samples) {
    U32 id = 0;
    for (std::size_t b = 0; b < shape.identifierBits; ++b) {
      id = (id << 1) | static_cast<U8>(levels[shape.identifierReads[b]]);
    }
    identifier = id;
    if (verdict.fd) {
      verdict.brs = static_cast<U8>(levels[shape.brs]) != 0;
      verdict.esi = static_cast<U8>(levels[shape.esi]) != 0;
    }
    for (std::size_t r = shape.dlc; r < shape.dlc + kDlcBits; ++r) {
      dlc.Add(samples[r], static_cast<U8>(levels[r]) != 0);
    }
    bytes.resize((spans.start - spans.header) / 8);
    FieldRead* byte_read = bytes.data();
    for (std::size_t r = spans.header; r + 8 <= spans.start; r += 8, ++byte_read) {
      byte_read->value = PackBits(levels + r);
      byte_read->bits = 8;
      byte_read->first = samples[r];
      byte_read->last = samples[r + 7];
    }
  }

  [[gnu::noinline]] void Fail(FrameCheck check, U64 sample) {
    verdict.failures.push_back({check, sample});
  }

  void Misaligned(U64 sample) {
    if (!misaligned) {
      misaligned = true;
      verdict.failures.assign(1, CheckFailure{FrameCheck::Unaligned, sample});
      verdict.crcReceived.reset();
      verdict.crcComputed.reset();
      verdict.stuffCountReceived.reset();
      verdict.stuffParity.reset();
    }
  }

  // Read and Bit run for every bit: inlined into the loop of Run, whatever the
  // compiler's estimate of their size, so that a bit costs no call. The rare work
  // (failures, the stuff count, the CRC sequence, the frame's end) stays out of line.
  [[gnu::always_inline]] void Read(const BitRead& marker) {
    const bool level = marker.recessive;
    if (marker.stuff && order[next] != Role::FixedStuff) {
      DynamicStuff(marker.sample, level);
    } else if (marker.stuff != (order[next] == Role::FixedStuff)) {
      Misaligned(marker.sample);
      return;
    } else {
      Role role = order[next++];
      if (role == Role::SecondDelimiter && marker.sample == frame.ack->startSample) {
        role = order[next++]; // read only when the frame switched to a shorter bit time
      }
      Bit(role, marker.sample, level);
    }
    previous = level;
    verdict.endSample = marker.sample;
  }

  // A stuff bit carries no information: it enters the FD CRC at the level the stuffing
  // rule gives it, so a wrong one is reported once, as a stuff error.
  void DynamicStuff(U64 sample, bool level) {
    if (level == previous) {
      Fail(FrameCheck::Stuff, sample);
    }
    if (!verdict.fd) {
      ++verdict.dynamicStuffBits;
    } else if (!pastDataField) {
      ++verdict.dynamicStuffBits;
      crc.Shift(!previous);
    }
  }

  // One case per role a bit can have, in one switch (a jump table in the walk's loop),
  // each case a named step. The steps are inlined; the rare work (failures, the stuff
  // count, the CRC sequence, the frame's end) stays out of line.
  [[gnu::always_inline]] void Bit(Role role, U64 sample, bool level) {
    switch (role) {
    case Role::Sof:
    case Role::Srr:
    case Role::Rtr:
    case Role::Rrs:
    case Role::Ide:
    case Role::Fdf:
    case Role::R0:
    case Role::R1:
    case Role::Res:
      crc.Shift(level);
      break;
    case Role::BaseId:
    case Role::ExtId:
      IdentifierBit(level);
      break;
    case Role::Brs:
      FlagBit(verdict.brs, level);
      break;
    case Role::Esi:
      FlagBit(verdict.esi, level);
      break;
    case Role::Dlc:
      crc.Shift(level);
      dlc.Add(sample, level);
      break;
    case Role::Data:
      DataBit(sample, level);
      break;
    case Role::FixedStuff:
      FixedStuffBit(sample, level);
      break;
    case Role::StuffCount:
      crc.Shift(level);
      gray.Add(sample, level);
      break;
    case Role::StuffParity:
      crc.Shift(level);
      StuffCount(sample, level);
      break;
    case Role::Crc:
      CrcSequenceBit(sample, level);
      break;
    default:
      FrameEnd(role, sample, level);
      break;
    }
  }

  // A bit of the base or extended identifier.
  [[gnu::always_inline]] void IdentifierBit(bool level) {
    crc.Shift(level);
    identifier = (identifier << 1) | (level ? 1u : 0u);
  }

  // BRS or ESI: a flag of FD frames that the CRC covers.
  [[gnu::always_inline]] void FlagBit(std::optional<bool>& flag, bool level) {
    crc.Shift(level);
    flag = level;
  }

  // A data bit; every eighth one completes a byte.
  [[gnu::always_inline]] void DataBit(U64 sample, bool level) {
    crc.Shift(level);
    byte.Add(sample, level);
    if (byte.bits == 8) {
      bytes.push_back(byte);
      byte = FieldRead{};
    }
  }

  // A fixed stuff bit of an FD frame: it must differ from the bit before it.
  [[gnu::always_inline]] void FixedStuffBit(U64 sample, bool level) {
    pastDataField = true;
    if (level == previous) {
      Fail(FrameCheck::FixedStuff, sample);
    }
  }

  // A bit of the CRC sequence; the last one has it checked.
  [[gnu::always_inline]] void CrcSequenceBit(U64 sample, bool level) {
    pastDataField = true;
    crcRead.Add(sample, level);
    if (crcRead.bits == verdict.crcBits) {
      CrcSequence(sample);
    }
  }

  // The reads after the CRC sequence, once per frame: kept out of line so that Bit, which
  // runs for every bit, stays small enough to be inlined.
  [[gnu::noinline]] void FrameEnd(Role role, U64 sample, bool level) {
    switch (role) {
    case Role::CrcDelimiter:
      if (!level) {
        Fail(FrameCheck::CrcDelimiter, sample);
      }
      break;
    case Role::SecondDelimiter:
      break; // may already fall on the ACK slot, and so is not a fixed-form bit
    case Role::AckSlot:
      ackSlotDominant = !level;
      ackSlotSample = sample;
      break;
    case Role::AckDelimiter:
      ackDelimiterSample = sample;
      // In FD frames the receivers' acknowledgements may spread over two bit times, so
      // there a dominant bit after a dominant ACK slot still belongs to the ACK.
      if (!level && !(verdict.fd && ackSlotDominant)) {
        Fail(FrameCheck::AckDelimiter, sample);
      }
      break;
    default:
      break;
    }
  }

  [[gnu::noinline]] void StuffCount(U64 parity_sample, bool parity) {
    // The three stuff count bits, first read in the top bit.
    const U32 g2 = (gray.value >> 2) & 1u;
    const U32 g1 = (gray.value >> 1) & 1u;
    const U32 g0 = gray.value & 1u;
    const U32 count = (g2 << 2) | ((g2 ^ g1) << 1) | (g2 ^ g1 ^ g0);
    verdict.stuffCountReceived = count;
    verdict.stuffParity = parity;
    if (count != verdict.dynamicStuffBits % 8) {
      Fail(FrameCheck::StuffCount, gray.first);
    }
    if (((g2 ^ g1 ^ g0) != 0) != parity) {
      Fail(FrameCheck::StuffParity, parity_sample);
    }
  }

  [[gnu::noinline]] void CrcSequence(U64 last_sample) {
    verdict.crcReceived = crcRead.value;
    verdict.crcComputed = crc.Value();
    if (*verdict.crcComputed != crcRead.value) {
      Fail(FrameCheck::Crc, last_sample);
    }
  }

  // The bits read must give the values and spans of the frame's records.
  void Finish() {
    if (misaligned) {
      return;
    }
    const bool header_read = headerReads > 0 && verdict.endSample >= frame.id.endSample;
    if (!header_read || identifier != frame.id.word1) {
      Misaligned(frame.id.startSample);
      return;
    }
    if (frame.control) {
      const U32 length = record::DataLength(dlc.value, verdict.fd);
      if (!dlc.Spans(*frame.control, kDlcBits) || length != frame.control->word1) {
        Misaligned(frame.control->startSample);
        return;
      }
    }
    for (std::size_t i = 0; i < frame.data.size(); ++i) {
      const Frame& record = frame.data[i];
      if (i >= bytes.size() || bytes[i].value != record.word1 || !bytes[i].Spans(record, 8)) {
        Misaligned(record.startSample);
        return;
      }
    }
    if (frame.crc &&
        (!crcRead.Spans(*frame.crc, verdict.crcBits) || crcRead.value != frame.crc->word1)) {
      Misaligned(frame.crc->startSample);
      return;
    }
    if (frame.ack) {
      if (next != roles.size() || ackSlotSample != frame.ack->startSample ||
          ackDelimiterSample != frame.ack->endSample ||
          (ackSlotDominant ? 1u : 0u) != frame.ack->word1) {
        Misaligned(frame.ack->startSample);
        return;
      }
      verdict.complete = true;
    }
  }

  const FrameRecords& frame;
  const ReadShape& shape;
  const std::vector<Role>& roles;
  WalkBuffers& scratch;
  ReadSpans spans;
  U64 lastStartSample = 0; // the sample of the last marker ReadStart took
  bool readPastRecords = false;
  const Role* order = nullptr; // roles.data(), which the walk reads for every bit
  std::size_t next = 0;        // the role of the next read that is not a dynamic stuff bit
  bool misaligned = false;
  bool previous = false; // level of the bit read before
  bool pastDataField = false;
  U32 headerReads = 0;
  CrcRegister crc; // over the bits read so far that the CRC covers
  U32 identifier = 0;
  FieldRead dlc;
  std::vector<FieldRead>& bytes; // the data bytes read in full
  FieldRead byte;                // the data byte being read
  FieldRead gray;                // the stuff count bits read, as a Gray code
  FieldRead crcRead;             // the CRC sequence
  bool ackSlotDominant = false;
  U64 ackSlotSample = 0;
  U64 ackDelimiterSample = 0;
};

// The index after the last record of the frame whose identifier record is `first`, found
// from the kinds of the records alone: those a frame has after its identifier, in their
// order, up to its AckField. The `count` records are those from index `base` on; the end
// is base + count when they end first.
U64 FrameRecordsEnd(const Frame* records, std::size_t count, U64 base, U64 first) {
  const U64 record_count = base + count;
  bool control = false;
  bool crc = false;
  U64 j = first + 1;
  for (; j < record_count; ++j) {
    const U8 type = records[static_cast<std::size_t>(j - base)].type;
    const bool fits = (type == kControlField && !control) ||
                      ((type == kDataByteField || type == kCrcField) && control && !crc) ||
                      (type == kAckField && crc);
    if (!fits) {
      break;
    }
    control = true;
    crc = crc || type == kCrcField;
    if (type == kAckField) {
      return j + 1;
    }
  }
  return j;
}

// Gathers into `frame` the records of the frame whose identifier record is `first` and
// whose records end before `end` (see FrameRecordsEnd), and the record at `end` into
// `following` (none when the records end there).
void GatherFrame(const Frame* records, std::size_t count, U64 base, U64 first, U64 end,
                 FrameRecords& frame, std::optional<Frame>& following) {
  auto at = [records, base](U64 index) -> const Frame& {
    return records[static_cast<std::size_t>(index - base)];
  };
  frame.first = first;
  frame.last = end - 1;
  frame.lastRecordedSample = frame.id.endSample;
  for (U64 j = first + 1; j < end; ++j) {
    const Frame& record = at(j);
    switch (record.type) {
    case kControlField:
      frame.control = record;
      break;
    case kDataByteField:
      frame.data.push_back(record);
      break;
    case kCrcField:
      frame.crc = record;
      break;
    default:
      frame.ack = record;
      break;
    }
    frame.lastRecordedSample = std::max(frame.lastRecordedSample, record.endSample);
  }
  if (end < base + count) {
    following = at(end);
  }
}

// A frame cut short owns the error frame after it. A complete one owns it when the
// error flag began during its end of frame, as after a CRC error.
// `delimiter` is the sample of its ACK delimiter, `bit` its samples per nominal bit.
bool OwnsErrorFrame(const FrameVerdict& verdict, U64 delimiter, double bit, const Frame* following,
                    LevelCursor& levels) {
  if (following == nullptr || following->type != kErrorFrame) {
    return false;
  }
  if (!verdict.complete) {
    return true;
  }
  const U64 flag_start = levels.StretchStart(following->startSample);
  return flag_start > delimiter &&
         static_cast<double>(flag_start - delimiter) < kEndOfFrameBits * bit;
}

// What a check run waits for before it can check the next frame.
enum class Awaiting : U8 { Records, Markers, Nothing };

// Checks frames as their records and markers come in, in the order the decoder committed
// them: a frame is checked once the record after it is known (or no more will come) and
// its walk did not run past the markers held (or no more will come), so the verdicts are
// those of one pass over all of them. Only the records and markers of the frames not yet
// checked are held.
class CheckRun {
public:
  CheckRun(const ChannelCapture& line, BitState recessive)
      : markerLevels(line, recessive), flagLevels(line, recessive) {}

  void AddRecords(const Frame* added, std::size_t count) {
    records.insert(records.end(), added, added + count);
  }
  // Adds `count` markers, the k-th one's sample and stuff flag set by set(k, read).
  template <typename Set> void AddMarkers(std::size_t count, Set&& set) {
    const std::size_t old = reads.size();
    reads.resize(old + count);
    markerLevels.Fill(reads.data() + old, count, set);
  }
  void EndRecords() {
    recordsEnded = true;
    if (pending) {
      Settle(nullptr);
    }
  }
  void EndMarkers() { markersEnded = true; }

  // One commit of the decode: its records, and its markers of the checked channel.
  void Commit(const Frame* added, std::size_t count, const AnalyzerResults::MarkerEntry* markers,
              std::size_t marker_count) {
    if (pending && count > 0 && Settle(added)) {
      ++added; // the error frame the frame owns
      --count;
    }
    if (!pending && nextRecord == recordBase + records.size() && nextRead == reads.size() &&
        CheckInPlace(added, count, markers, marker_count)) {
      return;
    }
    AddRecords(added, count);
    AddMarkers(marker_count, [markers](std::size_t k, BitRead& read) {
      read.sample = markers[k].sample;
      read.stuff = markers[k].type == HighlightedBit;
    });
    Advance();
  }

  // Checks the frames whose records and markers are all in. Returns what the next one
  // waits for.
  Awaiting Advance() {
    Awaiting awaiting = Awaiting::Nothing;
    while (awaiting == Awaiting::Nothing && nextRecord < recordBase + records.size()) {
      awaiting = CheckNext();
    }
    if (awaiting == Awaiting::Nothing && !recordsEnded) {
      awaiting = Awaiting::Records;
    }
    Trim();
    return awaiting;
  }

  std::vector<FrameVerdict> TakeVerdicts() { return std::move(verdicts); }

private:
  // A frame checked but for what it makes of the record after it.
  struct Pending {
    FrameVerdict verdict;
    U64 ackDelimiter = 0;
    double nominalBit = 0;
  };

  // Decides whether the pending frame owns `following` (none when null), the record after
  // it, and hands on its verdict. Returns whether it owns it.
  bool Settle(const Frame* following) {
    FrameVerdict verdict = std::move(pending->verdict);
    const bool owns =
        OwnsErrorFrame(verdict, pending->ackDelimiter, pending->nominalBit, following, flagLevels);
    pending.reset();
    if (owns) {
      verdict.errorFrame = true;
      verdict.lastRecord = nextRecord;
      ++nextRecord;
      recordBase = nextRecord;
    }
    verdicts.push_back(std::move(verdict));
    return owns;
  }

  // The usual commit, one frame read through its ACK delimiter and its markers, with
  // nothing held from before: checked from the markers where they are, but for what it
  // makes of the record after it, which the next commit brings. Returns false, having
  // changed nothing, when the commit is another or its check would depend on what
  // follows (a walk past the frame's records, or past the commit's markers); the commit
  // is then checked as any other.
  bool CheckInPlace(const Frame* added, std::size_t count,
                    const AnalyzerResults::MarkerEntry* markers, std::size_t marker_count) {
    if (count < 2 || added[0].type > kFdExtendedId || added[count - 1].type != kAckField ||
        FrameRecordsEnd(added, count, nextRecord, nextRecord) != nextRecord + count) {
      return false;
    }
    frame.Clear();
    frame.id = added[0];
    std::optional<Frame> following;
    GatherFrame(added, count, nextRecord, nextRecord, nextRecord + count, frame, following);
    std::size_t skipped = 0; // the markers of a frame that left no records
    while (skipped < marker_count && markers[skipped].sample < frame.id.startSample) {
      ++skipped;
    }
    const LevelCursor::Place place = markerLevels.Where();
    FrameWalk walk(frame, buffers);
    const std::size_t started =
        walk.StartFrom(markers + skipped, marker_count - skipped, markerLevels);
    if (started == 0) {
      markerLevels.GoTo(place);
      return false;
    }
    const std::size_t first_rest = skipped + started;
    std::vector<BitRead>& rest = buffers.rest;
    rest.resize(marker_count - first_rest);
    markerLevels.Fill(rest.data(), rest.size(),
                      [markers, first_rest](std::size_t k, BitRead& read) {
                        read.sample = markers[first_rest + k].sample;
                        read.stuff = markers[first_rest + k].type == HighlightedBit;
                      });
    MarkerCursor cursor(rest.data(), rest.size(), 0);
    walk.WalkRest(cursor, std::numeric_limits<U64>::max());
    if (cursor.RanOut() || walk.ReadPastRecords()) {
      markerLevels.GoTo(place);
      return false;
    }
    pending = Pending{std::move(walk.verdict), walk.AckDelimiterSample(), walk.NominalBitSamples()};
    records.clear();
    nextRecord += count;
    recordBase = nextRecord;
    reads.assign(rest.begin() + static_cast<std::ptrdiff_t>(cursor.Position()), rest.end());
    nextRead = 0;
    return true;
  }

  // Checks the frame or error frame record at nextRecord, or tells what it waits for.
  Awaiting CheckNext() {
    frame.Clear();
    frame.id = records[static_cast<std::size_t>(nextRecord - recordBase)];
    if (frame.id.type > kFdExtendedId) {
      ++nextRecord; // an ErrorFrame record of a frame cut before its identifier was complete
      return Awaiting::Nothing;
    }
    U64 j = FrameRecordsEnd(records.data(), records.size(), recordBase, nextRecord);
    if (j == recordBase + records.size() && !recordsEnded) {
      return Awaiting::Records; // the record after the frame decides what it owns
    }
    std::optional<Frame> following;
    GatherFrame(records.data(), records.size(), recordBase, nextRecord, j, frame, following);
    const U64 limit = following ? following->startSample : std::numeric_limits<U64>::max();
    MarkerCursor markers(reads.data(), reads.size(), nextRead);
    FrameWalk walk(frame, buffers);
    walk.Run(markers, limit);
    if (markers.RanOut() && !markersEnded) {
      return Awaiting::Markers;
    }
    FrameVerdict verdict = std::move(walk.verdict);
    if (OwnsErrorFrame(verdict, walk.AckDelimiterSample(), walk.NominalBitSamples(),
                       following ? &*following : nullptr, flagLevels)) {
      verdict.errorFrame = true;
      verdict.lastRecord = j;
      ++j;
    }
    verdicts.push_back(std::move(verdict));
    nextRecord = j;
    nextRead = markers.Position();
    return Awaiting::Nothing;
  }

  // Lets go of the records and markers of checked frames once they are the larger part
  // of what is held, so that a long run moves each of them about once.
  void Trim() {
    if (nextRead >= kTrimAfter && nextRead * 2 >= reads.size()) {
      reads.erase(reads.begin(), reads.begin() + static_cast<std::ptrdiff_t>(nextRead));
      nextRead = 0;
    }
    const U64 done = std::min<U64>(nextRecord - recordBase, records.size());
    if (done >= kTrimAfter && done * 2 >= records.size()) {
      records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(done));
      recordBase += done;
    }
  }

  static constexpr std::size_t kTrimAfter = 4096;
  LevelCursor markerLevels; // the levels of the markers as they come in
  LevelCursor flagLevels;   // where the error flags after frames begin
  std::vector<Frame> records;
  U64 recordBase = 0; // the index of records[0]
  U64 nextRecord = 0; // the first record not yet checked
  std::vector<BitRead> reads;
  std::size_t nextRead = 0; // the first marker in `reads` the next frame may take
  bool recordsEnded = false;
  bool markersEnded = false;
  FrameRecords frame;
  WalkBuffers buffers;
  std::optional<Pending> pending;
  std::vector<FrameVerdict> verdicts;
};

template <typename Test> bool AnyOf(const FrameVerdict& verdict, Test test) {
  return std::any_of(verdict.failures.begin(), verdict.failures.end(),
                     [&test](const CheckFailure& f) { return test(f.check); });
}

} // namespace

const char* CheckName(FrameCheck check) {
  switch (check) {
  case FrameCheck::Crc:
    return "crc";
  case FrameCheck::StuffCount:
    return "stuff-count";
  case FrameCheck::StuffParity:
    return "stuff-parity";
  case FrameCheck::Stuff:
    return "stuff";
  case FrameCheck::FixedStuff:
    return "fixed-stuff";
  case FrameCheck::CrcDelimiter:
    return "crc-delimiter";
  case FrameCheck::AckDelimiter:
    return "ack-delimiter";
  case FrameCheck::Unaligned:
    return "unaligned";
  }
  return "?";
}

ErrorClass ClassOf(FrameCheck check) {
  switch (check) {
  case FrameCheck::Crc:
  case FrameCheck::StuffCount:
  case FrameCheck::StuffParity:
    return ErrorClass::Crc;
  case FrameCheck::Stuff:
  case FrameCheck::FixedStuff:
    return ErrorClass::Stuff;
  case FrameCheck::CrcDelimiter:
  case FrameCheck::AckDelimiter:
    return ErrorClass::Form;
  case FrameCheck::Unaligned:
    break;
  }
  return ErrorClass::Decode;
}

bool FrameVerdict::Has(FrameCheck check) const {
  return AnyOf(*this, [check](FrameCheck c) { return c == check; });
}

bool FrameVerdict::Has(ErrorClass error) const {
  return AnyOf(*this, [error](FrameCheck c) { return ClassOf(c) == error; });
}

std::vector<FrameVerdict> CheckFrames(const std::vector<Frame>& records,
                                      const std::vector<BitMarker>& markers,
                                      const ChannelCapture& line, BitState recessive) {
  CheckRun run(line, recessive);
  run.AddRecords(records.data(), records.size());
  run.AddMarkers(markers.size(), [&markers](std::size_t k, BitRead& read) {
    read.sample = markers[k].sample;
    read.stuff = markers[k].stuff;
  });
  run.EndRecords();
  run.EndMarkers();
  run.Advance();
  return run.TakeVerdicts();
}

// The store is read a block at a time, of records or of markers as the next frame waits
// for them.
std::vector<FrameVerdict> CheckFrames(const AnalyzerResults& results, const Channel& channel,
                                      const ChannelCapture& line, BitState recessive) {
  constexpr U64 kBlock = 4096;
  CheckRun run(line, recessive);
  std::vector<Frame> records(kBlock);
  std::vector<U64> samples(kBlock);
  std::vector<MarkerType> types(kBlock);
  const U64 record_count = results.GetNumFrames();
  const U64 marker_count = results.GetNumMarkers(channel);
  U64 records_read = 0;
  U64 markers_read = 0;
  for (Awaiting awaiting = run.Advance(); awaiting != Awaiting::Nothing; awaiting = run.Advance()) {
    if (awaiting == Awaiting::Records) {
      const U64 got =
          records_read < record_count
              ? results.GetFrames(records_read, std::min(kBlock, record_count - records_read),
                                  records.data())
              : 0;
      records_read += got;
      run.AddRecords(records.data(), static_cast<std::size_t>(got));
      if (got == 0) {
        run.EndRecords();
      }
    } else {
      const U64 got = markers_read < marker_count
                          ? results.GetMarkers(channel, markers_read,
                                               std::min(kBlock, marker_count - markers_read),
                                               samples.data(), types.data())
                          : 0;
      markers_read += got;
      run.AddMarkers(static_cast<std::size_t>(got), [&](std::size_t k, BitRead& read) {
        read.sample = samples[k];
        read.stuff = types[k] == HighlightedBit;
      });
      if (got == 0) {
        run.EndMarkers();
      }
    }
  }
  return run.TakeVerdicts();
}

struct FrameCheckStream::Run : CheckRun {
  using CheckRun::CheckRun;
};

FrameCheckStream::FrameCheckStream(const ChannelCapture& line, BitState recessive)
    : run(std::make_unique<Run>(line, recessive)) {}

FrameCheckStream::~FrameCheckStream() = default;

void FrameCheckStream::Committing(const Frame* frames, U64 frame_count,
                                  const AnalyzerResults::MarkerEntry* markers, U64 marker_count) {
  run->Commit(frames, static_cast<std::size_t>(frame_count), markers,
              static_cast<std::size_t>(marker_count));
}

std::vector<FrameVerdict> FrameCheckStream::Finish() {
  run->EndRecords();
  run->EndMarkers();
  run->Advance();
  return run->TakeVerdicts();
}

const FrameVerdict* VerdictOfRecord(const std::vector<FrameVerdict>& verdicts, U64 record) {
  auto it = std::upper_bound(verdicts.begin(), verdicts.end(), record,
                             [](U64 r, const FrameVerdict& v) { return r < v.firstRecord; });
  if (it == verdicts.begin()) {
    return nullptr;
  }
  --it;
  return record <= it->lastRecord ? &*it : nullptr;
}

CheckSummary Summarize(const std::vector<FrameVerdict>& verdicts) {
  CheckSummary summary;
  for (const FrameVerdict& v : verdicts) {
    ++summary.frames;
    summary.complete += v.complete ? 1u : 0u;
    summary.failed += v.Ok() ? 0u : 1u;
    summary.crcErrors += v.Has(ErrorClass::Crc) ? 1u : 0u;
    summary.stuffErrors += v.Has(ErrorClass::Stuff) ? 1u : 0u;
    summary.formErrors += v.Has(ErrorClass::Form) ? 1u : 0u;
  }
  return summary;
}

std::string CheckText(const FrameVerdict& verdict) {
  if (verdict.Ok()) {
    return "ok";
  }
  std::vector<FrameCheck> named;
  std::string text;
  for (const CheckFailure& f : verdict.failures) {
    if (std::find(named.begin(), named.end(), f.check) == named.end()) {
      named.push_back(f.check);
      text += text.empty() ? "" : ",";
      text += CheckName(f.check);
    }
  }
  if (!verdict.complete) {
    text += text.empty() ? "incomplete" : ",incomplete";
  }
  return text;
}

nlohmann::json CheckJson(const FrameVerdict& verdict) {
  nlohmann::json j;
  j["crc"] = !verdict.crcComputed ? "unchecked" : verdict.Has(FrameCheck::Crc) ? "mismatch" : "ok";
  if (verdict.crcComputed) {
    j["computed"] = *verdict.crcComputed;
    j["received"] = *verdict.crcReceived;
  }
  j["stuff"] = verdict.Has(ErrorClass::Stuff) ? "error" : "ok";
  j["form"] = verdict.Has(ErrorClass::Form) ? "error" : "ok";
  j["complete"] = verdict.complete;
  j["errorFrame"] = verdict.errorFrame;
  if (verdict.brs) {
    j["brs"] = *verdict.brs;
  }
  if (verdict.esi) {
    j["esi"] = *verdict.esi;
  }
  if (verdict.stuffCountReceived) {
    j["stuffCount"] = {{"received", *verdict.stuffCountReceived},
                       {"computed", verdict.dynamicStuffBits % 8},
                       {"parity", verdict.Has(FrameCheck::StuffParity) ? "error" : "ok"}};
  }
  nlohmann::json failures = nlohmann::json::array();
  for (const CheckFailure& f : verdict.failures) {
    failures.push_back({{"check", CheckName(f.check)}, {"sample", f.sample}});
  }
  j["failures"] = std::move(failures);
  return j;
}

namespace {

// Pieces written at `at`, into room made for them; each returns where it ends.
template <std::size_t N> char* PutJson(char* at, const char (&literal)[N]) {
  std::memcpy(at, literal, N - 1);
  return at + (N - 1);
}
char* PutJsonText(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}
char* PutJsonNumber(char* at, U64 value) {
  return std::to_chars(at, at + 20, value).ptr;
}
char* PutJsonBool(char* at, bool value) {
  return value ? PutJson(at, "true") : PutJson(at, "false");
}

// The room of a check object's fields besides its failures (its keys, four numbers and
// the longest words), and of one failure besides its check's name.
constexpr std::size_t kCheckJsonRoom = 320;
constexpr std::size_t kFailureJsonRoom = 48;

} // namespace

// The keys in the order the JSON library writes them: sorted. Written straight into room
// made for the longest such object, then cut to what was written.
void AppendCheckJson(std::string& out, const FrameVerdict& verdict) {
  std::size_t room = kCheckJsonRoom;
  for (const CheckFailure& failure : verdict.failures) {
    room += kFailureJsonRoom + std::string_view(CheckName(failure.check)).size();
  }
  const std::size_t start = out.size();
  out.resize(start + room);
  char* const begin = &out[start];
  char* at = PutJson(begin, "{");
  if (verdict.brs) {
    at = PutJsonBool(PutJson(at, "\"brs\":"), *verdict.brs);
    at = PutJson(at, ",");
  }
  at = PutJsonBool(PutJson(at, "\"complete\":"), verdict.complete);
  if (verdict.crcComputed) {
    at = PutJsonNumber(PutJson(at, ",\"computed\":"), U64{*verdict.crcComputed});
  }
  at = PutJson(at, ",\"crc\":\"");
  at = PutJsonText(at, !verdict.crcComputed           ? "unchecked"
                       : verdict.Has(FrameCheck::Crc) ? "mismatch"
                                                      : "ok");
  at = PutJsonBool(PutJson(at, "\",\"errorFrame\":"), verdict.errorFrame);
  if (verdict.esi) {
    at = PutJsonBool(PutJson(at, ",\"esi\":"), *verdict.esi);
  }
  at = PutJson(at, ",\"failures\":[");
  for (std::size_t i = 0; i < verdict.failures.size(); ++i) {
    at = PutJsonText(at, i == 0 ? "{\"check\":\"" : ",{\"check\":\"");
    at = PutJsonText(at, CheckName(verdict.failures[i].check));
    at = PutJsonNumber(PutJson(at, "\",\"sample\":"), U64{verdict.failures[i].sample});
    at = PutJson(at, "}");
  }
  at = PutJson(at, "],\"form\":\"");
  at = PutJsonText(at, verdict.Has(ErrorClass::Form) ? "error" : "ok");
  at = PutJson(at, "\"");
  if (verdict.crcComputed) {
    at = PutJsonNumber(PutJson(at, ",\"received\":"), U64{*verdict.crcReceived});
  }
  at = PutJson(at, ",\"stuff\":\"");
  at = PutJsonText(at, verdict.Has(ErrorClass::Stuff) ? "error" : "ok");
  at = PutJson(at, "\"");
  if (verdict.stuffCountReceived) {
    at = PutJsonNumber(PutJson(at, ",\"stuffCount\":{\"computed\":"),
                       U64{verdict.dynamicStuffBits % 8});
    at = PutJson(at, ",\"parity\":\"");
    at = PutJsonText(at, verdict.Has(FrameCheck::StuffParity) ? "error" : "ok");
    at = PutJsonNumber(PutJson(at, "\",\"received\":"), U64{*verdict.stuffCountReceived});
    at = PutJson(at, "}");
  }
  at = PutJson(at, "}");
  out.resize(start + static_cast<std::size_t>(at - begin));
}

std::string CheckSummaryLine(const CheckSummary& s) {
  return "frames checked: " + std::to_string(s.frames) +
         " (complete: " + std::to_string(s.complete) + "), failed: " + std::to_string(s.failed) +
         ", CRC errors: " + std::to_string(s.crcErrors) +
         ", stuff errors: " + std::to_string(s.stuffErrors) +
         ", form errors: " + std::to_string(s.formErrors);
}

nlohmann::json CheckSummaryJson(const CheckSummary& s) {
  return {{"frames", s.frames},       {"complete", s.complete},       {"failed", s.failed},
          {"crcErrors", s.crcErrors}, {"stuffErrors", s.stuffErrors}, {"formErrors", s.formErrors}};
}

} // namespace canfdhost
