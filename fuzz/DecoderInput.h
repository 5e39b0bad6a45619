// The decoder fuzz target's input: settings, a display base and a captured line, all
// taken from the fuzzer's bytes, with the work bounded so that one input decodes in
// a small fraction of a second. The seed maker writes inputs in the same form.
//
// Layout (bytes past the end read as 0):
//   flags         bit 0 inverted, bit 1 initial level high, bits 2-3 delta unit,
//                 bits 4-6 display base (mod 5), bit 7 absolute sample rate
//   ratio         below 0xE0: 1 + value % 8; otherwise 3 more bytes v and 1 + v % 64,
//                 for 0xFD and 0xFE 1 + v % 2000, for 0xFF 1 + v % 10^6 (large ratios
//                 take large sampling tables, whose set-up is slow)
//   header        3 bytes h and a shift s: 1 + ((h >> s % 24) % (8000000 / ratio))
//   sample rate   relative: 2 bytes q, data rate x (q % 4096 + 1) / 64;
//                 absolute: 4 bytes v, 1 + v % (2^32 - 1)
//   tail          2 bytes: units of line after the last edge
//   edges         LEB128 numbers n to the end, each an edge (n + 1) units after the last
// Units (bits 2-3): one sample, a quarter data bit, a quarter nominal bit, a data bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "AnalyzerChannelData.h"
#include "AnalyzerTypes.h"

