/*
 * Reads filter option text into identifier terms and time limits, then tests identifiers and times
 * against them. Text is trimmed and split at its separator before its numbers are read; a form
 * that cannot be read throws a FilterError naming the option and the text, so nothing half-read is
 * stored. The two limits can be set in either order, so a separate call compares them once both
 * are in.
 */
#include "FrameFilter.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace canfdhost {

namespace {

const char* const kIdForms = "forms: 0x123, 0x100-0x1FF, 0x18FF0000/0x1FFF0000";

std::string Quoted(const std::string& text) {
  return "'" + text + "'";
}

// A number of an identifier term; `whole` is the term, for the message.
U32 ParseIdNumber(const std::string& number, const std::string& whole, const std::string& option) {
  std::string digits = number;
  int base = 10;
  // A bare "0x" is too short to count as a prefix, so it stays decimal and is refused for its x.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits = digits.substr(2);
    base = 16;
  }
  const char* allowed = base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
  if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos) {
    throw FilterError(option + ": " + Quoted(whole) + ": " + Quoted(number) +
                      " is not a number (hexadecimal after 0x, else decimal); " + kIdForms);
  }
  U64 value = 0;
  for (char c : digits) {
    // The digits are already checked, so anything above '9' is a letter; setting bit 0x20 makes it
    // lower case: 'B' becomes 'b', which gives 11.
    const U64 digit = c <= '9' ? U64(c - '0') : U64((c | 0x20) - 'a' + 10);
    value = value * static_cast<U64>(base) + digit;
    // Checked after each digit, so the value entering a step is at most 29 bits and the U64 cannot
    // overflow, however long the number is.
    if (value > kMaxIdentifier) {
      throw FilterError(option + ": " + Quoted(whole) + ": " + Quoted(number) +
                        " is above 29 bits (the largest identifier is 0x1FFFFFFF)");
    }
  }
  return static_cast<U32>(value);
}

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    return "";
  }
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

} // namespace

// A mask term compares only the bits set in `high`: with 0x18FF0000/0x1FFF0000, 0x18FF1234 masks
// to 0x18FF0000 and matches. Both sides are masked, so value bits outside the mask do not matter,
// and a mask of 0 matches every identifier.
bool IdTerm::Matches(U32 identifier) const {
  switch (kind) {
  case Kind::Value:
    return identifier == low;
  case Kind::Range:
    return identifier >= low && identifier <= high;
  case Kind::Mask:
    return (identifier & high) == (low & high);
  }
  return false;
}

IdTerm ParseIdTerm(const std::string& raw, const std::string& option) {
  const std::string text = Trimmed(raw);
  if (text.empty()) {
    throw FilterError(option + " needs an identifier; " + kIdForms);
  }
  IdTerm term;
  const std::size_t slash = text.find('/');
  // A range's end may carry a minus only as its separator, so the first one splits.
  const std::size_t dash = text.find('-');
  if (slash != std::string::npos && dash != std::string::npos) {
    throw FilterError(option + ": " + Quoted(text) + " is both a range and a mask; " + kIdForms);
  }
  if (slash != std::string::npos) {
    const std::string value = Trimmed(text.substr(0, slash));
    const std::string mask = Trimmed(text.substr(slash + 1));
    if (value.empty()) {
      throw FilterError(option + ": " + Quoted(text) +
                        ": a mask needs a value before the '/', as in 0x18FF0000/0x1FFF0000");
    }
    if (mask.empty()) {
      throw FilterError(option + ": " + Quoted(text) +
                        ": a value needs its mask after the '/', as in 0x18FF0000/0x1FFF0000");
    }
    term.kind = IdTerm::Kind::Mask;
    term.low = ParseIdNumber(value, text, option);
    term.high = ParseIdNumber(mask, text, option);
    return term;
  }
  if (dash != std::string::npos) {
    const std::string start = Trimmed(text.substr(0, dash));
    // A second dash stays in the end part, as "0x1FF-0x2", and ParseIdNumber refuses it there.
    const std::string end = Trimmed(text.substr(dash + 1));
    if (start.empty() || end.empty()) {
      throw FilterError(option + ": " + Quoted(text) +
                        ": a range needs both its ends, as in 0x100-0x1FF");
    }
    term.kind = IdTerm::Kind::Range;
    term.low = ParseIdNumber(start, text, option);
    term.high = ParseIdNumber(end, text, option);
    if (term.high < term.low) {
      throw FilterError(option + ": " + Quoted(text) + ": the range ends below its start");
    }
    return term;
  }
  term.low = ParseIdNumber(text, text, option);
  term.high = term.low;
  return term;
}

