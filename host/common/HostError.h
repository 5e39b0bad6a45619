// Errors the host reports to the user as one line on standard error.
#pragma once

#include <stdexcept>
#include <string>

namespace canfdhost {

// Bad input: a capture that cannot be read, or options that cannot be honoured. The
// message is complete and names the file (and the line) where that applies.
class InputError : public std::runtime_error {
public:
  explicit InputError(const std::string& message) : std::runtime_error(message) {}
};

// "FILE: message" or "FILE:LINE: message", the form every reader error takes.
std::string Located(const std::string& file, const std::string& message);
std::string Located(const std::string& file, unsigned long long line, const std::string& message);

} // namespace canfdhost
