// The CAN databases given for one decode, as one look-up from a frame's identifier to
// its message. The first file that defines an identifier wins. With a mask, 29-bit
// identifiers match by the masked bits only (J1939: the PGN bits, 0x3FFFF00), so that
// one message stands for every source address.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Dbc.h"

namespace canfdhost::dbc {

class SignalDatabase {
public:
  static constexpr std::uint32_t kAllBits = 0x1FFFFFFF;

  // Reads the files in order (throws DbcError); their warnings and those of identifiers
  // defined twice are in Warnings().
  SignalDatabase(const std::vector<std::string>& files, std::uint32_t mask = kAllBits);
  // The same for databases already read.
  SignalDatabase(std::vector<Database> databases, std::uint32_t mask = kAllBits);
  // The look-up points into the databases held.
  SignalDatabase(const SignalDatabase&) = delete;
  SignalDatabase& operator=(const SignalDatabase&) = delete;

  const Message* Find(std::uint32_t id, bool extended) const {
    const auto found = index.find(Key(id, extended));
    return found == index.end() ? nullptr : found->second;
  }
  const std::vector<std::string>& Warnings() const { return warnings; }
  const std::vector<Database>& Databases() const { return databases; }

private:
  void Build();
  std::uint64_t Key(std::uint32_t id, bool extended) const {
    return extended ? (std::uint64_t{1} << 32) | (id & mask) : id;
  }

  std::vector<Database> databases;
  std::uint32_t mask;
  std::unordered_map<std::uint64_t, const Message*> index;
  std::vector<std::string> warnings;
};

} // namespace canfdhost::dbc
