#include "HostError.h"

namespace canfdhost {

std::string Located(const std::string& file, const std::string& message) {
  return file + ": " + message;
}

std::string Located(const std::string& file, unsigned long long line, const std::string& message) {
  return file + ":" + std::to_string(line) + ": " + message;
}

} // namespace canfdhost
