// Value change dump reader: the header's scopes and variables, then a stream of time
// stamps and value changes of which only the chosen 1-bit signal's are kept.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureFormats.h"
#include "HostError.h"
#include "TimeBase.h"

namespace canfdhost {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Splits the file into white-space separated tokens and counts lines for messages.
class Tokenizer {
public:
  explicit Tokenizer(InputFile& input) : file(input) {}

  // The view lasts until the next call.
  bool Next(std::string_view& token) {
    // Each round fetches the pointers anew, because Fill invalidates them.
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
      // A token that touches the end of the buffered bytes may continue in the file, so one byte
      // more than its length is requested and the scan repeats. If "#12" is buffered and "34"
      // follows, this avoids returning a time of 12. Once the file has ended, the token is
      // complete as it stands.
      if (stop == end && !file.Ended()) {
        if (length > kMaxToken) {
          throw InputError(Located(file.Name(), line, "a token is longer than 1 MiB"));
        }
        file.Fill(length + 1);
        continue;
      }
      token = std::string_view(at, length);
      tokenLine = line;
      // Consuming only moves the read position, so the view just made still points at intact bytes
      // until the next Fill.
      file.Consume(length);
      return true;
    }
  }

  U64 Line() const { return tokenLine; }

private:
  static constexpr std::size_t kMaxToken = std::size_t{1} << 20;
  InputFile& file;
  U64 line = 1;
  U64 tokenLine = 1;
};

class VcdReader : public CaptureReader {
public:
  // The order matters: the base class takes the name before `input` is moved from, and `file` is
  // declared ahead of `tokens`, which binds to the object it owns.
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
    // Remembered so that a missing $end is reported where the section began, not at the end of the
    // file.
    const U64 start_line = tokens.Line();
    std::vector<std::string> words;
    std::string_view token;
    while (tokens.Next(token)) {
      if (token == "$end") {
        return words;
      }
      if (keep) {
        // Bounds the memory a kept section can take when its $end is missing.
        if (words.size() >= 64) {
          Fail("'" + keyword + "' has too many words");
        }
        words.emplace_back(token);
      }
    }
    throw InputError(Located(fileName, start_line, "'" + keyword + "' has no $end"));
  }

  void ReadHeader();
  void AddVariable(const std::vector<std::string>& words);

  std::unique_ptr<InputFile> file;
  Tokenizer tokens;
  std::vector<std::string> scopes;
  std::vector<std::string> identifiers; // per signal
  bool haveTimescale = false;
  TimeBase timescale;
  bool read = false;
};

