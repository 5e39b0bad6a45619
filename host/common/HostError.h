// Errors the host reports to the user as one line on standard error.
#pragma once

#include <stdexcept>
#include <string>

namespace canfdhost {

// The text with its control bytes (NUL, ESC, line ends...) written as \xNN, so that
// bytes of a file or an option echoed in a message neither cut it short nor reach the
// terminal as commands. Every error below keeps its message so.
std::string Printable(const std::string& text);

// Bad input: a capture that cannot be read, or options that cannot be honoured. The
// message is complete and names the file (and the line) where that applies.
class InputError : public std::runtime_error {
public:
  explicit InputError(const std::string& message) : std::runtime_error(Printable(message)) {}
};

// What cannot be written: an output file, the standard output, the page, the pcap or
// export file. Reported as bad input is (exit status 1); its message names the file.
class OutputError : public std::runtime_error {
public:
  explicit OutputError(const std::string& message) : std::runtime_error(Printable(message)) {}
};

// A command line that names impossible values; exit status 2.
class UsageError : public std::runtime_error {
public:
  explicit UsageError(const std::string& message) : std::runtime_error(Printable(message)) {}
};

// "FILE: message" or "FILE:LINE: message", the form every reader error takes.
std::string Located(const std::string& file, const std::string& message);
std::string Located(const std::string& file, unsigned long long line, const std::string& message);

} // namespace canfdhost
