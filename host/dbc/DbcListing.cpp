/*
 * Prints a parsed database as plain text: a line with the file name and the totals, then a line
 * for each message with its signals indented beneath. ListDatabase walks the messages in stored
 * order and has SignalLine build each signal's text, which takes the multiplexer values from
 * Selectors. It only reads, and relies on each multiplexed signal's multiplexer index and on
 * bytesNeeded being filled in already.
 */
#include "DbcListing.h"

#include <cstdio>
#include <string>

#include "SignalDecoder.h"

namespace canfdhost::dbc {

namespace {

// Pads to the width of the identifier's kind: 0x1A prints as 0x01A in 11-bit form and as
// 0x0000001A in 29-bit form.
std::string Hex(std::uint32_t id, bool extended) {
  char text[16];
  std::snprintf(text, sizeof text, extended ? "0x%08X" : "0x%03X", id);
  return text;
}

// A range whose ends are equal prints as one number, so 0 to 3 and 7 to 7 give "0-3, 7".
std::string Selectors(const Signal& signal) {
  std::string text;
  for (const ValueRange& range : signal.selectors) {
    text += text.empty() ? "" : ", ";
    text += std::to_string(range.low);
    if (range.high != range.low) {
      text += "-" + std::to_string(range.high);
    }
  }
  return text;
}

// "start 40, 8 bits, Intel, unsigned, factor 0.01, offset -1.28, [-1.28, 1.27] "m"", then
// the float type, the multiplexing and the number of value-table entries where they apply.
std::string SignalLine(const Message& message, const Signal& signal) {
  std::string line = "  " + signal.name + ": start " + std::to_string(signal.startBit) + ", " +
                     std::to_string(signal.length) + (signal.length == 1 ? " bit, " : " bits, ") +
                     (signal.order == ByteOrder::Intel ? "Intel" : "Motorola") + ", ";
  switch (signal.kind) {
  case ValueKind::Float32:
    line += "float32";
    break;
  case ValueKind::Float64:
    line += "float64";
    break;
  case ValueKind::Integer:
    line += signal.isSigned ? "signed" : "unsigned";
    break;
  }
  line += ", factor " + FormatNumber(signal.factor) + ", offset " + FormatNumber(signal.offset) +
          ", [" + FormatNumber(signal.minimum) + ", " + FormatNumber(signal.maximum) + "]";
  if (!signal.unit.empty()) {
    line += " \"" + signal.unit + "\"";
  }
  if (signal.isMultiplexer) {
    line += ", multiplexer";
  }
  // The multiplexer index must be valid in this message's signals. One single value reads "when
  // Mode = 3", while a range or several values read "when Mode in 0-3, 7".
  if (signal.isMultiplexed) {
    line += ", when " + message.signals[static_cast<std::size_t>(signal.multiplexer)].name +
            (signal.selectors.size() == 1 && signal.selectors[0].low == signal.selectors[0].high
                 ? " = "
                 : " in ") +
            Selectors(signal);
  }
  if (!signal.values.empty()) {
    line += ", " + std::to_string(signal.values.size()) +
            (signal.values.size() == 1 ? " named value" : " named values");
  }
  // bytesNeeded counts from byte 0 of the data, so a signal ending in byte 7 needs 8 and is marked
  // in a message of 7 bytes.
  if (signal.bytesNeeded > message.length) {
    line += ", beyond the message's " + std::to_string(message.length) + " bytes";
  }
  return line;
}

} // namespace

void ListDatabase(std::ostream& out, const Database& database) {
  std::size_t signals = 0;
  for (const Message& message : database.messages) {
    signals += message.signals.size();
  }
  out << database.file << ": " << database.messages.size()
      << (database.messages.size() == 1 ? " message, " : " messages, ") << signals
      << (signals == 1 ? " signal\n" : " signals\n");
  for (const Message& message : database.messages) {
    out << Hex(message.id, message.extended) << (message.extended ? " (29-bit) " : " ")
        << message.name << ": " << message.length << (message.length == 1 ? " byte" : " bytes");
    if (!message.transmitter.empty()) {
      out << ", sent by " << message.transmitter;
    }
    if (!message.onBus) {
      out << ", an identifier no frame carries";
    }
    out << '\n';
    for (const Signal& signal : message.signals) {
      out << SignalLine(message, signal) << '\n';
    }
  }
}

} // namespace canfdhost::dbc
