// Value change dump reader: the header's scopes and variables, then a stream of time
// stamps and value changes of which only the chosen 1-bit signal's are kept.
//
// The body of a large regular file is parsed in byte ranges on several threads, each
// range starting at a time stamp line; the ranges' changes are then joined in file
// order. Whatever a range cannot judge on its own (an error, a comment or a vector
// value running past its end) sends the whole body to the one-pass parse, which gives
// the messages and line numbers.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "CaptureFormats.h"
#include "HostError.h"
#include "TimeBase.h"
#include "VcdBodyToken.h"
#include "WorkerPool.h"

namespace canfdhost {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

using vcd::BodyTokenKind;
using vcd::IsDigit;

bool IsUnknown(char c) {
  return c == 'x' || c == 'X' || c == 'z' || c == 'Z';
}

// Longer tokens are refused, as far as the reading buffer sees them.
constexpr std::size_t kMaxToken = std::size_t{1} << 20;
// Unless a thread count is given, a body is split only into ranges of at least this
// many bytes: for less, starting a thread costs about what it saves.
constexpr std::size_t kMinRangeBytes = std::size_t{2} << 20;
// A range's thread parses this many bytes between looks at the other threads' fate,
// progress counts and the release of the parsed pages.
constexpr std::size_t kScanStep = std::size_t{4} << 20;

std::string UnknownWarning(const std::string& file, U64 line, const std::string& signal, char value,
                           U64 time, U64 count) {
  return Located(file, line,
                 "signal '" + signal + "' is " + std::string(1, value) + " at time " +
                     std::to_string(time) + "; x and z are held at the last level (" +
                     std::to_string(count) + (count == 1 ? " value" : " values") + ")");
}

// Splits the file into white-space separated tokens and counts lines for messages.
class Tokenizer {
public:
  explicit Tokenizer(InputFile& input) : file(input) {}

  // The view lasts until the next call.
  bool Next(std::string_view& token) {
    for (;;) {
      const char* start = file.Data();
      const char* end = start + file.Available();
      const char* at = start;
      while (at < end && IsSpace(*at)) {
        if (*at == '\n') {
          ++line;
        }
        ++at;
      }
      file.Consume(static_cast<std::size_t>(at - start));
      if (at == end) {
        if (file.Fill(1) == 0) {
          return false;
        }
        continue;
      }
      const char* stop = at;
      while (stop < end && !IsSpace(*stop)) {
        ++stop;
      }
      const std::size_t length = static_cast<std::size_t>(stop - at);
      if (stop == end && !file.Ended()) {
        if (length > kMaxToken) {
          throw InputError(Located(file.Name(), line, "a token is longer than 1 MiB"));
        }
        file.Fill(length + 1);
        continue;
      }
      token = std::string_view(at, length);
      tokenLine = line;
      file.Consume(length);
      return true;
    }
  }

  U64 Line() const { return tokenLine; }
  // The line the next unread byte is on.
  U64 CurrentLine() const { return line; }

private:
  InputFile& file;
  U64 line = 1;
  U64 tokenLine = 1;
};

// What the parse of one byte range of the body found.
struct RangeResult {
  LineBuilder line;     // the chosen signal's changes
  bool failed = false;  // the range holds what only the one-pass parse may judge
  bool stamped = false; // the range has a time stamp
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
    LineBuilder& line = result.line;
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

class VcdReader : public CaptureReader {
public:
  explicit VcdReader(std::unique_ptr<InputFile> input)
      : CaptureReader(input->Name()), file(std::move(input)), tokens(*file) {
    ReadHeader();
  }

  Capture Read(std::size_t signal, const ReadOptions& options) override;

private:
  [[noreturn]] void Fail(const std::string& message) const {
    throw InputError(Located(fileName, tokens.Line(), message));
  }

