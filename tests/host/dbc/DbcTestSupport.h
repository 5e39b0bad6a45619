// Helpers of the CAN database tests: frame bytes written from the DBC bit rules, the
// real databases, and canmatrix (python3-canmatrix) as the independent reader.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace dbctest {

// Writes `raw` into the frame bytes as a DBC signal: an Intel signal from its least
// significant bit at `start` upwards; a Motorola one from its most significant bit at
// `start`, each next bit one lower in the byte, or the top bit of the next byte after
// bit 0 (start bit numbering: bit b of byte n is 8n + b).
inline void PutSignal(std::vector<std::uint8_t>& data, unsigned start, unsigned length,
                      bool motorola, std::uint64_t raw) {
  unsigned bit = start;
  for (unsigned k = 0; k < length; ++k) {
    const unsigned valueBit = motorola ? length - 1 - k : k;
    const std::uint8_t mask = static_cast<std::uint8_t>(1u << (bit % 8));
    if (((raw >> valueBit) & 1) != 0) {
      data.at(bit / 8) |= mask;
    } else {
      data.at(bit / 8) &= static_cast<std::uint8_t>(~mask);
    }
    bit = !motorola ? bit + 1 : (bit % 8 == 0 ? bit + 15 : bit - 1);
  }
}

inline std::filesystem::path SharedDbc(const std::string& name) {
  const char* shared = std::getenv("CANFD_SHARED_DIR");
  return (shared != nullptr ? std::filesystem::path(shared)
                            : std::filesystem::path(CANFD_SOURCE_DIR) / ".." / "shared") /
         "dbc" / name;
}

struct Scratch {
  Scratch() {
    char pattern[] = "/tmp/canfd-dbc-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    root = made != nullptr ? made : "/tmp";
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string Path(const std::string& name) const { return root + "/" + name; }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
    return Path(name);
  }
  std::string root;
};

struct Run {
  int status = -1;
  std::string out;
};

inline Run Shell(const std::string& command) {
  Run run;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return run;
  }
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    run.out.append(buffer, got);
  }
  const int raw = ::pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

// The Python with canmatrix, or "" when there is none.
inline std::string PythonWithCanmatrix() {
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    if (Shell(std::string(python) + " -c 'import canmatrix.formats' >/dev/null 2>&1").status == 0) {
      return python;
    }
  }
  return "";
}

inline std::string ReferenceScript() {
  return std::string(CANFD_SOURCE_DIR) + "/tests/host/tools/canmatrix_reference.py";
}

// canmatrix's frames of a database (see the script), one JSON object each.
inline std::vector<nlohmann::json> CanmatrixRun(const std::string& python,
                                                const std::string& arguments) {
  const Run run = Shell(python + " '" + ReferenceScript() + "' " + arguments + " 2>&1");
  std::vector<nlohmann::json> frames;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (run.status != 0 || parsed.is_discarded()) {
      frames.clear();
      frames.push_back({{"error", run.out}});
      return frames;
    }
    frames.push_back(parsed);
  }
  return frames;
}

inline std::string Hex(const std::vector<std::uint8_t>& data) {
  std::string text;
  char digits[3];
  for (std::uint8_t byte : data) {
    std::snprintf(digits, sizeof digits, "%02X", byte);
    text += digits;
  }
  return text;
}

inline std::vector<std::uint8_t> Bytes(const std::string& hex) {
  std::vector<std::uint8_t> data;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    data.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return data;
}

} // namespace dbctest
