/*
 * Builds one identifier look-up over several parsed CAN databases. Both constructors first fill
 * the list of databases and only then call Build, because the index holds pointers to messages
 * inside that list and growing it afterwards could leave them dangling. Build also gathers the
 * warnings, in file order.
 */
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
  std::unordered_map<const Message*, const Database*> file_of; // of the messages indexed
  for (const Database& database : databases) {
    warnings.insert(warnings.end(), database.warnings.begin(), database.warnings.end());
    for (const Message& message : database.messages) {
      if (!message.onBus) {
        continue;
      }
      // emplace keeps an entry that is already there, so the earlier message wins and `at` points
      // to it.
      const auto [at, added] = index.emplace(Key(message.id, message.extended), &message);
      if (added) {
        file_of[&message] = &database;
        continue;
      }
      // A file's own second definitions were reported when it was read.
      const Database& first = *file_of[at->second];
      // A narrowed mask can make different identifiers of one file collide: with 0x3FFFF00,
      // 0x18FEF100 and 0x18FEF121 both become 0xFEF100. Such pairs are reported even within a
      // file.
      if (&first != &database || mask != kAllBits) {
        warnings.push_back(
            database.file + ":" + std::to_string(message.line) + ": message " + message.name +
            " (" + IdentifierText(message) + ") " +
            (mask != kAllBits ? "matches the masked identifier of " : "has the identifier of ") +
            at->second->name + " (" + first.file + ":" + std::to_string(at->second->line) +
            "), which is used");
      }
    }
  }
}

} // namespace canfdhost::dbc
