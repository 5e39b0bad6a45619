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

// What cannot be written: an output file, the standard output, the page, the pcap or
// export file. Reported as bad input is (exit status 1); its message names the file.
class OutputError : public std::runtime_error {
public:
  explicit OutputError(const std::string& message) : std::runtime_error(message) {}
};

// A command line that names impossible values; exit status 2.
class UsageError : public std::runtime_error {
public:
  explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

// "FILE: message" or "FILE:LINE: message", the form every reader error takes.
std::string Located(const std::string& file, const std::string& message);
std::string Located(const std::string& file, unsigned long long line, const std::string& message);

} // namespace canfdhost
