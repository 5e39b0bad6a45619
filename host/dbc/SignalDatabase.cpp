#include "SignalDatabase.h"

#include <cstdio>

#include "DbcReader.h"

namespace canfdhost::dbc {

namespace {

std::string IdentifierText(const Message& message) {
  char text[16];
  std::snprintf(text, sizeof text, message.extended ? "0x%08X" : "0x%03X", message.id);
  return text;
}

} // namespace

SignalDatabase::SignalDatabase(const std::vector<std::string>& files, std::uint32_t id_mask)
    : mask(id_mask) {
  for (const std::string& file : files) {
    databases.push_back(ReadDbcFile(file));
  }
  Build();
}

SignalDatabase::SignalDatabase(std::vector<Database> read, std::uint32_t id_mask)
    : databases(std::move(read)), mask(id_mask) {
  Build();
}

void SignalDatabase::Build() {
  for (const Database& database : databases) {
    warnings.insert(warnings.end(), database.warnings.begin(), database.warnings.end());
    for (const Message& message : database.messages) {
      if (!message.onBus) {
        continue;
      }
      const auto [at, added] = index.emplace(Key(message.id, message.extended), &message);
      if (!added && at->second != &message) {
        // The file's own second definitions were reported when it was read.
        const bool same_file = at->second >= database.messages.data() &&
                               at->second < database.messages.data() + database.messages.size();
        if (!same_file || mask != kAllBits) {
          warnings.push_back(database.file + ":" + std::to_string(message.line) + ": message " +
                             message.name + " (" + IdentifierText(message) +
                             ") is matched by the identifier of " + at->second->name +
                             ", which is used");
        }
      }
    }
  }
}

} // namespace canfdhost::dbc
