// What a DBC file was read as, for `canfd dbc`: its messages and their signals with
// position, byte order, scaling, unit and multiplexing.
#pragma once

#include <ostream>

#include "Dbc.h"

namespace canfdhost::dbc {

void ListDatabase(std::ostream& out, const Database& database);

} // namespace canfdhost::dbc
