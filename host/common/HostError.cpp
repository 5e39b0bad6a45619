/*
 * Makes message text fit for one line: Printable escapes control bytes, and Located puts the file
 * and line in front.
 */
#include "HostError.h"

namespace canfdhost {

std::string Printable(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string printable;
  printable.reserve(text.size());
  for (const char c : text) {
    // Without the cast, bytes from 0x80 up could be negative and pass for control bytes. ESC
    // (0x1B) becomes \x1B.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      printable += "\\x";
      printable += kHex[byte >> 4];
      printable += kHex[byte & 0x0F];
    } else {
      printable += c;
    }
  }
  return printable;
}

std::string Located(const std::string& file, const std::string& message) {
  return file + ": " + message;
}

std::string Located(const std::string& file, unsigned long long line, const std::string& message) {
  return file + ":" + std::to_string(line) + ": " + message;
}

} // namespace canfdhost
