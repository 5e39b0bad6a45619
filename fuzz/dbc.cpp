// Fuzz target: the DBC reader and the signal decoding. The input is the file's text;
// every message read is then decoded from the input's own bytes at every length up to
// its own, so signals meet frames that end anywhere.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "DbcReader.h"
#include "SignalDecoder.h"

namespace {

// Stays active where NDEBUG would remove an assert.
void Require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace canfdhost::dbc;
  Database database;
  try {
    database = ParseDbc(std::string_view(reinterpret_cast<const char*>(data), size), "f.dbc");
  } catch (const DbcError& error) {
    // A refusal must name the file passed in; an exception of another type escapes and ends the
    // run.
    Require(std::string_view(error.what()).rfind("f.dbc:", 0) == 0);
    return 0;
  }
  // All 64 bytes exist whatever the input's size, so every length tried below is readable.
  std::vector<std::uint8_t> frame(data, data + std::min<std::size_t>(size, 64));
  frame.resize(64, 0xA5);
  SignalDecoder decoder;
  std::vector<SignalValue> values;
  for (const Message& message : database.messages) {
    for (const Signal& signal : message.signals) {
      Require(signal.length >= 1 && signal.length <= 64);
      // Nine bytes occur when 64 bits start inside a byte: 4 bits, seven whole bytes, 4 bits.
      Require(signal.byteCount >= 1 && signal.byteCount <= 9);
      Require(signal.firstByte + signal.byteCount == signal.bytesNeeded);
      Require(!signal.isMultiplexed ||
              (signal.multiplexer >= 0 &&
               static_cast<std::size_t>(signal.multiplexer) < message.signals.size() &&
               message.signals[static_cast<std::size_t>(signal.multiplexer)].isMultiplexer &&
               !signal.selectors.empty()));
      Require(signal.kind == ValueKind::Integer ||
              signal.length == (signal.kind == ValueKind::Float32 ? 32u : 64u));
    }
    // The step grows with the length: 0 to 8 one by one, then 10, 12, 14, 16, 19 and on to 49, 56
    // and exactly 64.
    for (std::size_t length = 0; length <= 64; length += 1 + length / 8) {
      decoder.Decode(message, frame.data(), length, values);
      // The vector is reused, so results piling up from earlier calls would break this bound.
      Require(values.size() <= message.signals.size());
      for (const SignalValue& value : values) {
        Require(value.inFrame == (value.signal->bytesNeeded <= length));
        // Length 64 is exempt because shifting a 64-bit value by 64 is undefined; an unsigned
        // 12-bit signal must stay below 4096.
        Require(!value.inFrame || value.signal->length == 64 || value.signal->isSigned ||
                value.bits >> value.signal->length == 0);
        if (value.inFrame) {
          Require(!value.RawText().empty() && !value.ValueText().empty());
        }
      }
    }
  }
  return 0;
}
