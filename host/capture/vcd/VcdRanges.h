// The parse of a value change dump's body in byte ranges, one range a thread: where the
// ranges start, and the scanner of one range. Whatever a range cannot judge on its own
// is left to the one-pass parse.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Capture.h"
#include "TimeBase.h"
#include "VcdBodyToken.h"

namespace canfdhost::vcd {

// What the parse of one byte range of the body found.
struct RangeResult {
  StoredLineBuilder line; // the chosen signal's changes
  bool failed = false;    // the range holds what only the one-pass parse may judge
  bool stamped = false;   // the range has a time stamp
  U64 firstStamp = 0;
  U64 endTime = 0; // the time after the range's last time stamp
  U64 lines = 0;   // line ends in the range
  U64 unknownValues = 0;
  U64 firstUnknownLine = 0; // line ends in the range before the first x or z
  U64 firstUnknownTime = 0;
  char firstUnknown = 'x';
};

// Powers of ten up to 10^8, for the digits of a time stamp taken eight at a time.
constexpr U64 kPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The number that eight digits make, each byte holding one digit's value (0 to 9), the
// first (most significant) in the lowest byte. Neighbouring digits are first joined
// into pairs (10 x first + second in the lower byte of each two), then the four pairs
// at bytes 0, 2, 4 and 6 are weighted by 10^6, 10^4, 10^2 and 1 with two multiplications
// whose wanted sums land in the upper half.
inline U64 EightDigits(U64 digits) {
  digits = digits * 10 + (digits >> 8);
  constexpr U64 kPairs = 0x000000FF000000FFull;
  return ((digits & kPairs) * (100 + (U64{1000000} << 32)) +
          ((digits >> 16) & kPairs) * (1 + (U64{10000} << 32))) >>
         32;
}

// Reads "<digits>\n" at `at`, just after a line's '#': true when there are 1 to 19
// digits (so the value cannot overflow) followed by a line end, all before `end`; the
// value is then in `stamp` and the next line starts at `next`. Anything else is for the
// token parse. Eight bytes are looked at together while eight lie before `end`, the
// rest one by one, so nothing at or beyond `end` is read.
inline bool ShortStampLine(const char* at, const char* end, U64& stamp, const char*& next) {
  constexpr U64 kZeros = 0x3030303030303030ull; // '0' in each byte
  constexpr U64 kTops = 0x8080808080808080ull;
  U64 value = 0;
  std::size_t digits = 0;
  for (;;) {
    if (end - at < 8) {
      while (at < end && IsDigit(*at)) {
        value = value * 10 + static_cast<U64>(*at - '0');
        ++digits;
        ++at;
      }
      if (at == end) {
        return false;
      }
      break;
    }
    U64 word;
    std::memcpy(&word, at, sizeof word);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word); // the first byte in the lowest bits
#endif
    // Digits become their values 0 to 9. The top bit of each byte that is then 10 or
    // more gets set: by the byte itself from 0x80 on, by adding 0x76 below that. Only a
    // byte of 0x8A or more carries into the next one, and it is no digit, so the bytes
    // before the first one that is no digit are judged right.
    const U64 values = word ^ kZeros;
    const U64 others = (values | (values + 0x7676767676767676ull)) & kTops;
    if (others == 0) {
      value = value * kPowersOfTen[8] + EightDigits(values);
      digits += 8;
      at += 8;
      if (digits > 19) {
        return false;
      }
      continue;
    }
    const auto count = static_cast<unsigned>(__builtin_ctzll(others)) / 8;
    if (count > 0) {
      // Shifted up, the digits sit behind leading zeros in the lower bytes.
      value = value * kPowersOfTen[count] + EightDigits(values << (64 - 8 * count));
      digits += count;
      at += count;
    }
    break;
  }
  if (digits == 0 || digits > 19 || *at != '\n') {
    return false;
  }
  stamp = value;
  next = at + 1;
  return true;
}

// Parses one range of the body line by line, by the one-pass parse's rules. The lines
// the body is mostly made of, "#<digits>" and "0<identifier>" or "1<identifier>" of the
// chosen signal, are recognised in place once the range has a time; any other line is
// split into tokens. The parse
// stops (failed) at anything the one-pass parse would report and at what a range
// cannot judge alone: a comment or a vector value that runs past the range's end, or
// a value before the first time stamp of a range whose start time is not known.
class RangeScanner {
public:
  RangeScanner(const std::string& wanted_id, const SampleClock& sample_clock,
               bool starts_at_time_zero, RangeResult& range_result)
      : wanted(wanted_id), valueLength(wanted_id.size() + 1), clock(sample_clock),
        result(range_result), timeKnown(starts_at_time_zero) {}

  // Parses the lines that start before `stop`, the last of them up to its end, never
  // beyond `end` (the range's end, a line start). Returns where the next line starts.
  const char* Scan(const char* at, const char* stop, const char* end) {
    while (at < stop && !result.failed) {
      if (result.stamped && !pendingVector && !inComment) {
        at = CommonLines(at, stop, end);
        if (at >= stop) {
          break;
        }
      }
      const auto* newline =
          static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
      Tokens(at, newline != nullptr ? newline : end);
      if (newline == nullptr) {
        return end;
      }
      ++result.lines;
      at = newline + 1;
    }
    return at;
  }