namespace decoder_input {

constexpr U32 kMaxRate = 8000000;
constexpr U32 kHighRatio = 64;
constexpr U32 kLargeRatio = 2000;
constexpr U32 kMaxRatio = 1000000;
constexpr std::size_t kMaxEdges = 1024;
constexpr U64 kMaxLastSample = U64{1} << 20;
// Raw positions the decoder may sample over one input.
constexpr double kWorkBudget = 1 << 18;

struct Case {
  U32 headerRate = 1;
  U32 dataRate = 1;
  U32 sampleRate = 1;
  bool inverted = false;
  DisplayBase base = Decimal;
  ChannelCapture capture;
};

class ByteReader {
public:
  ByteReader(const uint8_t* bytes, std::size_t length) : data(bytes), size(length) {}
  bool Done() const { return at >= size; }
  U32 Byte() { return at < size ? data[at++] : 0; }
  U32 Whole(int bytes) {
    U32 value = 0;
    for (int i = 0; i < bytes; ++i) {
      value |= Byte() << (8 * i);
    }
    return value;
  }
  U64 Leb128() {
    U64 value = 0;
    for (int shift = 0; shift < 35 && !Done(); shift += 7) {
      const U32 b = Byte();
      value |= U64{b & 0x7F} << shift;
      if ((b & 0x80) == 0) {
        break;
      }
    }
    return value;
  }

private:
  const uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
};

// Positions sampled per frame at most: the decoder's table grows with the ratio.
inline double PositionsPerFrame(U32 ratio) {
  return std::min(1048576.0, std::max(1440.0, 800.0 * ratio));
}

// An upper bound of the raw positions sampled over a line of `samples` samples with
// `edges` edges. Frames do not overlap and the first follows `idle` samples without an
// edge; a frame either starts on an edge or follows one that used its whole table,
// and no frame samples more than its table.
inline double WorkBound(double samples, double edges, double per_bit, double per_frame,
                        double idle) {
  const double table_span = per_frame * per_bit;
  const double frames = edges + 1 + (table_span >= 1 ? samples / table_span : samples);
  const double busy = std::max(0.0, samples - idle);
  return std::min(per_frame * frames, (busy + frames) / per_bit + frames);
}

inline Case Parse(const uint8_t* bytes, std::size_t length) {
  ByteReader in(bytes, length);
  Case c;
  const U32 flags = in.Byte();
  c.inverted = (flags & 1) != 0;
  c.capture.initialState = (flags & 2) != 0 ? HighLevel : LowLevel;
  const U32 unit_mode = (flags >> 2) & 3;
  c.base = static_cast<DisplayBase>(((flags >> 4) & 7) % 5);

  const U32 ratio_byte = in.Byte();
  U32 ratio = 1 + ratio_byte % 8;
  if (ratio_byte >= 0xE0) {
    const U32 range = ratio_byte == 0xFF   ? kMaxRatio
                      : ratio_byte >= 0xFD ? kLargeRatio
                                           : kHighRatio;
    ratio = 1 + in.Whole(3) % range;
  }
  const U32 header_bits = in.Whole(3);
  const U32 shift = in.Byte() % 24;
  c.headerRate = 1 + (header_bits >> shift) % (kMaxRate / ratio);
  c.dataRate = c.headerRate * ratio;

  double rate = 0;
  if ((flags & 0x80) == 0) {
    rate = std::round(static_cast<double>(c.dataRate) * ((in.Whole(2) % 4096) + 1) / 64.0);
  } else {
    rate = 1.0 + in.Whole(4) % 0xFFFFFFFFu;
  }
  c.sampleRate = static_cast<U32>(std::min(4294967295.0, std::max(1.0, rate)));
  const double per_bit = static_cast<double>(c.sampleRate) / c.dataRate;
  const double unit_samples[] = {1.0, per_bit / 4, per_bit * ratio / 4, per_bit};
  const U64 unit = static_cast<U64>(std::max(1.0, std::min(1e6, unit_samples[unit_mode])));
  const U64 tail = U64{in.Whole(2)} * unit;

  const double per_frame = PositionsPerFrame(ratio);
  // The bus idle that the decoder waits for before its first frame: seven nominal bits.
  const double idle = std::floor(per_bit * 7.0 * ratio);
  auto affordable = [&](U64 last_sample, std::size_t edges) {
    return last_sample <= kMaxLastSample &&
           WorkBound(static_cast<double>(last_sample) + 1, static_cast<double>(edges), per_bit,
                     per_frame, idle) <= kWorkBudget;
  };
  U64 now = 0;
  while (!in.Done() && c.capture.transitions.size() < kMaxEdges) {
    const U64 next = now + (in.Leb128() + 1) * unit;
    if (!affordable(next, c.capture.transitions.size() + 1)) {
      break;
    }
    c.capture.transitions.push_back(next);
    now = next;
  }
  // The longest line after the last edge that stays within the budget.
  U64 low = now;
  U64 high = now + tail;
  while (low < high) {
    const U64 mid = low + (high - low + 1) / 2;
    if (affordable(mid, c.capture.transitions.size())) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  c.capture.lastSample = low;
  return c;
}

// The bytes that Parse reads back as this line at these settings, with edges counted
// in samples; header and data rate must be accepted settings with a ratio of 1 to 8
// or up to 10^6, and the sample rate an absolute one.
inline std::vector<uint8_t> Encode(U32 header_rate, U32 data_rate, U32 sample_rate, bool inverted,
                                   DisplayBase base, const ChannelCapture& capture) {
  std::vector<uint8_t> out;
  auto put = [&out](U64 value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
  };
  const U32 ratio = data_rate / header_rate;
  put((inverted ? 1 : 0) | (capture.initialState == HighLevel ? 2 : 0) | (U32{base} << 4) | 0x80,
      1);
  if (ratio <= 8) {
    put(ratio - 1, 1);
  } else {
    put(ratio <= kHighRatio ? 0xE0 : ratio <= kLargeRatio ? 0xFD : 0xFF, 1);
    put(ratio - 1, 3);
  }
  put(header_rate - 1, 3);
  put(0, 1);
  put(sample_rate - 1, 4);
  const U64 last_edge = capture.transitions.empty() ? 0 : capture.transitions.back();
  put(std::min<U64>(0xFFFF, capture.lastSample - last_edge), 2);
  U64 now = 0;
  for (U64 edge : capture.transitions) {
    U64 n = edge - now - 1;
    now = edge;
    do {
      const uint8_t low7 = static_cast<uint8_t>(n & 0x7F);
      n >>= 7;
      out.push_back(static_cast<uint8_t>(low7 | (n != 0 ? 0x80 : 0)));
    } while (n != 0);
  }
  return out;
}

} // namespace decoder_input
