// Small text helpers that the readers of several formats share.
#pragma once

#include <string_view>

namespace canfdhost {

// The text without the blanks (spaces, tabs, carriage returns) at either end.
std::string_view Trim(std::string_view text);

} // namespace canfdhost
