// A CAN database (DBC file) as the host reads it: messages by identifier, their signals
// with position, byte order, scaling and value tables, and how the signals are
// multiplexed.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "HostError.h"

namespace canfdhost::dbc {

// A file that cannot be read, or a line that is not what the DBC syntax wants there;
// the message has the form "FILE:LINE: what was expected".
class DbcError : public InputError {
public:
  explicit DbcError(const std::string& message) : InputError(message) {}
};

enum class ByteOrder { Intel, Motorola }; // @1 little-endian, @0 big-endian
enum class ValueKind { Integer, Float32, Float64 };

struct ValueRange {
  std::uint64_t low;
  std::uint64_t high;
};

struct Signal {
  std::string name;
  unsigned startBit = 0; // as written: the least significant bit (Intel) or the most (Motorola)
  unsigned length = 1;   // bits, 1 to 64
  ByteOrder order = ByteOrder::Intel;
  bool isSigned = false;
  ValueKind kind = ValueKind::Integer;
  double factor = 1;
  double offset = 0;
  double minimum = 0;
  double maximum = 0;
  std::string unit;
  std::vector<std::string> receivers;
  std::string comment;
  // The value table: raw value to text, sorted by raw value.
  std::vector<std::pair<std::int64_t, std::string>> values;

  // Multiplexing: `M` marks a multiplexer; `mN` a signal present only when its
  // multiplexer reads N (`mNM` both). With extended multiplexing (SG_MUL_VAL_) the
  // multiplexer is named and may select a set of value ranges.
  bool isMultiplexer = false;
  bool isMultiplexed = false;
  std::uint64_t multiplexValue = 0;
  std::string multiplexerName;       // from SG_MUL_VAL_, else empty
  std::vector<ValueRange> selectors; // from SG_MUL_VAL_, else {multiplexValue}
  int multiplexer = -1;              // index of the selecting signal in the message, -1 none

  // Where the signal lies in the frame's bytes, worked out once when the file is read.
  unsigned firstByte = 0;   // first byte holding one of its bits
  unsigned byteCount = 1;   // bytes from firstByte to the last one holding a bit (at most 9)
  unsigned shift = 0;       // right shift of those bytes read as one number (see SignalDecoder)
  unsigned bytesNeeded = 1; // a frame shorter than this does not carry the signal

  // The value table's text for a raw value, or nullptr.
  const std::string* TextFor(std::int64_t raw) const;
};

struct Message {
  std::uint32_t id = 0; // without the extended-frame flag
  bool extended = false;
  bool onBus = true; // false for identifiers no frame can carry (above 29 bits)
  std::string name;
  unsigned length = 0; // bytes
  std::string transmitter;
  std::string comment;
  std::vector<Signal> signals;
  unsigned line = 0; // where its BO_ stands

  // The signal's index by name, or -1.
  int SignalIndex(const std::string& signalName) const;
};

struct Database {
  std::string file;
  std::string version;
  std::vector<std::string> nodes;
  std::vector<Message> messages;
  std::vector<std::string> warnings; // "FILE:LINE: ..." lines for standard error

  // The message of an identifier, or nullptr.
  const Message* Find(std::uint32_t id, bool extended) const;
  static std::uint64_t Key(std::uint32_t id, bool extended) {
    return (static_cast<std::uint64_t>(extended) << 32) | id;
  }

  std::unordered_map<std::uint64_t, std::size_t> byKey; // Key() to index in messages
};

} // namespace canfdhost::dbc
