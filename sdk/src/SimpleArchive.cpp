/*
 * Writes values to one text and reads them back in the same order. Each << formats a value and
 * AppendToken adds it to the end; each >> takes a token from NextToken, parses it, and only then
 * moves readPosition to tokenEnd. A failed read therefore consumes nothing, and the same token can
 * be tried again as another type. Writing does not move the read position, while SetString
 * replaces the text and starts reading from its beginning.
 */
#include "SimpleArchive.h"

#include <charconv>
#include <limits>
#include <system_error>

// Text form: items separated by single blanks. Integers and doubles are decimal,
// bools are 1 or 0, a channel is "device:index:type", and a text is a quoted token
// in which quote, backslash, control and non-ASCII bytes are escaped, so that no
// raw blank ends it early and every byte comes back unchanged.

namespace {

// Accepts a token only if the number fills it and fits T: "12x" stops at the x, "300000000000" is
// out of range for a U32, and both fail. A minus sign fails for unsigned types. On failure value
// is left alone.
template <typename T> bool ParseWhole(const std::string& token, T& value) {
  if (token.empty()) {
    return false;
  }
  const char* first = token.data();
  const char* last = first + token.size();
  T parsed{};
  const std::from_chars_result result = std::from_chars(first, last, parsed);
  if (result.ec != std::errc() || result.ptr != last) {
    return false;
  }
  value = parsed;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Undoes the escaping of operator<<(const char*). The text is built in parsed and moved to value
// at the closing quote, so a malformed token changes nothing.
bool ParseText(const std::string& token, std::string& value) {
  if (token.size() < 2 || token.front() != '"') {
    return false;
  }
  std::string parsed;
  std::size_t i = 1;
  while (i < token.size()) {
    const char c = token[i];
    if (c == '"') {
      if (i + 1 != token.size()) {
        return false; // junk after the closing quote
      }
      value = std::move(parsed);
      return true;
    }
    if (c != '\\') {
      parsed += c;
      ++i;
      continue;
    }
    if (i + 1 >= token.size()) {
      return false;
    }
    const char kind = token[i + 1];
    if (kind == '"' || kind == '\\') {
      parsed += kind;
      // The i + 3 bound keeps both hex digits inside the token. For \x0A the digits give 0 * 16 +
      // 10, a line feed, and all four characters are skipped.
      i += 2;
    } else if (kind == 'x' && i + 3 < token.size() && HexDigit(token[i + 2]) >= 0 &&
               HexDigit(token[i + 3]) >= 0) {
      parsed += static_cast<char>(HexDigit(token[i + 2]) * 16 + HexDigit(token[i + 3]));
      i += 4;
    } else {
      return false;
    }
  }
  return false; // no closing quote
}

bool ParseChannel(const std::string& token, Channel& channel) {
  const std::size_t first_colon = token.find(':');
  if (first_colon == std::string::npos) {
    return false;
  }
  const std::size_t second_colon = token.find(':', first_colon + 1);
  if (second_colon == std::string::npos) {
    return false;
  }
  U64 device = 0;
  U32 index = 0;
  U32 type = 0;
  // A third colon ends up in the last part and fails there: "7:3:1:9" leaves "1:9" as the type.
  // The type must match an enumerator before it is cast, and channel is assigned only once
  // everything has parsed.
  if (!ParseWhole(token.substr(0, first_colon), device) ||
      !ParseWhole(token.substr(first_colon + 1, second_colon - first_colon - 1), index) ||
      !ParseWhole(token.substr(second_colon + 1), type) ||
      (type != AnalogChannel && type != DigitalChannel)) {
    return false;
  }
  channel = Channel(device, index, static_cast<ChannelDataType>(type));
  return true;
}

template <typename T> std::string WholeText(T value) {
  // The longest 64-bit integer takes 20 characters, sign included, so the conversion always fits
  // and its error code needs no check.
  char buffer[32];
  const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

} // namespace

SimpleArchive::SimpleArchive() : readPosition(0), tokenEnd(0) {}

SimpleArchive::~SimpleArchive() = default;

void SimpleArchive::SetString(const char* archive_string) {
  text = archive_string != nullptr ? archive_string : "";
  readPosition = 0;
  tokenEnd = 0;
}

// The pointer refers to the live text; a later write or SetString can invalidate it.
const char* SimpleArchive::GetString() {
  return text.c_str();
}

// Finds the next token and records its end in tokenEnd, but leaves readPosition for the caller to
// advance after a successful parse. Returns false when only blanks or nothing remain.
bool SimpleArchive::NextToken(std::string& token) {
  std::size_t start = readPosition;
  while (start < text.size() && text[start] == ' ') {
    ++start;
  }
  if (start >= text.size()) {
    return false;
  }
  std::size_t end = start;
  if (text[end] == '"') {
    // A quoted text may hold blanks: the token runs to its closing quote, then on to
    // the next blank so that junk after the quote makes the token malformed.
    ++end;
    while (end < text.size() && text[end] != '"') {
      // An escape is stepped over as a pair, so an escaped quote does not end the text. A
      // backslash as the very last character takes end one past the size, which the next line
      // brings back.
      end += (text[end] == '\\') ? 2 : 1;
    }
    end = end < text.size() ? end + 1 : text.size();
  }
  while (end < text.size() && text[end] != ' ') {
    ++end;
  }
  token.assign(text, start, end - start);
  tokenEnd = end;
  return true;
}

void SimpleArchive::AppendToken(const std::string& token) {
  if (!text.empty()) {
    text += ' ';
  }
  text += token;
}

bool SimpleArchive::operator<<(U64 data) {
  AppendToken(WholeText(data));
  return true;
}

bool SimpleArchive::operator<<(U32 data) {
  AppendToken(WholeText(data));
  return true;
}

bool SimpleArchive::operator<<(S64 data) {
  AppendToken(WholeText(data));
  return true;
}

bool SimpleArchive::operator<<(S32 data) {
  AppendToken(WholeText(data));
  return true;
}

// 17 significant digits are enough for any double to read back as the same value; 0.1 is written
// as 0.10000000000000001.
bool SimpleArchive::operator<<(double data) {
  char buffer[64];
  const std::to_chars_result result =
      std::to_chars(buffer, buffer + sizeof buffer, data, std::chars_format::general,
                    std::numeric_limits<double>::max_digits10);
  AppendToken(std::string(buffer, result.ptr));
  return true;
}

bool SimpleArchive::operator<<(bool data) {
  AppendToken(data ? "1" : "0");
  return true;
}

// Null is written like an empty text, as two quotes, so reading it back gives an empty string and
// not null.
bool SimpleArchive::operator<<(const char* data) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string token = "\"";
  for (const char* p = data; p != nullptr && *p != '\0'; ++p) {
    // Where char is signed, bytes from 0x80 up would be negative, and the shift below would index
    // before kHex.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      token += '\\';
      token += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      token += "\\x";
      token += kHex[c >> 4];
      token += kHex[c & 0x0F];
    } else {
      token += static_cast<char>(c);
    }
  }
  token += '"';
  AppendToken(token);
  return true;
}

