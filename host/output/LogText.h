// Small pieces the log writers share: number digits appended to a line, and a file that
// reports every failure to write it as one OutputError naming the file.
#pragma once

#include <cstdio>
#include <string>

#include "AnalyzerTypes.h"

namespace canfdhost::logtext {

// `digits` upper-case hex digits of `value`, leading zeros kept.
inline void Hex(std::string& out, U64 value, int digits) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += kHex[(value >> shift) & 0x0F];
  }
}

// Upper-case hex digits without leading zeros ("0" for zero).
inline void HexShort(std::string& out, U64 value) {
  int digits = 1;
  while (digits < 16 && (value >> (4 * digits)) != 0) {
    ++digits;
  }
  Hex(out, value, digits);
}

// Decimal digits, right-aligned in `width` characters.
inline void Decimal(std::string& out, U64 value, std::size_t width = 0) {
  char digits[24];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (width > n) {
    out.append(width - n, ' ');
  }
  while (n > 0) {
    out += digits[--n];
  }
}

// Decimal digits with leading zeros to `digits` characters.
inline void Zeros(std::string& out, U64 value, int digits) {
  char text[24];
  for (int i = digits - 1; i >= 0; --i) {
    text[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(text, static_cast<std::size_t>(digits));
}

// `text` padded with blanks to `width` characters.
inline void Left(std::string& out, const std::string& text, std::size_t width) {
  out += text;
  if (text.size() < width) {
    out.append(width - text.size(), ' ');
  }
}

// A log file written through one buffer; `what` names it in errors ("ASC log").
class LogFile {
public:
  LogFile(const std::string& path, const char* what);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends to the buffer, which is written out when it grows past a few pages.
  std::string& Buffer() { return buffer; }
  void FlushIfFull() {
    if (buffer.size() >= kFlushAt) {
      Flush();
    }
  }
  void Flush();
  // Writes `bytes` at `offset` from the start, after everything buffered.
  void Overwrite(U64 offset, const std::string& bytes);
  U64 Written() const { return written + buffer.size(); }
  void Close();

private:
  [[noreturn]] void Fail(int error) const;

  static constexpr std::size_t kFlushAt = 1 << 16;
  std::string path;
  const char* what;
  std::FILE* file = nullptr;
  std::string buffer;
  U64 written = 0;
};

} // namespace canfdhost::logtext