  // At the range's end.
  void Finish() {
    if (pendingVector || inComment) {
      result.failed = true;
    }
    result.endTime = time;
  }

private:
  // Runs through the lines the body is mostly made of, "#<1 to 19 digits>" and
  // "0<identifier>" or "1<identifier>" of the chosen signal, as SetTime() and Apply()
  // would, with the time, the sample and the line count held in locals. Returns at
  // `stop` or at the first line that is none of these or that SetTime() or Apply() would
  // fail on (a time that goes back, a sample beyond 64 bits): the caller's token parse
  // judges that line. Only called once the range has had a time stamp.
  const char* CommonLines(const char* at, const char* stop, const char* end) {
    U64 now = time;
    U64 now_sample = sample;
    bool now_sample_known = sampleKnown;
    U64 lines = 0;
    StoredLineBuilder& line = result.line;
    while (at < stop) {
      const char c = *at;
      if (c == '#') {
        U64 stamp = 0;
        const char* next = nullptr;
        if (!ShortStampLine(at + 1, end, stamp, next) || stamp < now) {
          break;
        }
        now = stamp;
        now_sample_known = false;
        ++lines;
        at = next;
        continue;
      }
      if ((c != '0' && c != '1') || static_cast<std::size_t>(end - at) <= valueLength ||
          at[valueLength] != '\n' || !SameIdentifier(at + 1)) {
        break;
      }
      if (!now_sample_known) {
        if (!clock.ToSample(now, now_sample)) {
          break;
        }
        now_sample_known = true;
      }
      line.Set(now_sample, c == '1' ? HighLevel : LowLevel);
      ++lines;
      at += valueLength + 1;
    }
    time = now;
    sample = now_sample;
    sampleKnown = now_sample_known;
    result.lines += lines;
    return at;
  }

  bool SameIdentifier(const char* at) const {
    return valueLength == 2 ? *at == wanted.front()
                            : std::memcmp(at, wanted.data(), wanted.size()) == 0;
  }

  void SetTime(U64 stamp) {
    if (timeKnown && stamp < time) {
      result.failed = true;
      return;
    }
    if (!result.stamped) {
      result.stamped = true;
      result.firstStamp = stamp;
    }
    time = stamp;
    timeKnown = true;
    sampleKnown = false;
  }

  void Apply(char value) {
    if (!timeKnown) {
      result.failed = true;
      return;
    }
    if (value == '0' || value == '1') {
      if (!sampleKnown) {
        if (!clock.ToSample(time, sample)) {
          result.failed = true;
          return;
        }
        sampleKnown = true;
      }
      result.line.Set(sample, value == '1' ? HighLevel : LowLevel);
    } else if (!IsUnknown(value)) {
      result.failed = true;
    } else if (result.unknownValues++ == 0) {
      result.firstUnknownLine = result.lines;
      result.firstUnknownTime = time;
      result.firstUnknown = value;
    }
  }

  void Tokens(const char* at, const char* end) {
    while (!result.failed) {
      while (at < end && IsSpace(*at)) {
        ++at;
      }
      if (at == end) {
        return;
      }
      const char* stop = at;
      while (stop < end && !IsSpace(*stop)) {
        ++stop;
      }
      Token(std::string_view(at, static_cast<std::size_t>(stop - at)));
      at = stop;
    }
  }

  void Token(std::string_view token) {
    if (token.size() > kMaxToken) {
      result.failed = true;
      return;
    }
    if (inComment) {
      inComment = token != "$end";
      return;
    }
    if (pendingVector) {
      pendingVector = false;
      if (token == wanted && vcd::IsBinaryVector(vectorKind)) {
        Apply(vectorValue);
      }
      return;
    }
    const vcd::BodyToken read = vcd::ClassifyBodyToken(token);
    switch (read.kind) {
    case BodyTokenKind::Stamp:
      SetTime(read.stamp);
      return;
    case BodyTokenKind::Scalar:
      if (read.identifier == wanted) {
        Apply(read.value);
      }
      return;
    case BodyTokenKind::Vector:
      pendingVector = true;
      vectorKind = read.vectorKind;
      vectorValue = read.value;
      return;
    case BodyTokenKind::Comment:
      inComment = true;
      return;
    case BodyTokenKind::Ignored:
      return;
    default:
      // The one-pass parse says what is wrong, and where.
      result.failed = true;
    }
  }

  const std::string& wanted;
  const std::size_t valueLength; // a scalar value token of the chosen signal
  const SampleClock& clock;
  RangeResult& result;
  bool timeKnown;
  U64 time = 0;
  bool sampleKnown = false; // `sample` is that of `time`
  U64 sample = 0;
  bool inComment = false;
  bool pendingVector = false; // a vector value waits for its identifier
  char vectorKind = 'b';
  char vectorValue = '0';
};

// Where the ranges of the body start (the first at 0), about `wanted` of them.
inline std::vector<std::size_t> RangeStarts(const char* data, std::size_t size,
                                            std::size_t wanted) {
  // Each range but the first starts at a line that starts with '#', the first such
  // line at or after its share of the body; a range whose search reaches the next
  // share is merged into the one before.
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 1; i < wanted; ++i) {
    std::size_t at = std::max<std::size_t>(
        static_cast<std::size_t>(static_cast<U64>(size) * i / wanted), starts.back() + 1);
    const auto limit = static_cast<std::size_t>(static_cast<U64>(size) * (i + 1) / wanted);
    while (at < limit) {
      const auto* newline = static_cast<const char*>(std::memchr(data + at - 1, '\n', limit - at));
      if (newline == nullptr) {
        break;
      }
      at = static_cast<std::size_t>(newline - data) + 1;
      if (at < limit && data[at] == '#') {
        starts.push_back(at);
        break;
      }
      ++at;
    }
  }
  return starts;
}

} // namespace canfdhost::vcd
