/*
 * Turns one frame's data bytes into signal text, appended to the caller's string. A caller gets
 * the message from MessageOf and, unless it is null, passes it with the bytes to the append method
 * for table, JSON or candump. Each decodes into the shared values vector and formats from there,
 * so one object must not serve two threads at once. Table and JSON give the failed check instead
 * of signals; candump takes no verdict and relies on its caller for that.
 */
#include "SignalOutput.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace canfdhost {

namespace {

// A JSON string; texts of a database may hold anything, but names and units rarely
// need escaping.
void AppendJsonString(std::string& text, const std::string& value) {
  bool plain = true;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    plain = plain && byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\';
  }
  if (plain) {
    text += '"';
    text += value;
    text += '"';
  } else {
    // With the replace handler, invalid UTF-8 becomes the replacement character; the default
    // handler would throw and cut the output short.
    text += nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

// A JSON number, or null for a float signal's NaN or infinity.
void AppendJsonNumber(std::string& text, const dbc::SignalValue& value, bool raw) {
  const double number = raw ? value.raw : value.value;
  // JSON has no NaN or infinity. The double serves this test only; the digits come from the
  // value's own append methods.
  if (value.signal->kind != dbc::ValueKind::Integer && !std::isfinite(number)) {
    text += "null";
    return;
  }
  if (raw) {
    value.AppendRaw(text);
  } else {
    value.AppendValue(text);
  }
}

} // namespace

const dbc::Message* FrameSignals::MessageOf(const FrameVerdict& verdict) const {
  if (options.database == nullptr || verdict.remote) {
    return nullptr;
  }
  return options.database->Find(verdict.identifier, verdict.extended);
}

void FrameSignals::Decode(const dbc::Message& message, const U8* data, std::size_t length) {
  decoder.Decode(message, data, length, values);
}

void FrameSignals::AppendValue(std::string& text, const dbc::SignalValue& value) const {
  if (!value.inFrame) {
    text += "not in frame";
    return;
  }
  // The unit goes inside the parentheses too: text SNA, number 255 and unit km/h give "SNA (255
  // km/h)".
  const bool named = options.valueTables && value.text != nullptr;
  if (named) {
    text += *value.text;
    text += " (";
  }
  value.AppendValue(text);
  if (!value.signal->unit.empty()) {
    text += ' ';
    text += value.signal->unit;
  }
  if (named) {
    text += ')';
  }
}

void FrameSignals::AppendTable(std::string& text, const dbc::Message& message,
                               const FrameVerdict& verdict, const U8* data, std::size_t length) {
  if (!verdict.Ok()) {
    text += "  " + message.name + ": no signals (" + CheckText(verdict) + ")";
    return;
  }
  Decode(message, data, length);
  bool first = true;
  for (const dbc::SignalValue& value : values) {
    text += first ? "  " : "\n  ";
    first = false;
    text += message.name;
    text += '.';
    text += value.signal->name;
    text += " = ";
    AppendValue(text, value);
  }
}

void FrameSignals::AppendJson(std::string& text, const dbc::Message& message,
                              const FrameVerdict& verdict, const U8* data, std::size_t length) {
  // Starts with a comma, so the caller's object must be open and already hold a field; closing it
  // is left to the caller.
  text += ",\"message\":";
  AppendJsonString(text, message.name);
  if (!verdict.Ok()) {
    text += ",\"signals\":null,\"noSignals\":";
    AppendJsonString(text, CheckText(verdict));
    return;
  }
  Decode(message, data, length);
  text += ",\"signals\":{";
  bool first = true;
  for (const dbc::SignalValue& value : values) {
    text += first ? "" : ",";
    first = false;
    AppendJsonString(text, value.signal->name);
    // Tested before raw and value are read, so a signal beyond a short frame's data keeps its name
    // in the object.
    if (!value.inFrame) {
      text += ":null";
      continue;
    }
    text += ":{\"raw\":";
    AppendJsonNumber(text, value, true);
    text += ",\"value\":";
    AppendJsonNumber(text, value, false);
    text += ",\"unit\":";
    AppendJsonString(text, value.signal->unit);
    if (options.valueTables && value.text != nullptr) {
      text += ",\"text\":";
      AppendJsonString(text, *value.text);
    }
    text += '}';
  }
  text += '}';
}

void FrameSignals::AppendCandump(std::string& text, const dbc::Message& message, const U8* data,
                                 std::size_t length) {
  Decode(message, data, length);
  text += " :: ";
  text += message.name;
  text += '(';
  bool first = true;
  for (const dbc::SignalValue& value : values) {
    text += first ? "" : ", ";
    first = false;
    text += value.signal->name;
    text += '=';
    AppendValue(text, value);
  }
  text += ')';
}

U64 CountUnknownIdentifiers(const dbc::SignalDatabase& database,
                            const std::vector<FrameVerdict>& verdicts) {
  U64 unknown = 0;
  for (const FrameVerdict& verdict : verdicts) {
    // Counts frames, not distinct identifiers: one unknown identifier seen three times adds 3.
    // Remote frames are looked up here as well, unlike in MessageOf.
    unknown += database.Find(verdict.identifier, verdict.extended) == nullptr ? 1u : 0u;
  }
  return unknown;
}

} // namespace canfdhost
