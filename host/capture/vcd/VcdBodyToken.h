// The grammar of a value change dump's body, token by token: what the one-pass parse
// and the parse in ranges both go by.
#pragma once

#include <cstddef>
#include <string_view>

#include "AnalyzerTypes.h"

namespace canfdhost::vcd {

enum class BodyTokenKind {
  Stamp,         // "#<digits>": `stamp`
  Scalar,        // "<value><identifier>": `value`, `identifier`
  Vector,        // "b<digits>" or "r<number>", its identifier in the next token: `kind`, `value`
  Comment,       // "$comment", up to its "$end"
  Ignored,       // "$dumpvars", "$dumpall", "$dumpon", "$dumpoff", "$end"
  StampEmpty,    // "#" alone
  StampBadDigit, // "#" and more than digits
  StampTooLarge, // beyond 64 bits
  ScalarAlone,   // a value without an identifier
  VectorAlone,   // "b" or "r" without digits
  BadCommand,    // another "$" keyword
  Unexpected,    // anything else
};

struct BodyToken {
  BodyTokenKind kind = BodyTokenKind::Unexpected;
  U64 stamp = 0;
  char value = '0'; // a scalar's value; a vector's last digit, which is a 1-bit vector's value
  char vectorKind = 'b';
  std::string_view identifier;
};

inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

inline bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

inline bool IsUnknown(char c) {
  return c == 'x' || c == 'X' || c == 'z' || c == 'Z';
}

// Longer tokens are refused, as far as the reading buffer sees them.
constexpr std::size_t kMaxToken = std::size_t{1} << 20;

// The token outside a comment and outside a vector value's identifier; never empty.
inline BodyToken ClassifyBodyToken(std::string_view token) {
  BodyToken read;
  switch (token.front()) {
  case '#':
    if (token.size() == 1) {
      read.kind = BodyTokenKind::StampEmpty;
      return read;
    }
    for (std::size_t i = 1; i < token.size(); ++i) {
      if (!IsDigit(token[i])) {
        read.kind = BodyTokenKind::StampBadDigit;
        return read;
      }
      const U64 digit = static_cast<U64>(token[i] - '0');
      if (read.stamp > (~U64{0} - digit) / 10) {
        read.kind = BodyTokenKind::StampTooLarge;
        return read;
      }
      read.stamp = read.stamp * 10 + digit;
    }
    read.kind = BodyTokenKind::Stamp;
    return read;
  case '0':
  case '1':
  case 'x':
  case 'X':
  case 'z':
  case 'Z':
    read.value = token.front();
    read.kind = token.size() == 1 ? BodyTokenKind::ScalarAlone : BodyTokenKind::Scalar;
    read.identifier = token.substr(1);
    return read;
  case 'b':
  case 'B':
  case 'r':
  case 'R':
    read.vectorKind = token.front();
    read.value = token.back();
    read.kind = token.size() == 1 ? BodyTokenKind::VectorAlone : BodyTokenKind::Vector;
    return read;
  case '$':
    if (token == "$comment") {
      read.kind = BodyTokenKind::Comment;
    } else if (token == "$dumpvars" || token == "$dumpall" || token == "$dumpon" ||
               token == "$dumpoff" || token == "$end") {
      read.kind = BodyTokenKind::Ignored;
    } else {
      read.kind = BodyTokenKind::BadCommand;
    }
    return read;
  default:
    return read;
  }
}

// A vector value that stands for the chosen 1-bit signal: a binary one ("b"), whose
// leading digits only pad it. Real values ("r") are not levels.
inline bool IsBinaryVector(char kind) {
  return kind == 'b' || kind == 'B';
}

} // namespace canfdhost::vcd