double ParseFilterTime(const std::string& raw, const std::string& option) {
  const std::string text = Trimmed(raw);
  struct Unit {
    const char* suffix;
    double seconds;
  };
  // Longer suffixes first: "ms" and "us" also end in "s".
  static const Unit kUnits[] = {
      {"ms", 1e-3}, {"us", 1e-6}, {"\xC2\xB5s", 1e-6}, {"ns", 1e-9}, {"s", 1.0}};
  std::string number = text;
  double factor = 1.0;
  for (const Unit& unit : kUnits) {
    const std::size_t length = std::strlen(unit.suffix);
    // The text must be longer than the suffix, so a lone "s" is not stripped to nothing but is
    // refused as a number.
    if (number.size() > length &&
        number.compare(number.size() - length, length, unit.suffix) == 0) {
      number.resize(number.size() - length);
      factor = unit.seconds;
      break;
    }
  }
  number = Trimmed(number);
  const std::string expected = " is not a time (seconds, or with a unit: 1.5, 1.5s, 250ms, 40us)";
  // strtod would also read "inf", "nan" and hexadecimal; this character set keeps them out. A
  // minus is allowed, since times before the trigger are negative.
  if (number.empty() || number.find_first_not_of("0123456789.eE+-") != std::string::npos) {
    throw FilterError(option + ": " + Quoted(text) + expected);
  }
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(number.c_str(), &end);
  // The end pointer catches leftovers such as the ".2" of "1.5.2"; errno, cleared above because
  // strtod sets it only on failure, catches values out of range.
  if (end != number.c_str() + number.size() || errno != 0 || !std::isfinite(value)) {
    throw FilterError(option + ": " + Quoted(text) + expected);
  }
  return value * factor;
}

double ParseDuration(const std::string& text, const std::string& option) {
  const double seconds = ParseFilterTime(text, option);
  if (!(seconds > 0)) {
    throw FilterError(option + ": " + Quoted(Trimmed(text)) + " is not a duration above zero");
  }
  return seconds;
}

void FrameFilter::AddId(const std::string& text) {
  ids.push_back(ParseIdTerm(text, "--id"));
}

void FrameFilter::AddNotId(const std::string& text) {
  notIds.push_back(ParseIdTerm(text, "--not-id"));
}

void FrameFilter::SetFrom(const std::string& text) {
  from = ParseFilterTime(text, "--from");
}

void FrameFilter::SetTo(const std::string& text) {
  to = ParseFilterTime(text, "--to");
}

void FrameFilter::CheckWindow() const {
  // Equal limits pass: KeepsTime includes both ends, so such a window still keeps that one
  // instant.
  if (from && to && *to < *from) {
    throw FilterError("--to lies before --from: the window holds no time");
  }
}

// A --not-id term wins over an --id term: with --id 0x100-0x1FF and --not-id 0x123, 0x122 is kept
// and 0x123 is not.
bool FrameFilter::KeepsIdentifier(U32 identifier) const {
  bool kept = ids.empty();
  for (const IdTerm& term : ids) {
    if (term.Matches(identifier)) {
      kept = true;
      break;
    }
  }
  if (!kept) {
    return false;
  }
  for (const IdTerm& term : notIds) {
    if (term.Matches(identifier)) {
      return false;
    }
  }
  return true;
}

bool FrameFilter::KeepsTime(double seconds) const {
  return (!from || seconds >= *from) && (!to || seconds <= *to);
}

// Both samples become doubles before the subtraction, so a sample before the trigger gives a
// negative time instead of wrapping: sample 500, trigger 1000 at rate 1000 gives -0.5. Without a
// sample rate every time is 0.
double FrameSelection::Seconds(U64 sample) const {
  return sampleRate == 0
             ? 0
             : (static_cast<double>(sample) - static_cast<double>(triggerSample)) / sampleRate;
}

} // namespace canfdhost
