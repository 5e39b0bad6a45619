// The signals of a frame: raw values read from its data bytes by the database's bit
// rules, scaled to physical values, with the value table's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Dbc.h"

namespace canfdhost::dbc {

struct SignalValue {
  const Signal* signal = nullptr;
  bool inFrame = false;              // false: the frame's data ends before the signal's last bit
  std::uint64_t bits = 0;            // the raw bits as read, the most significant first
  double raw = 0;                    // the raw value: sign-extended, or the float the bits hold
  double value = 0;                  // raw * factor + offset
  const std::string* text = nullptr; // the value table's entry for the raw value

  // The raw value exactly: "-5", "18446744073709551615", "0.25".
  std::string RawText() const;
  // The physical value: exact for integer signals without scaling, else to 15
  // significant digits ("87.5", "-0.3"); "nan", "inf" and "-inf" for such floats.
  std::string ValueText() const;
  // The same texts appended, without a string of their own.
  void AppendRaw(std::string& out) const;
  void AppendValue(std::string& out) const;
  // The raw value as a signed or unsigned integer (integer signals only).
  std::int64_t SignedRaw() const { return static_cast<std::int64_t>(bits); }
};

class SignalDecoder {
public:
  // Replaces `out` with the signals of `message` that `data` (`length` bytes) carries:
  // every signal that is not multiplexed, and those selected by their multiplexer's
  // value. A signal beyond the data is listed with inFrame false; the signals it would
  // select are left out.
  void Decode(const Message& message, const std::uint8_t* data, std::size_t length,
              std::vector<SignalValue>& out);

private:
  std::vector<std::uint8_t> state_; // per signal while decoding: 0 unseen, 1 shown, 2 not
};

// The raw bits of a signal from data that holds at least signal.bytesNeeded bytes.
std::uint64_t ReadBits(const Signal& signal, const std::uint8_t* data);

// A number as the outputs write it: 15 significant digits ("%.15g"), "0" for -0.
std::string FormatNumber(double value);
void AppendNumber(std::string& text, double value);

} // namespace canfdhost::dbc
