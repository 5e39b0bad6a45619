// Reads a CAN database (DBC file).
#pragma once

#include <string>
#include <string_view>

#include "Dbc.h"

namespace canfdhost::dbc {

// Reads the file; throws DbcError ("FILE:LINE: what was expected") when it cannot.
// Sections the host has no use for (attributes, environment variables, signal types
// and groups) are skipped; a section it does not know is skipped with one warning.
Database ReadDbcFile(const std::string& path);

// The same for text already in memory; `file` names it in messages.
Database ParseDbc(std::string_view text, const std::string& file);

} // namespace canfdhost::dbc