  // The tokens of a section up to its $end; long sections (comments) are skipped
  // without being kept.
  std::vector<std::string> Section(const std::string& keyword, bool keep) {
    const U64 start_line = tokens.Line();
    std::vector<std::string> words;
    std::string_view token;
    while (tokens.Next(token)) {
      if (token == "$end") {
        return words;
      }
      if (keep) {
        if (words.size() >= 64) {
          Fail("'" + keyword + "' has too many words");
        }
        words.emplace_back(token);
      }
    }
    throw InputError(Located(fileName, start_line, "'" + keyword + "' has no $end"));
  }

  // The one-pass parse's state: the chosen signal's changes, the time, the first x or z.
  struct OnePass {
    const std::string& wanted;
    const SampleClock& clock;
    LineBuilder line;
    U64 time = 0;
    U64 unknownValues = 0;
    U64 firstUnknownLine = 0;
    U64 firstUnknownTime = 0;
    char firstUnknown = 'x';
  };

  void ReadHeader();
  void AddVariable(const std::vector<std::string>& words);
  // The file's time base, or the one --sample-rate gives. Throws InputError.
  SampleClock ClockFor(const ReadOptions& options) const;
  // Parses the body token by token, with messages that name the line.
  void ReadInOnePass(const std::string& wanted, const SampleClock& clock, Capture& capture);
  void BodyToken(OnePass& pass, std::string_view token);
  void Apply(OnePass& pass, char value) const;
  U64 ToSample(const SampleClock& clock, U64 time) const;
  // Parses the body in ranges on several threads into `capture`; false (and nothing
  // read from `file`) when the body is to be parsed in one pass instead.
  bool ReadInRanges(const std::string& wanted, const SampleClock& clock, const ReadOptions& options,
                    Capture& capture);
  // The ranges parsed on their threads; `abandon` when any of them cannot be judged
  // alone (or progress failed).
  std::vector<RangeResult> ScanRanges(const std::string& wanted, const SampleClock& clock,
                                      const FileMapping& body,
                                      const std::vector<std::size_t>& starts, bool& abandon);
  // The ranges' lines joined in file order into `capture`; false when the ranges do not
  // join (a time that goes back at a range's start, a sample beyond 64 bits, no memory).
  bool JoinRanges(std::vector<RangeResult>& results, U64 body_line, const SampleClock& clock,
                  Capture& capture) const;
  // Passes progress on, never below what was reported before.
  void Report(U64 done, U64 total) {
    if (progress && done >= progressReported) {
      progressReported = done;
      progress(done, total);
    }
  }

