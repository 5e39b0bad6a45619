#include "FrameChecker.h"

#include <algorithm>
#include <charconv>
#include <cstring>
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

  U32 Value() const { return width == 0 ? 0 : reg >> (32 - width); }

private:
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

// The reads the decoder makes for a frame with these records, as far as the records
// tell: a frame cut before its DLC was complete ends its reads at the DLC, one cut after
// its CRC at the CRC delimiter. They replace what `roles` held.
void ReadOrder(const FrameRecords& frame, std::vector<Role>& roles) {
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
  if (!frame.control) {
    return;
  }
  const U32 bytes = static_cast<U32>(frame.control->word1);
  const bool remote = !IsFd(kind) && (frame.id.flags & kRemoteFlag) != 0;
  Append(roles, remote ? 0 : bytes * 8, Role::Data);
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
    return;
  }
  roles.push_back(Role::CrcDelimiter);
  if (!frame.ack) {
    return;
  }
  if (IsFd(kind)) {
    roles.push_back(Role::SecondDelimiter);
  }
  Append(roles, {Role::AckSlot, Role::AckDelimiter});
}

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
  std::vector<Role> roles;
  std::vector<FieldRead> bytes;
};

// Rebuilds one frame's bits from its markers and checks them as it goes.
class FrameWalk {
public:
  FrameWalk(const FrameRecords& records, WalkBuffers& buffers)
      : frame(records), roles(buffers.roles), bytes(buffers.bytes) {
    ReadOrder(frame, roles);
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
    // Loop bounds in locals, which the stores of the walk cannot be taken to change.
    const std::size_t read_count = roles.size();
    const U64 last_recorded = frame.lastRecordedSample;
    const U64 header_end = frame.id.endSample;
    U64 previous_sample = first->sample;
    while (next < read_count && !misaligned) {
      const BitRead* m = markers.Peek();
      if (m == nullptr) {
        break;
      }
      if (m->sample > last_recorded) {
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

  // Samples per nominal bit time, from the reads of the identifier record.
  double NominalBitSamples() const {
    return headerReads > 1 ? static_cast<double>(frame.id.endSample - frame.id.startSample) /
                                 static_cast<double>(headerReads - 1)
                           : std::numeric_limits<double>::infinity();
  }
  U64 AckDelimiterSample() const { return ackDelimiterSample; }

  FrameVerdict verdict;

private:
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
  std::vector<Role>& roles;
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
// order, up to its AckField. `records` are those from index `base` on; the end is
// base + records.size() when they end first.
U64 FrameRecordsEnd(const std::vector<Frame>& records, U64 base, U64 first) {
  const U64 record_count = base + records.size();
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
void GatherFrame(const std::vector<Frame>& records, U64 base, U64 first, U64 end,
                 FrameRecords& frame, std::optional<Frame>& following) {
  auto at = [&records, base](U64 index) -> const Frame& {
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
  if (end < base + records.size()) {
    following = at(end);
  }
}

// A frame cut short owns the error frame after it. A complete one owns it when the
// error flag began during its end of frame, as after a CRC error.
bool OwnsErrorFrame(const FrameVerdict& verdict, const FrameWalk& walk,
                    const std::optional<Frame>& following, LevelCursor& levels) {
  if (!following || following->type != kErrorFrame) {
    return false;
  }
  if (!verdict.complete) {
    return true;
  }
  const U64 flag_start = levels.StretchStart(following->startSample);
  const U64 delimiter = walk.AckDelimiterSample();
  return flag_start > delimiter &&
         static_cast<double>(flag_start - delimiter) < kEndOfFrameBits * walk.NominalBitSamples();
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
  void EndRecords() { recordsEnded = true; }
  void EndMarkers() { markersEnded = true; }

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
  // Checks the frame or error frame record at nextRecord, or tells what it waits for.
  Awaiting CheckNext() {
    frame.Clear();
    frame.id = records[static_cast<std::size_t>(nextRecord - recordBase)];
    if (frame.id.type > kFdExtendedId) {
      ++nextRecord; // an ErrorFrame record of a frame cut before its identifier was complete
      return Awaiting::Nothing;
    }
    U64 j = FrameRecordsEnd(records, recordBase, nextRecord);
    if (j == recordBase + records.size() && !recordsEnded) {
      return Awaiting::Records; // the record after the frame decides what it owns
    }
    std::optional<Frame> following;
    GatherFrame(records, recordBase, nextRecord, j, frame, following);
    const U64 limit = following ? following->startSample : std::numeric_limits<U64>::max();
    MarkerCursor markers(reads.data(), reads.size(), nextRead);
    FrameWalk walk(frame, buffers);
    walk.Run(markers, limit);
    if (markers.RanOut() && !markersEnded) {
      return Awaiting::Markers;
    }
    FrameVerdict verdict = std::move(walk.verdict);
    if (OwnsErrorFrame(verdict, walk, following, flagLevels)) {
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
  run->AddRecords(frames, static_cast<std::size_t>(frame_count));
  run->AddMarkers(static_cast<std::size_t>(marker_count), [markers](std::size_t k, BitRead& read) {
    read.sample = markers[k].sample;
    read.stuff = markers[k].type == HighlightedBit;
  });
  run->Advance();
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