// The order device, index, type must match ParseChannel.
bool SimpleArchive::operator<<(Channel& data) {
  AppendToken(WholeText(data.deviceId) + ":" + WholeText(data.channelIndex) + ":" +
              WholeText(static_cast<U32>(data.dataType)));
  return true;
}

bool SimpleArchive::operator>>(U64& data) {
  std::string token;
  if (!NextToken(token) || !ParseWhole(token, data)) {
    return false;
  }
  readPosition = tokenEnd;
  return true;
}

bool SimpleArchive::operator>>(U32& data) {
  std::string token;
  if (!NextToken(token) || !ParseWhole(token, data)) {
    return false;
  }
  readPosition = tokenEnd;
  return true;
}

bool SimpleArchive::operator>>(S64& data) {
  std::string token;
  if (!NextToken(token) || !ParseWhole(token, data)) {
    return false;
  }
  readPosition = tokenEnd;
  return true;
}

bool SimpleArchive::operator>>(S32& data) {
  std::string token;
  if (!NextToken(token) || !ParseWhole(token, data)) {
    return false;
  }
  readPosition = tokenEnd;
  return true;
}

bool SimpleArchive::operator>>(double& data) {
  std::string token;
  if (!NextToken(token) || token.empty()) {
    return false;
  }
  const char* first = token.data();
  const char* last = first + token.size();
  double parsed = 0.0;
  const std::from_chars_result result =
      std::from_chars(first, last, parsed, std::chars_format::general);
  if (result.ec != std::errc() || result.ptr != last) {
    return false;
  }
  data = parsed;
  readPosition = tokenEnd;
  return true;
}

// Only the exact tokens 1 and 0 count; "01" or "true" fails and leaves data unchanged.
bool SimpleArchive::operator>>(bool& data) {
  std::string token;
  if (!NextToken(token) || (token != "1" && token != "0")) {
    return false;
  }
  data = token == "1";
  readPosition = tokenEnd;
  return true;
}

bool SimpleArchive::operator>>(const char** data) {
  std::string token;
  std::string value;
  if (data == nullptr || !NextToken(token) || !ParseText(token, value)) {
    return false;
  }
  // The archive keeps the string because value dies on return; the caller's pointer must not be
  // used after the archive is gone.
  readStrings.push_back(std::move(value));
  *data = readStrings.back().c_str();
  readPosition = tokenEnd;
  return true;
}

// ParseChannel writes to data directly, which is fine because it assigns only on success.
bool SimpleArchive::operator>>(Channel& data) {
  std::string token;
  if (!NextToken(token) || !ParseChannel(token, data)) {
    return false;
  }
  readPosition = tokenEnd;
  return true;
}