// Stops right after the $end of $enddefinitions, which leaves the tokenizer at the first value
// change for Read to continue from.
void VcdReader::ReadHeader() {
  std::string_view token;
  while (tokens.Next(token)) {
    if (token == "$enddefinitions") {
      Section("$enddefinitions", false);
      return;
    }
    if (token == "$timescale") {
      std::string text;
      // "10 ns" arrives as two words and is joined to "10ns" before parsing.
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
      // The last word is the scope's name, as in "module top". A section without words still
      // pushes an empty name, so that its $upscope removes the right entry.
      scopes.push_back(words.empty() ? std::string() : words.back());
    } else if (token == "$upscope") {
      Section("$upscope", false);
      if (!scopes.empty()) {
        scopes.pop_back();
      }
    } else if (token == "$var") {
      AddVariable(Section("$var", true));
    } else if (!token.empty() && token.front() == '$') {
      // The keyword is copied first, because Section reads further tokens and the view would not
      // survive that.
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
    // Testing the width before the multiplication keeps it at 10000009 or less, far from overflow.
    if (c < '0' || c > '9' || width > 1000000) {
      Fail("'$var' size '" + words[1] + "' is not a number");
    }
    width = width * 10 + static_cast<U64>(c - '0');
  }
  std::string reference;
  // Joins a separate bit select to the name, so "data [0]" becomes "data[0]".
  for (std::size_t i = 3; i < words.size(); ++i) {
    reference += words[i];
  }
  CaptureSignal signal;
  signal.shortName = reference;
  for (const std::string& scope : scopes) {
    signal.name += scope + ".";
  }
  signal.name += reference;
  // Such signals are still listed, with the reason they cannot be read. The type is tested before
  // the width, so a 64-bit real is described as a real variable.
  if (type == "real" || type == "realtime" || type == "string") {
    signal.unusable = "a " + type + " variable";
  } else if (width != 1) {
    signal.unusable = std::to_string(width) + " bits wide";
  }
  // Both lists grow together: the index of a signal also finds its identifier.
  signals.push_back(signal);
  identifiers.push_back(words[2]);
}

Capture VcdReader::Read(std::size_t signal, const ReadOptions& options) {
  // The file is read forward only, so a second pass over the changes is impossible.
  if (read || signal >= signals.size()) {
    throw InputError(Located(fileName, "the capture was already read"));
  }
  read = true;
  Capture capture;
  capture.signalName = signals[signal].name;
  const std::string& wanted = identifiers[signal];

  SampleClock clock;
  // A given rate wins over the file's own. Without a $timescale each tick then counts as one
  // sample; without a given rate, the tick itself has to make a usable rate.
  if (options.sampleRate) {
    clock = haveTimescale ? SampleClock(timescale, *options.sampleRate)
                          : SampleClock::Identity(*options.sampleRate);
  } else if (!haveTimescale) {
    throw InputError(
        Located(fileName, "has no $timescale; give the sample rate with --sample-rate"));
  } else {
    std::string problem;
    if (!SampleClock::Native(timescale, clock, problem)) {
      throw InputError(Located(fileName, "$timescale " + timescale.text + " " + problem +
                                             "; give the sample rate with --sample-rate"));
    }
  }
  capture.sampleRate = clock.Rate();
  file->SetProgress(options.progress);

  LineBuilder line;
  // Each change of the signal takes at least "#t\n" and "1!\n".
  line.Reserve(file->Size() / 6);
  U64 time = 0;
  U64 unknown_values = 0;
  U64 first_unknown_line = 0;
  U64 first_unknown_time = 0;
  char first_unknown = 'x';
  auto to_sample = [&](U64 at) {
    U64 sample = 0;
    if (!clock.ToSample(at, sample)) {
      Fail("time stamp " + std::to_string(at) + " lies beyond the last sample the host can count");
    }
    return sample;
  };
  // Sets the line's level at the current time. An x or z leaves the level as it was and is only
  // counted, with the first one's place kept for a single warning.
  auto apply = [&](char value) {
    if (value == '0' || value == '1') {
      line.Set(to_sample(time), value == '1' ? HighLevel : LowLevel);
      return;
    }
    if (value != 'x' && value != 'X' && value != 'z' && value != 'Z') {
      Fail(std::string("'") + value + "' is not a value (0, 1, x or z)");
    }
    if (unknown_values++ == 0) {
      first_unknown_line = tokens.Line();
      first_unknown_time = time;
      first_unknown = value;
    }
  };

  std::string_view token;
  while (tokens.Next(token)) {
    // Next returns no empty token, so front() is valid.
    switch (token.front()) {
    case '#': {
      U64 stamp = 0;
      if (token.size() == 1) {
        Fail("'#' without a time");
      }
      for (std::size_t i = 1; i < token.size(); ++i) {
        const char c = token[i];
        if (c < '0' || c > '9') {
          Fail("bad time stamp '" + std::string(token.substr(0, 40)) + "'");
        }
        const U64 digit = static_cast<U64>(c - '0');
        // Tests before multiplying whether the result fits 64 bits: after 1844674407370955161 a
        // final 5 still passes, while a 6 is refused.
        if (stamp > (~U64{0} - digit) / 10) {
          Fail("time stamp '" + std::string(token.substr(0, 40)) + "' is too large");
        }
        stamp = stamp * 10 + digit;
      }
      // An equal stamp is accepted; only going back is an error.
      if (stamp < time) {
        Fail("time stamp " + std::to_string(stamp) + " goes back from " + std::to_string(time));
      }
      time = stamp;
      break;
    }
    case '0':
    case '1':
    case 'x':
    case 'X':
    case 'z':
    case 'Z':
      if (token.size() == 1) {
        Fail(std::string("value '") + token.front() + "' without an identifier");
      }
      // The whole remainder is compared, so "1!a" does not match the identifier "!".
      if (token.substr(1) == wanted) {
        apply(token.front());
      }
      break;
    case 'b':
    case 'B':
    case 'r':
    case 'R': {
      // Both characters are saved before the identifier is read, since that replaces the token.
      // Real values also have to read theirs, or it would be taken for the next change.
      const char kind = token.front();
      const char value = token.back();
      if (token.size() == 1) {
        Fail("vector value without digits");
      }
      if (!tokens.Next(token)) {
        Fail("vector value without an identifier");
      }
      if (token == wanted && (kind == 'b' || kind == 'B')) {
        // A 1-bit vector's value is its last digit; leading digits only pad it.
        apply(value);
      }
      break;
    }
    case '$':
      // Only the dump keywords and their $end are skipped; the values between them go through the
      // cases above like other changes.
      if (token == "$comment") {
        Section("$comment", false);
      } else if (token != "$dumpvars" && token != "$dumpall" && token != "$dumpon" &&
                 token != "$dumpoff" && token != "$end") {
        Fail("unexpected '" + std::string(token.substr(0, 40)) + "' after $enddefinitions");
      }
      break;
    default:
      Fail("unexpected '" + std::string(token.substr(0, 40)) + "'");
    }
  }
  if (!line.Known()) {
    throw InputError(
        Located(fileName, "signal '" + capture.signalName + "' never has the value 0 or 1"));
  }
  if (unknown_values > 0) {
    capture.warnings.push_back(Located(
        fileName, first_unknown_line,
        "signal '" + capture.signalName + "' is " + std::string(1, first_unknown) + " at time " +
            std::to_string(first_unknown_time) + "; x and z are held at the last level (" +
            std::to_string(unknown_values) + (unknown_values == 1 ? " value" : " values") + ")"));
  }
  // The last time stamp ends the capture, even when it brought no change of this signal.
  capture.line = line.Finish(to_sample(time));
  return capture;
}

} // namespace

// Constructing the reader already parses the header, so a malformed one throws InputError from
// this call.
std::unique_ptr<CaptureReader> OpenVcd(std::unique_ptr<InputFile> file) {
  return std::make_unique<VcdReader>(std::move(file));
}

} // namespace canfdhost
