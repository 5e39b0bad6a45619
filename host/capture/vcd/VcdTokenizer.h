// The tokens of a value change dump: its header's and, in the one-pass parse, its
// body's.
#pragma once

#include <string_view>

#include "AnalyzerTypes.h"
#include "HostError.h"
#include "InputFile.h"
#include "VcdBodyToken.h"

namespace canfdhost::vcd {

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

} // namespace canfdhost::vcd
