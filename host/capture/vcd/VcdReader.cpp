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
#include <vector>

#include "CaptureFormats.h"
#include "HostError.h"
#include "TimeBase.h"
#include "UsableCpus.h"
#include "VcdBodyToken.h"
#include "VcdRanges.h"
#include "VcdTokenizer.h"
#include "WorkerPool.h"

namespace canfdhost {

namespace {

using vcd::BodyTokenKind;
using vcd::IsUnknown;
using vcd::kMaxToken;
using vcd::RangeResult;
using vcd::RangeScanner;
using vcd::RangeStarts;
using vcd::Tokenizer;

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
  // What the threads that parse ranges share: whether to give up, the bytes parsed.
  struct RangeWatch {
    std::atomic<bool> abandon{false};
    std::atomic<U64> scanned{0};
  };
  // Parses bytes [from, to) of the body into `result`, a step at a time, releasing the
  // parsed pages; sets watch.abandon when the range cannot be judged alone (or runs out
  // of memory), and stops when another range did so.
  void ScanRange(const std::string& wanted, const SampleClock& clock, const FileMapping& body,
                 std::size_t from, std::size_t to, bool starts_body, RangeResult& result,
                 RangeWatch& watch) const;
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
  std::vector<std::size_t> scopes;      // open, innermost last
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
  // Each change of the signal takes at least "#t\n" and "1!\n". The size is that of
  // the file on disk (0 for a pipe), so the reservation is not capped as a claimed
  // size's would be: a line of more than kMaxReservedEdges edges would otherwise be
  // copied once more when its vector grows.
  pass.line.Reserve(file->Size() / 6, ~U64{0});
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

void VcdReader::ScanRange(const std::string& wanted, const SampleClock& clock,
                          const FileMapping& body, std::size_t from, std::size_t to,
                          bool starts_body, RangeResult& result, RangeWatch& watch) const {
  const char* const data = body.Data();
  try {
    // Each change of the signal takes at least "#t\n" and "1!\n" (the room is address
    // space only until written, and grows without copying should it not suffice).
    result.line.Reserve((to - from) / 6);
    RangeScanner scanner(wanted, clock, starts_body, result);
    const char* at = data + from;
    const char* const end = data + to;
    while (at < end && !result.failed) {
      if (watch.abandon.load(std::memory_order_relaxed)) {
        result.failed = true;
        break;
      }
      const char* stop = static_cast<std::size_t>(end - at) > kScanStep ? at + kScanStep : end;
      const char* next = scanner.Scan(at, stop, end);
      // The parsed bytes are not needed again: their pages need not stay in memory.
      body.Release(from, static_cast<std::size_t>(next - data));
      watch.scanned += static_cast<U64>(next - at);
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
    watch.abandon = true;
  }
}

std::vector<RangeResult> VcdReader::ScanRanges(const std::string& wanted, const SampleClock& clock,
                                               const FileMapping& body,
                                               const std::vector<std::size_t>& starts,
                                               bool& abandon_all) {
  const std::size_t ranges = starts.size() - 1;
  std::vector<RangeResult> results(ranges);
  RangeWatch watch;
  auto scan = [&](std::size_t k) {
    ScanRange(wanted, clock, body, starts[k], starts[k + 1], k == 0, results[k], watch);
  };
  // The calling thread only reports progress, so the callback runs on it alone; should
  // it throw, the ranges under way stop at their next step.
  const U64 header_bytes = file->Size() - body.Size();
  WorkerPool(static_cast<unsigned>(ranges)).ForEachWatched(ranges, scan, [&] {
    try {
      Report(header_bytes + watch.scanned.load(), file->Size());
    } catch (...) {
      watch.abandon = true;
      throw;
    }
  });
  // The bytes past the new end were read as zeros: nothing parsed can be trusted.
  if (body.Shrank()) {
    throw InputError(Located(fileName, kFileShrankText));
  }
  abandon_all = watch.abandon;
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
  // The line that holds changes first is the base the others are appended to: their
  // pages are moved onto its end, so the edges stay where the ranges wrote them, each
  // once. The base is given room for them all before the first move (a store that holds
  // moved pages cannot grow in place), with a transition more for each range boundary
  // and the whole pages a move rounds up to.
  constexpr std::size_t kMoveHeadroom = std::size_t{1} << 16;
  StoredLineBuilder line;
  try {
    for (RangeResult& result : results) {
      const bool first = !line.Known();
      line.Append(std::move(result.line));
      if (first && line.Known()) {
        line.Reserve(edges + ranges + kMoveHeadroom);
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
  if (options.onePass || wanted.size() >= kMaxToken) {
    return false;
  }
  const U64 body_line = tokens.CurrentLine();
  const FileMapping body = file->MapUnread();
  if (!body) {
    return false;
  }
  std::size_t wanted_ranges = std::min(options.threads, kMaxReadThreads);
  if (options.threads == 0) {
    wanted_ranges =
        std::min<std::size_t>({UsableCpus(), kMaxReadThreads, body.Size() / kMinRangeBytes});
  }
  std::vector<std::size_t> starts = RangeStarts(body.Data(), body.Size(), wanted_ranges);
  // A body of several MiB is scanned as a range even on one thread: the scan of the
  // common lines is faster than the token parse. A small one in one range is parsed in
  // one pass.
  if (starts.size() < 2 && body.Size() < kMinRangeBytes) {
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
