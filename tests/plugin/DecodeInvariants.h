// Properties that every decode must have, whatever the line carried: records and
// markers inside the capture, the records of each frame in bit order, packets that
// end with one whole frame, and values that fit their fields. Shared by the
// randomized decoder test and the decoder fuzz target.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "AnalyzerResults.h"
#include "AnalyzerTypes.h"
#include "CanFieldKind.h"

namespace decode_invariants {

// What a decode left in the host's store, read back through its public interface.
struct StoredDecode {
  std::vector<Frame> records;
  std::vector<std::pair<U64, U64>> packets; // first and last record of each packet
  std::vector<U64> markerSamples;
};

// Copies everything out, so the checks do not need the store afterwards. Both marker arrays are
// sized first because GetMarkers fills them through pointers; the types are then dropped.
inline StoredDecode ReadStore(const AnalyzerResults& store, const Channel& channel) {
  StoredDecode decode;
  const U64 count = store.GetNumFrames();
  decode.records.reserve(static_cast<std::size_t>(count));
  for (U64 i = 0; i < count; ++i) {
    decode.records.push_back(store.GetFrame(i));
  }
  for (U64 p = 0; p < store.GetNumPackets(); ++p) {
    // Starts as a reversed range, so a packet whose bounds are not filled in fails the range check
    // in CheckPackets instead of passing as record 0.
    U64 first = 1;
    U64 last = 0;
    store.GetFramesContainedInPacket(p, &first, &last);
    decode.packets.emplace_back(first, last);
  }
  const U64 markers = store.GetNumMarkers(channel);
  decode.markerSamples.resize(static_cast<std::size_t>(markers));
  std::vector<MarkerType> types(static_cast<std::size_t>(markers));
  store.GetMarkers(channel, 0, markers, decode.markerSamples.data(), types.data());
  return decode;
}

namespace detail {

inline bool IsIdentifier(U8 type) {
  // Depends on the enum's order: the identifier kinds must come first, with FdExtendedId as the
  // last of them.
  return type <= FdExtendedId;
}
inline bool IsFd(U8 type) {
  return type == FdStandardId || type == FdExtendedId;
}

// Above 8 bytes a CAN FD frame has just a few lengths, so 9 or 33 is refused although both are
// below 64.
inline bool IsFdByteCount(U64 count) {
  static const U64 kCounts[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
  for (U64 c : kCounts) {
    if (c == count) {
      return true;
    }
  }
  return false;
}

inline std::string Describe(const std::vector<Frame>& records, std::size_t i) {
  const Frame& f = records[i];
  std::ostringstream out;
  // The U8 fields are widened because a stream would print them as characters.
  out << "record " << i << " (type " << unsigned{f.type} << ", samples " << f.startSample << ".."
      << f.endSample << ", value " << f.word1 << ", flags " << unsigned{f.flags} << ")";
  return out.str();
}

// Where the decoder stands in the field sequence of the current frame.
enum class Expect { NoFrame, Control, DataOrCrc, Ack, FrameDone };

// Walks one decode and gathers the broken rules as text. The walk's state lives in the members and
// is not reset, so a checker serves for one Run.
class Checker {
public:
  Checker(const StoredDecode& decode, U64 last_sample) : d(decode), lastSample(last_sample) {}

  std::vector<std::string> Run() {
    // Must come first: it fills frameOf, which CheckPackets reads to find the frame that an ACK
    // record belongs to.
    CheckRecords();
    CheckPackets();
    CheckMarkers();
    return problems;
  }

private:
  static constexpr std::size_t kMaxProblems = 12;

  void Fail(const std::string& text) {
    // Further problems are dropped, so a badly broken decode still gives a short report, with the
    // earliest findings kept.
    if (problems.size() < kMaxProblems) {
      problems.push_back(text);
    }
  }

  // Judges a record by its own value, but the control and CRC limits depend on fdFrame and
  // byteCount, which the walk must have set for the current frame before this call.
  void CheckValue(std::size_t i) {
    const Frame& f = d.records[i];
    const U64 v = f.word1;
    switch (f.type) {
    case StandardId:
    case FdStandardId:
      if (v >= (U64{1} << 11)) {
        Fail(Describe(d.records, i) + ": an 11-bit identifier wider than 11 bits");
      }
      break;
    case ExtendedId:
    case FdExtendedId:
      if (v >= (U64{1} << 29)) {
        Fail(Describe(d.records, i) + ": a 29-bit identifier wider than 29 bits");
      }
      break;
    case ControlField:
      // A classic frame allows 0 to 8 bytes; an FD frame must have one of the listed lengths.
      if (fdFrame ? !IsFdByteCount(v) : v > 8) {
        Fail(Describe(d.records, i) + ": a byte count no DLC of " +
             (fdFrame ? "an FD" : "a classic") + " frame stands for");
      }
      break;
    case DataByteField:
      if (v > 255) {
        Fail(Describe(d.records, i) + ": a data byte above 255");
      }
      break;
    case CrcField: {
      // An FD CRC has 17 bits for up to 16 data bytes and 21 bits above that. Testing for 20 is
      // enough, as no FD length lies between 16 and 20.
      const U32 width = !fdFrame ? 15 : (byteCount >= 20 ? 21 : 17);
      if (v >= (U64{1} << width)) {
        Fail(Describe(d.records, i) + ": a CRC wider than " + std::to_string(width) + " bits");
      }
      break;
    }
    case AckField:
      if (v > 1) {
        Fail(Describe(d.records, i) + ": an ACK value other than 0 or 1");
      }
      break;
    default:
      break;
    }
    const bool classic_id = f.type == StandardId || f.type == ExtendedId;
    const bool flags_zero =
        IsFd(f.type) || f.type == ControlField || f.type == CrcField || f.type == AckField;
    // A classic identifier may carry RemoteFlag and nothing else. The flags of data byte and error
    // records are not judged here.
    if ((classic_id && f.flags != 0 && f.flags != RemoteFlag) || (flags_zero && f.flags != 0)) {
      Fail(Describe(d.records, i) + ": flags this kind never carries");
    }
  }

  // Walks the records as frames: an identifier record opens a frame, its fields follow
  // in bit order, and an error record closes whatever frame is open.
  void CheckRecords() {
    frameOf.assign(d.records.size(), kNone);
    std::size_t frame_start = kNone;
    U64 previous_start = 0;
    for (std::size_t i = 0; i < d.records.size(); ++i) {
      const Frame& f = d.records[i];
      if (f.type > ErrorFrame) {
        Fail(Describe(d.records, i) + ": unknown record kind");
        // A record of unknown kind is left out of the walk, so the state stays as it was for the
        // next one.
        continue;
      }
      if (f.startSample > f.endSample) {
        Fail(Describe(d.records, i) + ": starts after it ends");
      }
      if (f.endSample > lastSample) {
        Fail(Describe(d.records, i) + ": ends after the capture's last sample " +
             std::to_string(lastSample));
      }

      if (IsIdentifier(f.type)) {
        // An identifier is accepted in any state, so a frame that breaks off without an error
        // record is not reported; the new one simply takes its place.
        frame_start = i;
        fdFrame = IsFd(f.type);
        // CAN FD has no remote frames, so the flag makes a frame remote just for the classic
        // kinds.
        remote = f.flags == RemoteFlag && !fdFrame;
        state = Expect::Control;
      } else if (f.type == ErrorFrame) {
        // An error ends the frame; it may follow any field, or stand alone.
      } else if (state == Expect::NoFrame || frame_start == kNone) {
        Fail(Describe(d.records, i) + ": a field record outside any frame");
        continue;
      } else {
        CheckOrder(i);
      }
      // Equal starts are allowed. The identifier record is exempt, as the record before it belongs
      // to something else, and so is an error record that stands alone.
      if (frame_start != kNone && i != frame_start && f.startSample < previous_start) {
        Fail(Describe(d.records, i) + ": starts before the record before it in its frame");
      }
      // Follows CheckOrder, which stores the byte count that the CRC width is chosen by.
      CheckValue(i);
      if (frame_start != kNone) {
        // An error record that ends a frame is still assigned to it, since the frame is closed
        // further down.
        frameOf[i] = frame_start;
      }
      previous_start = f.startSample;
      if (f.type == ErrorFrame) {
        frame_start = kNone;
        state = Expect::NoFrame;
      }
    }
  }

  void CheckOrder(std::size_t i) {
    const Frame& f = d.records[i];
    // A remote frame may state a byte count but carries no data: with a count of 8, its CRC must
    // still follow the control field directly.
    const U64 wanted_bytes = remote ? 0 : byteCount;
    switch (f.type) {
    case ControlField:
      if (state != Expect::Control) {
        Fail(Describe(d.records, i) + ": a control field out of place");
      }
      byteCount = f.word1;
      bytesSeen = 0;
      // The state moves on even after a failure, so one misplaced field does not make each later
      // field of the frame fail as well.
      state = Expect::DataOrCrc;
      break;
    case DataByteField:
      if (state != Expect::DataOrCrc || bytesSeen >= wanted_bytes) {
        Fail(Describe(d.records, i) + ": a data byte beyond the byte count " +
             std::to_string(wanted_bytes) + (remote ? " of a remote frame" : ""));
      }
      ++bytesSeen;
      break;
    case CrcField:
      // The count must match exactly: with a byte count of 2, a CRC after one data byte fails
      // here, while a third data byte already fails above.
      if (state != Expect::DataOrCrc || bytesSeen != wanted_bytes) {
        Fail(Describe(d.records, i) + ": a CRC after " + std::to_string(bytesSeen) +
             " data bytes of " + std::to_string(wanted_bytes));
      }
      state = Expect::Ack;
      break;
    case AckField:
      if (state != Expect::Ack) {
        Fail(Describe(d.records, i) + ": an ACK field not right after a CRC field");
      }
      // No further field fits after this, so a second ACK record is reported; an identifier or
      // error record may follow.
      state = Expect::FrameDone;
      break;
    default:
      break;
    }
  }

  void CheckPackets() {
    std::size_t ack_records = 0;
    for (const Frame& f : d.records) {
      ack_records += f.type == AckField ? 1 : 0;
    }
    // Each ACK record is expected to close one packet, so a frame that ends in an error has none.
    if (ack_records != d.packets.size()) {
      Fail(std::to_string(ack_records) + " ACK records but " + std::to_string(d.packets.size()) +
           " committed packets");
    }
    U64 next_free = 0;
    for (std::size_t p = 0; p < d.packets.size(); ++p) {
      const U64 first = d.packets[p].first;
      const U64 last = d.packets[p].second;
      const std::string name = "packet " + std::to_string(p) + " (records " +
                               std::to_string(first) + ".." + std::to_string(last) + ")";
      // Packets may leave gaps but not overlap: after records 3..8 the next may start at 9 or
      // later. The bounds are tested before the records are indexed below.
      if (first > last || last >= d.records.size() || first < next_free) {
        Fail(name + ": not a range of stored records after the previous packet");
        continue;
      }
      next_free = last + 1;
      if (d.records[last].type != AckField) {
        Fail(name + ": does not end with an ACK record");
        continue;
      }
      const std::size_t opener = frameOf[last];
      std::size_t last_identifier = kNone;
      // A packet may begin with records of an earlier, unfinished frame, as long as they hold no
      // error or ACK record. In 4 identifier, 5 identifier, 6 control, 7 CRC, 8 ACK, the ACK must
      // belong to the frame opened at 5.
      for (U64 i = first; i <= last; ++i) {
        const U8 type = d.records[i].type;
        if (type == ErrorFrame) {
          Fail(name + ": holds error record " + std::to_string(i));
        }
        if (IsIdentifier(type)) {
          last_identifier = static_cast<std::size_t>(i);
        }
        if (type == AckField && i != last) {
          Fail(name + ": holds a second complete frame ending at " + std::to_string(i));
        }
      }
      // The test for kNone is needed on its own: with no identifier in the packet, opener may be
      // kNone too, and the two would compare equal.
      if (last_identifier == kNone || opener != last_identifier) {
        Fail(name + ": its ACK record does not end the frame of its last identifier record");
      }
    }
  }

  void CheckMarkers() {
    for (std::size_t i = 0; i < d.markerSamples.size(); ++i) {
      if (d.markerSamples[i] > lastSample) {
        Fail("marker " + std::to_string(i) + " at sample " + std::to_string(d.markerSamples[i]) +
             " lies after the capture's last sample " + std::to_string(lastSample));
        // One late marker is enough; reporting more of them would use up the limited list of
        // problems.
        return;
      }
    }
  }

  // The largest value of the type, which no record index reaches; it stands for "in no frame".
  static constexpr std::size_t kNone = ~std::size_t{0};

  // A reference, not a copy, so the decode must outlive the checker.
  const StoredDecode& d;
  U64 lastSample;
  std::vector<std::string> problems;
  std::vector<std::size_t> frameOf; // the identifier record that opened each record's frame
  Expect state = Expect::NoFrame;
  bool fdFrame = false;
  bool remote = false;
  U64 byteCount = 0;
  U64 bytesSeen = 0;
};

} // namespace detail

// Every violated property, one line each (at most a dozen); empty when all hold.
// last_sample is the capture's last sample: records and markers must not pass it.
inline std::vector<std::string> CheckDecode(const StoredDecode& decode, U64 last_sample) {
  // Each call gets a new checker, so nothing carries over from one decode to the next.
  return detail::Checker(decode, last_sample).Run();
}

} // namespace decode_invariants
