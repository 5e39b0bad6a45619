/*
 * Checks a settings string field by field before the host relies on it. The string is split into
 * items, and each checked item is read through the host library's own archive, so that it is
 * judged by the same parsing rules. Anything missing, surplus or out of range ends in a UsageError
 * naming the field; otherwise the channel index comes back.
 */
#include "SettingsString.h"

#include <vector>

#include "HostError.h"
#include "SimpleArchive.h"

namespace canfdhost {

namespace {

// The string's items as the host library's archive splits them: separated by blanks,
// a quoted text running to its closing quote (past escaped quotes) and on to a blank.
std::vector<std::string> Items(const std::string& text) {
  std::vector<std::string> items;
  std::size_t at = 0;
  while (true) {
    while (at < text.size() && text[at] == ' ') {
      ++at;
    }
    if (at >= text.size()) {
      return items;
    }
    std::size_t end = at;
    if (text[end] == '"') {
      ++end;
      while (end < text.size() && text[end] != '"') {
        // A backslash takes the next character with it, so \" does not close the text. This can
        // step one past the end, which the next statement brings back.
        end += text[end] == '\\' ? 2u : 1u;
      }
      end = end < text.size() ? end + 1 : text.size();
    }
    // Characters directly after a closing quote still belong to the item.
    while (end < text.size() && text[end] != ' ') {
      ++end;
    }
    items.push_back(text.substr(at, end - at));
    at = end;
  }
}

// Reads one item with the archive, as the plug-in reads it.
template <typename T> bool ReadItem(const std::string& item, T& value) {
  // A fresh archive for each item keeps a failed read from affecting the next.
  SimpleArchive archive;
  archive.SetString(item.c_str());
  return archive >> value;
}

[[noreturn]] void Refuse(const std::string& message) {
  throw UsageError("--settings: " + message);
}

U32 CheckRate(const std::string& item, const char* field, const FieldRange& range) {
  U32 rate = 0;
  if (!ReadItem(item, rate) || rate < range.min || rate > range.max) {
    Refuse(std::string(field) + " '" + item + "' is not a whole number from " +
           std::to_string(range.min) + " to " + std::to_string(range.max) + " (" + range.title +
           ")");
  }
  return rate;
}

} // namespace

U32 CheckSettingsFields(const std::string& text, const FieldRange& header_rate,
                        const FieldRange& data_rate) {
  const std::vector<std::string> items = Items(text);
  if (items.empty()) {
    Refuse("the string is empty");
  }
  const char* const fields[] = {"channel", "header rate", "data rate", "inversion"};
  for (std::size_t field = 0; field < 4; ++field) {
    // Item 0 stands before the channel, so field 2, the data rate, is item 3 and needs at least
    // four items. back() is valid because an empty list was refused above.
    if (items.size() <= field + 1) {
      Refuse(std::string("the ") + fields[field] + " is missing after '" + items.back() + "'");
    }
  }
  if (items.size() > 5) {
    Refuse("'" + items[5] + "' follows the last field (the inversion)");
  }
  Channel channel;
  // For "1:3:1" the index returned at the end is 3. Another device or data type is refused, as
  // HostChannel makes no such channel.
  if (!ReadItem(items[1], channel) || channel.deviceId != 1 || channel.dataType != DigitalChannel) {
    Refuse("channel '" + items[1] + "' is not a signal of the capture (1:N:1, N from 0)");
  }
  CheckRate(items[2], fields[1], header_rate);
  CheckRate(items[3], fields[2], data_rate);
  bool inverted = false;
  if (!ReadItem(items[4], inverted)) {
    Refuse("inversion '" + items[4] + "' is not 0 or 1");
  }
  return channel.channelIndex;
}

} // namespace canfdhost
