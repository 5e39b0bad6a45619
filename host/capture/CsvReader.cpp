// Comma-separated capture reader: a header row naming a time or sample column and one
// column of 0/1 levels per signal, then one row per sample or per change.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureFormats.h"
#include "HostError.h"
#include "Text.h"
#include "TimeBase.h"

namespace canfdhost {

namespace {

__extension__ typedef unsigned __int128 Wide;

// A field without the blanks around it and the quotes around that.
std::string_view Field(std::string_view text) {
  text = Trim(text);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

// Header fields may be quoted, with commas inside quotes and "" for a quote.
std::vector<std::string> SplitHeader(std::string_view line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  for (std::string& field : fields) {
    field = std::string(Field(field));
  }
  return fields;
}

bool IsSkipped(std::string_view line) {
  const std::string_view content = Field(line);
  return content.empty() || content.front() == '#' || content.front() == ';';
}

class CsvReader : public CaptureReader {
public:
  explicit CsvReader(std::unique_ptr<InputFile> input)
      : CaptureReader(input->Name()), file(std::move(input)) {
    ReadHeader();
  }

  Capture Read(std::size_t signal, const ReadOptions& options) override;

private:
  [[noreturn]] void Fail(const std::string& message) const {
    throw InputError(Located(fileName, line, message));
  }

  // The next line without its line feed; the view lasts until the next call.
  bool NextLine(std::string_view& text) {
    std::size_t searched = 0;
    for (;;) {
      const std::size_t available = file->Available();
      const char* data = file->Data();
      const void* feed = std::memchr(data + searched, '\n', available - searched);
      if (feed != nullptr) {
        const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(feed) - data);
        text = std::string_view(data, length);
        file->Consume(length + 1);
        ++line;
        return true;
      }
      if (file->Ended()) {
        if (available == 0) {
          return false;
        }
        text = std::string_view(data, available);
        file->Consume(available);
        ++line;
        return true;
      }
      if (available > kMaxLine) {
        ++line;
        Fail("a line is longer than 1 MiB");
      }
      searched = available;
      file->Fill(available + 1);
    }
  }

  void ReadHeader();

  // The rows' level changes of the chosen column and the finest step between rows, in
  // the file's own unit (picoseconds or samples).
  struct Rows {
    BitState initial = LowLevel;
    BitState level = LowLevel;
    S64 firstTime = 0;
    S64 lastTime = 0;
    U64 stepGcd = 0;
    U64 count = 0;
    // Times of the level changes as the bits of signed picoseconds (or samples); turned
    // into samples in place once the rate is known.
    std::vector<U64> changes;
  };
  Rows ScanRows(std::size_t wanted, const std::string& signal_name);
  // The time field and the chosen column's field of a row that has all the columns.
  void SplitRow(std::string_view text, std::size_t wanted, std::string_view& time_field,
                std::string_view& level_field) const;
  // Picoseconds, or a sample number.
  S64 ParseTime(std::string_view time_field) const;
  // The finest grid the rows' times lie on, with a warning where it may be coarse.
  U32 InferRate(const Rows& rows, std::vector<std::string>& warnings) const;
  void ToSamples(Rows& rows, U32 rate, Capture& capture) const;

  static constexpr std::size_t kMaxLine = std::size_t{1} << 20;
  std::unique_ptr<InputFile> file;
  U64 line = 0;
  std::size_t columns = 0;
  bool timeColumn = true;
};

void CsvReader::ReadHeader() {
  std::string_view text;
  bool at_start = true;
  do {
    if (!NextLine(text)) {
      throw InputError(Located(fileName, "is empty: a CSV capture needs a header row"));
    }
    // The byte order mark some editors put before the first line is not part of it.
    if (at_start && text.substr(0, 3) == "\xEF\xBB\xBF") {
      text.remove_prefix(3);
    }
    at_start = false;
  } while (IsSkipped(text));
  const std::vector<std::string> names = SplitHeader(text);
  std::string first = names.front();
  std::transform(first.begin(), first.end(), first.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (first.rfind("time", 0) == 0) {
    timeColumn = true;
  } else if (first.rfind("sample", 0) == 0) {
    timeColumn = false;
  } else {
    Fail("the first column must be 'time' (seconds) or 'sample' (sample numbers), not '" +
         names.front().substr(0, 40) + "'");
  }
  if (names.size() < 2) {
    Fail("the header names no signal column after '" + names.front() + "'");
  }
  columns = names.size();
  for (std::size_t i = 1; i < names.size(); ++i) {
    CaptureSignal signal;
    signal.shortName = names[i].empty() ? "column " + std::to_string(i + 1) : names[i];
    signals.push_back(signal);
  }
}

void CsvReader::SplitRow(std::string_view text, std::size_t wanted, std::string_view& time_field,
                         std::string_view& level_field) const {
  std::size_t field = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',') {
      if (field == 0) {
        time_field = text.substr(start, i - start);
      } else if (field == wanted) {
        level_field = text.substr(start, i - start);
      }
      ++field;
      start = i + 1;
    }
  }
  if (field != columns) {
    Fail("the row has " + std::to_string(field) + " columns, the header " +
         std::to_string(columns));
  }
}

S64 CsvReader::ParseTime(std::string_view time_field) const {
  S64 time = 0;
  time_field = Field(time_field);
  if (timeColumn) {
    if (!ParseSecondsAsPicoseconds(time_field, time)) {
      Fail("'" + std::string(time_field.substr(0, 40)) + "' is not a time in seconds");
    }
    return time;
  }
  U64 sample = 0;
  bool ok = !time_field.empty();
  for (char c : time_field) {
    if (c < '0' || c > '9' || sample > 0x0CCCCCCCCCCCCCCCull) {
      ok = false;
      break;
    }
    sample = sample * 10 + static_cast<U64>(c - '0');
  }
  if (!ok || sample > 0x7FFFFFFFFFFFFFFFull) {
    Fail("'" + std::string(time_field.substr(0, 40)) + "' is not a sample number");
  }
  return static_cast<S64>(sample);
}

CsvReader::Rows CsvReader::ScanRows(std::size_t wanted, const std::string& signal_name) {
  Rows rows;
  if (file->Size() > 0) {
    LineBuilder sizing;
    sizing.Reserve(file->Size() / 4); // a row takes at least "t,0\n"
    rows.changes = sizing.Finish(0).transitions;
  }
  std::string_view text;
  while (NextLine(text)) {
    if (IsSkipped(text)) {
      continue;
    }
    std::string_view time_field;
    std::string_view level_field;
    SplitRow(text, wanted, time_field, level_field);
    const S64 time = ParseTime(time_field);
    level_field = Field(level_field);
    if (level_field != "0" && level_field != "1") {
      Fail("'" + std::string(level_field.substr(0, 40)) + "' in column '" + signal_name +
           "' is not 0 or 1");
    }
    const BitState row_level = level_field == "1" ? HighLevel : LowLevel;
    if (rows.count == 0) {
      rows.firstTime = time;
      rows.initial = row_level;
      rows.level = row_level;
    } else {
      if (time < rows.lastTime) {
        Fail("the " + std::string(timeColumn ? "time" : "sample") +
             " goes back from the row before");
      }
      rows.stepGcd =
          std::gcd(rows.stepGcd, static_cast<U64>(time) - static_cast<U64>(rows.lastTime));
      if (row_level != rows.level) {
        rows.changes.push_back(static_cast<U64>(time));
        rows.level = row_level;
      }
    }
    rows.lastTime = time;
    ++rows.count;
  }
  if (rows.count == 0) {
    throw InputError(Located(fileName, "has a header but no rows"));
  }
  return rows;
}

U32 CsvReader::InferRate(const Rows& rows, std::vector<std::string>& warnings) const {
  if (rows.stepGcd == 0) {
    throw InputError(Located(fileName, "has no time step to take the sample rate from; give "
                                       "it with --sample-rate"));
  }
  const U64 inferred = (kPicosecondsPerSecond + rows.stepGcd / 2) / rows.stepGcd;
  if (inferred == 0 || inferred > kMaxSampleRate) {
    throw InputError(Located(fileName, "the time steps give no sample rate the host can "
                                       "handle; give it with --sample-rate"));
  }
  const auto rate = static_cast<U32>(inferred);
  // Rows that all change the level hold edges, not samples: their common grid can be
  // coarser than the recording's.
  if (rows.count > 2 && rows.changes.size() + 1 == rows.count) {
    warnings.push_back(Located(
        fileName, "every row changes the level, so the sample rate of " + std::to_string(rate) +
                      " Hz taken from the time steps may be coarser than the recording's; "
                      "give it with --sample-rate"));
  }
  return rate;
}

void CsvReader::ToSamples(Rows& rows, U32 rate, Capture& capture) const {
  // Negative times (before a trigger) shift sample 0 to the first row.
  const S64 origin = timeColumn ? std::min<S64>(rows.firstTime, 0) : 0;
  auto to_sample = [&](U64 time_bits) -> U64 {
    const U64 offset = time_bits - static_cast<U64>(origin);
    if (!timeColumn) {
      return offset;
    }
    const Wide product = static_cast<Wide>(offset) * rate;
    return static_cast<U64>((product + kPicosecondsPerSecond / 2) / kPicosecondsPerSecond);
  };
  for (U64& change : rows.changes) {
    change = to_sample(change);
  }
  capture.triggerSample = to_sample(0);
  capture.line = LineBuilder::FromToggles(rows.initial, std::move(rows.changes),
                                          to_sample(static_cast<U64>(rows.lastTime)));
}

Capture CsvReader::Read(std::size_t signal, const ReadOptions& options) {
  CheckReadable(signal);
  read = true;
  if (!timeColumn && !options.sampleRate) {
    throw InputError(Located(fileName, "has a sample column but no time base; give the sample "
                                       "rate with --sample-rate"));
  }
  Capture capture;
  capture.signalName = signals[signal].Name();
  file->SetProgress(options.progress);
  // First pass over the rows, in the file's own unit (picoseconds or samples); then over
  // the level changes only, to samples of the chosen rate.
  Rows rows = ScanRows(signal + 1, capture.signalName);
  capture.sampleRate = options.sampleRate ? *options.sampleRate : InferRate(rows, capture.warnings);
  ToSamples(rows, capture.sampleRate, capture);
  return capture;
}

} // namespace

std::unique_ptr<CaptureReader> OpenCsv(std::unique_ptr<InputFile> file) {
  return std::make_unique<CsvReader>(std::move(file));
}

} // namespace canfdhost