  std::unique_ptr<InputFile> file;
  Tokenizer tokens;
  std::shared_ptr<ScopeTree> scopeTree = std::make_shared<ScopeTree>();
  std::vector<std::size_t> scopes; // open, innermost last
  std::vector<std::string> identifiers; // per signal
  bool haveTimescale = false;
  TimeBase timescale;
  ReadProgress progress;
  U64 progressReported = 0;
};

void VcdReader::ReadHeader() {
  std::string_view token;
  while (tokens.Next(token)) {
    if (token == "$enddefinitions") {
      Section("$enddefinitions", false);
      return;
    }
    if (token == "$timescale") {
      std::string text;
      for (const std::string& word : Section("$timescale", true)) {
        text += word;
      }
      std::string problem;
      if (!ParseTimescale(text, timescale, problem)) {
        Fail("bad $timescale '" + text + "': " + problem);
      }
      haveTimescale = true;
    } else if (token == "$scope") {
      const std::vector<std::string> words = Section("$scope", true);
      scopes.push_back(scopeTree->Add(scopes.empty() ? ScopeTree::kNone : scopes.back(),
                                      words.empty() ? std::string() : words.back()));
    } else if (token == "$upscope") {
      Section("$upscope", false);
      if (!scopes.empty()) {
        scopes.pop_back();
      }
    } else if (token == "$var") {
      AddVariable(Section("$var", true));
    } else if (!token.empty() && token.front() == '$') {
      Section(std::string(token), false);
    } else {
      Fail("unexpected '" + std::string(token.substr(0, 40)) + "' before $enddefinitions");
    }
  }
  throw InputError(
      Located(fileName, tokens.Line(), "the file ends inside its header (no $enddefinitions)"));
}

void VcdReader::AddVariable(const std::vector<std::string>& words) {
  // $var type size identifier reference [bit select] $end
  if (words.size() < 4) {
    Fail("'$var' needs a type, a size, an identifier and a name");
  }
  const std::string& type = words[0];
  U64 width = 0;
  for (char c : words[1]) {
    if (c < '0' || c > '9' || width > 1000000) {
      Fail("'$var' size '" + words[1] + "' is not a number");
    }
    width = width * 10 + static_cast<U64>(c - '0');
  }
  std::string reference;
  for (std::size_t i = 3; i < words.size(); ++i) {
    reference += words[i];
  }
  CaptureSignal signal;
  signal.shortName = reference;
  signal.scopes = scopeTree;
  signal.scope = scopes.empty() ? ScopeTree::kNone : scopes.back();
  if (type == "real" || type == "realtime" || type == "string") {
    signal.unusable = "a " + type + " variable";
  } else if (width != 1) {
    signal.unusable = std::to_string(width) + " bits wide";
  }
  signals.push_back(signal);
  identifiers.push_back(words[2]);
}

SampleClock VcdReader::ClockFor(const ReadOptions& options) const {
  if (options.sampleRate) {
    return haveTimescale ? SampleClock(timescale, *options.sampleRate)
                         : SampleClock::Identity(*options.sampleRate);
  }
  if (!haveTimescale) {
    throw InputError(
        Located(fileName, "has no $timescale; give the sample rate with --sample-rate"));
  }
  SampleClock clock;
  std::string problem;
  if (!SampleClock::Native(timescale, clock, problem)) {
    throw InputError(Located(fileName, "$timescale " + timescale.text + " " + problem +
                                           "; give the sample rate with --sample-rate"));
  }
  return clock;
}

Capture VcdReader::Read(std::size_t signal, const ReadOptions& options) {
  CheckReadable(signal);
  read = true;
  Capture capture;
  capture.signalName = signals[signal].Name();
  const std::string& wanted = identifiers[signal];
  const SampleClock clock = ClockFor(options);
  capture.sampleRate = clock.Rate();
  progress = options.progress;
  if (!ReadInRanges(wanted, clock, options, capture)) {
    ReadInOnePass(wanted, clock, capture);
  }
  return capture;
}

U64 VcdReader::ToSample(const SampleClock& clock, U64 time) const {
  U64 sample = 0;
  if (!clock.ToSample(time, sample)) {
    Fail("time stamp " + std::to_string(time) + " lies beyond the last sample the host can count");
  }
  return sample;
}

void VcdReader::Apply(OnePass& pass, char value) const {
  if (value == '0' || value == '1') {
    pass.line.Set(ToSample(pass.clock, pass.time), value == '1' ? HighLevel : LowLevel);
    return;
  }
  if (!IsUnknown(value)) {
    Fail(std::string("'") + value + "' is not a value (0, 1, x or z)");
  }
  if (pass.unknownValues++ == 0) {
    pass.firstUnknownLine = tokens.Line();
    pass.firstUnknownTime = pass.time;
    pass.firstUnknown = value;
  }
}

void VcdReader::BodyToken(OnePass& pass, std::string_view token) {
  const vcd::BodyToken body = vcd::ClassifyBodyToken(token);
  const auto quoted = [&token] { return "'" + std::string(token.substr(0, 40)) + "'"; };
  switch (body.kind) {
  case BodyTokenKind::Stamp:
    if (body.stamp < pass.time) {
      Fail("time stamp " + std::to_string(body.stamp) + " goes back from " +
           std::to_string(pass.time));
    }
    pass.time = body.stamp;
    return;
  case BodyTokenKind::Scalar:
    if (body.identifier == pass.wanted) {
      Apply(pass, body.value);
    }
    return;
  case BodyTokenKind::Vector:
    if (!tokens.Next(token)) {
      Fail("vector value without an identifier");
    }
    if (token == pass.wanted && vcd::IsBinaryVector(body.vectorKind)) {
      Apply(pass, body.value);
    }
    return;
  case BodyTokenKind::Comment:
    Section("$comment", false);
    return;
  case BodyTokenKind::Ignored:
    return;
  case BodyTokenKind::StampEmpty:
    Fail("'#' without a time");
  case BodyTokenKind::StampBadDigit:
    Fail("bad time stamp " + quoted());
  case BodyTokenKind::StampTooLarge:
    Fail("time stamp " + quoted() + " is too large");
  case BodyTokenKind::ScalarAlone:
    Fail(std::string("value '") + token.front() + "' without an identifier");
  case BodyTokenKind::VectorAlone:
    Fail("vector value without digits");
  case BodyTokenKind::BadCommand:
    Fail("unexpected " + quoted() + " after $enddefinitions");
  case BodyTokenKind::Unexpected:
    Fail("unexpected " + quoted());
  }
}

void VcdReader::ReadInOnePass(const std::string& wanted, const SampleClock& clock,
                              Capture& capture) {
  if (progress) {
    file->SetProgress([this](U64 done, U64 total) { Report(done, total); });
  }
  OnePass pass{wanted, clock, LineBuilder{}};
  // Each change of the signal takes at least "#t\n" and "1!\n".
  pass.line.Reserve(file->Size() / 6);
  std::string_view token;
  while (tokens.Next(token)) {
    BodyToken(pass, token);
  }
  if (!pass.line.Known()) {
    throw InputError(
        Located(fileName, "signal '" + capture.signalName + "' never has the value 0 or 1"));
  }
  if (pass.unknownValues > 0) {
    capture.warnings.push_back(UnknownWarning(fileName, pass.firstUnknownLine, capture.signalName,
                                              pass.firstUnknown, pass.firstUnknownTime,
                                              pass.unknownValues));
  }
  capture.line = pass.line.Finish(ToSample(clock, pass.time));
}

// Where the ranges of the body start (the first at 0), about `wanted` of them.
std::vector<std::size_t> RangeStarts(const char* data, std::size_t size, std::size_t wanted) {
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

std::vector<RangeResult> VcdReader::ScanRanges(const std::string& wanted, const SampleClock& clock,
                                               const FileMapping& body,
                                               const std::vector<std::size_t>& starts,
                                               bool& abandon_all) {
  const char* const data = body.Data();
  const std::size_t size = body.Size();
  const std::size_t ranges = starts.size() - 1;
  std::vector<RangeResult> results(ranges);
  std::atomic<bool> abandon{false};
  std::atomic<U64> scanned{0};
  auto scan = [&](std::size_t k) {
    RangeResult& result = results[k];
    try {
      const std::size_t from = starts[k];
      const std::size_t to = starts[k + 1];
      // Each change of the signal takes at least "#t\n" and "1!\n".
      result.line.Reserve((to - from) / 6);
      RangeScanner scanner(wanted, clock, k == 0, result);
      const char* at = data + from;
      const char* const end = data + to;
      while (at < end && !result.failed) {
        if (abandon.load(std::memory_order_relaxed)) {
          result.failed = true;
          break;
        }
        const char* stop = static_cast<std::size_t>(end - at) > kScanStep ? at + kScanStep : end;
        const char* next = scanner.Scan(at, stop, end);
        // The parsed bytes are not needed again: their pages need not stay in memory.
        body.Release(from, static_cast<std::size_t>(next - data));
        scanned += static_cast<U64>(next - at);
        at = next;
      }
      if (!result.failed) {
        scanner.Finish();
      }
    } catch (const std::exception&) {
      // Out of memory: the one-pass parse tries again, and reports it if it fails too.
      result.failed = true;
    }
    if (result.failed) {
      abandon = true;
    }
  };
  // The calling thread only reports progress, so the callback runs on it alone; should
  // it throw, the ranges under way stop at their next step.
  const U64 header_bytes = file->Size() - size;
  WorkerPool(static_cast<unsigned>(ranges)).ForEachWatched(ranges, scan, [&] {
    try {
      Report(header_bytes + scanned.load(), file->Size());
    } catch (...) {
      abandon = true;
      throw;
    }
  });
  // The bytes past the new end were read as zeros: nothing parsed can be trusted.
  if (body.Shrank()) {
    throw InputError(Located(fileName, kFileShrankText));
  }
  abandon_all = abandon;
  return results;
}

bool VcdReader::JoinRanges(std::vector<RangeResult>& results, U64 body_line,
                           const SampleClock& clock, Capture& capture) const {
  const std::size_t ranges = results.size();
  // The time runs on from range to range and must not go back at a range's start.
  U64 time = 0;
  U64 line_number = body_line;
  U64 unknown_values = 0;
  U64 first_unknown_line = 0;
  U64 first_unknown_time = 0;
  char first_unknown = 'x';
  std::size_t edges = 0;
  for (const RangeResult& result : results) {
    if (result.stamped) {
      if (result.firstStamp < time) {
        return false;
      }
      time = result.endTime;
    }
    if (result.unknownValues > 0 && unknown_values == 0) {
      first_unknown_line = line_number + result.firstUnknownLine;
      first_unknown_time = result.firstUnknownTime;
      first_unknown = result.firstUnknown;
    }
    unknown_values += result.unknownValues;
    line_number += result.lines;
    edges += result.line.Transitions();
  }
  // Each range boundary may add one transition to the ranges' own. The pages of the
  // room for them all are made present on a few threads before the copies: beyond about
  // four the kernel's page allocation and the memory, not the threads, set the pace.
  LineBuilder line;
  try {
    for (RangeResult& result : results) {
      const bool first = !line.Known();
      line.Append(std::move(result.line));
      if (first && line.Known()) {
        line.ReserveFaulted(edges + ranges,
                            static_cast<unsigned>(std::min<std::size_t>(ranges, 4)));
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  U64 last_sample = 0;
  if (!line.Known() || !clock.ToSample(time, last_sample)) {
    return false;
  }
  if (unknown_values > 0) {
    capture.warnings.push_back(UnknownWarning(fileName, first_unknown_line, capture.signalName,
                                              first_unknown, first_unknown_time, unknown_values));
  }
  capture.line = line.Finish(last_sample);
  capture.bodyRanges = ranges;
  return true;
}

bool VcdReader::ReadInRanges(const std::string& wanted, const SampleClock& clock,
                             const ReadOptions& options, Capture& capture) {
  if (options.threads == 1 || wanted.size() >= kMaxToken) {
    return false;
  }
  const U64 body_line = tokens.CurrentLine();
  const FileMapping body = file->MapUnread();
  if (!body) {
    return false;
  }
  std::size_t wanted_ranges = std::min(options.threads, kMaxReadThreads);
  if (options.threads == 0) {
    wanted_ranges = std::min<std::size_t>({std::max(std::thread::hardware_concurrency(), 1u),
                                           kMaxReadThreads, body.Size() / kMinRangeBytes});
  }
  std::vector<std::size_t> starts = RangeStarts(body.Data(), body.Size(), wanted_ranges);
  if (starts.size() < 2) {
    return false;
  }
  starts.push_back(body.Size());
  bool abandon = false;
  std::vector<RangeResult> results = ScanRanges(wanted, clock, body, starts, abandon);
  return !abandon && JoinRanges(results, body_line, clock, capture);
}

} // namespace

std::unique_ptr<CaptureReader> OpenVcd(std::unique_ptr<InputFile> file) {
  return std::make_unique<VcdReader>(std::move(file));
}

} // namespace canfdhost
