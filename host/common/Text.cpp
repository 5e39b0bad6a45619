/*
 * Trims a view without copying: the result points into the caller's characters, which must outlive
 * it.
 */
#include "Text.h"

namespace canfdhost {

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

} // namespace canfdhost
