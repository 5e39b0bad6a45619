/*
 * Builds the inputs of the host tests and runs the command line on them. ReferenceLine encodes
 * known frames into a capture, and VcdText, CsvText and WriteSr render such a capture as file
 * content, the last through WriteZip. Canfd runs the command line inside the test process, while
 * CanfdProcess goes through Shell to start the built program. Both return status, output and error
 * text in the same form, which Lines and ParseJsonLines can split up for checking.
 */
#include "HostFixtures.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include "AnalyzerHelpers.h"
#include "Cli.h"

namespace hostfixtures {

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable string, and
  // afterwards it holds the real path.
  std::string pattern =
      (std::filesystem::temp_directory_path() / "canfd_host_test_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  root = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened yields an empty string, not an error. Binary mode keeps the bytes
  // as they are.
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  // The temporary stream is destroyed at the end of this statement, so the content is flushed and
  // the file closed before the caller reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

ReferenceTraffic ReferenceLine(bool inverted) {
  // At 100 MHz a nominal bit lasts 100 samples and a bit of the 4 Mbit/s data phase 25.
  cantest::BusTiming timing{kReferenceRate, 1e6, 4e6};
  timing.inverted = inverted;
  cantest::BusWriter bus(timing);
  ReferenceTraffic traffic;
  cantest::FrameSpec classic;
  classic.id = 0x123;
  classic.data = {0x11, 0x22, 0x33};
  cantest::FrameSpec fd;
  fd.fd = true;
  fd.extended = true;
  fd.id = 0x1ABCDE5;
  for (U8 i = 0; i < 16; ++i) {
    // Runs from 0xF0 down to 0x87 in steps of 7 without wrapping, so the 16 bytes all differ and a
    // swapped or lost byte shows.
    fd.data.push_back(static_cast<U8>(0xF0 - 7 * i));
  }
  traffic.frames = {classic, fd};
  bus.Idle(12);
  for (const cantest::FrameSpec& frame : traffic.frames) {
    bus.WriteFrame(frame);
    bus.Idle(3);
  }
  traffic.line = bus.Finish(10);
  return traffic;
}

std::vector<U64> EdgesOf(const ChannelCapture& line) {
  return std::vector<U64>(line.Edges(), line.Edges() + line.EdgeCount());
}

namespace {

// The level of each sample, walking the transitions alongside.
template <typename Visit> void ForEachSample(const ChannelCapture& line, Visit visit) {
  BitState level = line.initialState;
  std::size_t next = 0;
  // The last sample is included, so there are lastSample + 1 visits. A transition at sample s
  // means that s already has the new level. Transitions must be strictly ascending: a repeated one
  // would never match again and would block those after it.
  for (U64 sample = 0; sample <= line.lastSample; ++sample) {
    if (next < line.transitions.size() && line.transitions[next] == sample) {
      level = InvertBitState(level);
      ++next;
    }
    visit(sample, level);
  }
}

char Digit(BitState level) {
  return level == HighLevel ? '1' : '0';
}

// Seconds of a sample at kReferenceRate, exactly: sample x 10 ns.
std::string Seconds(U64 sample) {
  // Works on the decimal digits to avoid floating-point rounding. Padding to nine digits leaves at
  // least one before the point: sample 250 becomes 000000250 and then 0.00000250.
  std::string digits = std::to_string(sample);
  if (digits.size() < 9) {
    digits.insert(0, 9 - digits.size(), '0');
  }
  return digits.substr(0, digits.size() - 8) + "." + digits.substr(digits.size() - 8);
}

} // namespace

std::string VcdText(const ChannelCapture& line, const std::string& timescale, U64 ticks_per_sample,
                    const std::string& name) {
  // The line's identifier code is #, the character that also starts a time stamp, so a reader must
  // tell 1# (a value change) from #1 (a time).
  std::ostringstream vcd;
  vcd << "$date today $end\n$version host test writer $end\n"
      << "$timescale " << timescale << " $end\n"
      << "$scope module top $end\n"
      << "$var wire 1 ! other $end\n"
      << "$var wire 4 \" bus [3:0] $end\n"
      << "$var wire 1 # " << name << " $end\n"
      << "$upscope $end\n$enddefinitions $end\n"
      << "#0\n$dumpvars\n0!\nb0000 \"\n"
      << Digit(line.initialState) << "#\n$end\n";
  BitState level = line.initialState;
  U64 other = 0;
  for (U64 sample : line.transitions) {
    level = InvertBitState(level);
    // The time stamp comes before the change it applies to. With 10 ticks per sample, a rising
    // edge at sample 300 is written as #3000 and then 1#.
    vcd << '#' << sample * ticks_per_sample << '\n' << Digit(level) << "#\n";
    // The other signals change on every fourth edge, some on the same time stamp.
    if (++other % 4 == 0) {
      // Edge 4 writes 0 to the wire and 101 to the bus; edge 8 writes 1 and 001.
      vcd << (other % 8 == 0 ? "1!" : "0!") << "\nb" << ((other >> 2) & 1) << "01 \"\n";
    }
  }
  // A closing time stamp without a value change, which preserves the idle time after the last
  // edge.
  vcd << '#' << line.lastSample * ticks_per_sample << '\n';
  return vcd.str();
}

std::string CsvText(const ChannelCapture& line, CsvRows rows, const std::string& name) {
  std::string csv = rows == CsvRows::SampleColumn ? "sample,other," : "time,other,";
  csv += name + "\n";
  auto row = [&](U64 sample, BitState level) {
    csv += (rows == CsvRows::SampleColumn ? std::to_string(sample) : Seconds(sample));
    // The neighbouring column is 1 on every third sample, so it follows a pattern unrelated to the
    // line and picking the wrong column shows.
    csv += sample % 3 == 0 ? ",1," : ",0,";
    csv += Digit(level);
    csv += '\n';
  };
  if (rows == CsvRows::ChangesOnly) {
    BitState level = line.initialState;
    row(0, level);
    for (U64 sample : line.transitions) {
      level = InvertBitState(level);
      row(sample, level);
    }
    // Repeats the final level at the last sample, since the last edge alone would not tell how
    // long the capture runs.
    row(line.lastSample, level);
  } else {
    ForEachSample(line, row);
  }
  return csv;
}

void WriteZip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& entries) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) {
    throw std::runtime_error("cannot create " + path);
  }
  // libzip reads the buffers when the archive is closed.
  std::vector<std::string> keep;
  // The reserve is required for correctness. libzip holds pointers into these strings, and a
  // reallocation would move short ones such as "2", whose characters can lie inside the string
  // object.
  keep.reserve(entries.size());
  for (const auto& [name, content] : entries) {
    keep.push_back(content);
    zip_source_t* source = zip_source_buffer(archive, keep.back().data(), keep.back().size(), 0);
    if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
      // A source belongs to the archive only once it has been added, so after a failure it is
      // freed here; zip_source_free accepts null.
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("cannot add " + name);
    }
  }
  if (zip_close(archive) != 0) {
    // A failed zip_close leaves the archive open, so it still has to be discarded.
    zip_discard(archive);
    throw std::runtime_error("cannot write " + path);
  }
}

void WriteSr(const std::string& path, const ChannelCapture& line, const SrLayout& layout) {
  std::string data;
  data.reserve(static_cast<std::size_t>(line.lastSample + 1) * layout.unitSize);
  // Probes count from 1 and bits from 0. The probe must lie between 1 and unitSize * 8, or no bit
  // would carry the line.
  const U32 bit = layout.probe - 1;
  ForEachSample(line, [&](U64 sample, BitState level) {
    std::string unit(layout.unitSize, '\0');
    // Every other bit toggles with the sample number, so that only the chosen bit
    // carries the line.
    for (U32 b = 0; b < layout.unitSize * 8; ++b) {
      const bool set = b == bit ? level == HighLevel : ((sample >> (b % 5)) & 1) != 0;
      if (set) {
        // Bits fill each byte from the least significant: probe 10 is bit 9, which is mask 0x02 of
        // the second byte.
        unit[b / 8] = static_cast<char>(unit[b / 8] | (1 << (b % 8)));
      }
    }
    data += unit;
  });
  std::ostringstream metadata;
  metadata << "[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\n"
           << "total probes=" << layout.unitSize * 8 << "\nsamplerate=" << layout.rateText
           << "\ntotal analog=0\n";
  for (U32 p = 1; p <= layout.unitSize * 8; ++p) {
    metadata << "probe" << p << "="
             << (p == layout.probe ? layout.name : "D" + std::to_string(p - 1)) << "\n";
  }
  metadata << "unitsize=" << layout.unitSize << "\n";
  std::vector<std::pair<std::string, std::string>> entries = {{"version", "2"},
                                                              {"metadata", metadata.str()}};
  std::size_t at = 0;
  std::size_t chunk = 1;
  for (std::size_t bytes : layout.chunkBytes) {
    // Sizes are in bytes and need not be multiples of unitSize, so a sample can straddle two
    // chunks. With 10 bytes of data, sizes 4 and 3 give chunks of 4, 3 and a remaining 3. A size
    // reaching past the end is cut short, but a further one after it makes substr throw.
    entries.emplace_back("logic-1-" + std::to_string(chunk++), data.substr(at, bytes));
    at += bytes;
  }
  if (at < data.size()) {
    entries.emplace_back("logic-1-" + std::to_string(chunk), data.substr(at));
  }
  // Entries in the archive in reverse, so that only their numbers give the order.
  std::vector<std::pair<std::string, std::string>> reversed(entries.rbegin(), entries.rend());
  WriteZip(path, reversed);
}

RunResult Canfd(const std::vector<std::string>& args, bool terminal) {
  // The array borrows the characters of args, which outlive the call; the first entry stands for
  // the program name.
  std::vector<const char*> argv = {"canfd"};
  for (const std::string& arg : args) {
    argv.push_back(arg.c_str());
  }
  std::ostringstream out;
  std::ostringstream err;
  canfdhost::CliEnvironment environment;
  environment.stderrIsTerminal = terminal;
  const int status =
      canfdhost::RunCanfd(static_cast<int>(argv.size()), argv.data(), out, err, environment);
  return {status, out.str(), err.str()};
}

std::string CanfdProgramPath() {
  // The test program and canfd are both built into the build tree's root.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return self.substr(0, self.rfind('/')) + "/canfd";
}

RunResult Shell(const std::string& command) {
  TempDir scratch;
  // Only standard output comes through the pipe, so standard error goes to a scratch file. The
  // redirection is appended as text and binds to the last part of a command joined with &&, which
  // for CanfdProcess is canfd itself.
  const std::string err_path = scratch.Path("stderr");
  std::FILE* pipe = ::popen((command + " 2>'" + err_path + "'").c_str(), "r");
  if (pipe == nullptr) {
    return {-1, "", "popen failed"};
  }
  std::string out;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    out.append(buffer, got);
  }
  // Waits for the command to end, so its error file is complete when it is read below, before
  // scratch is removed. The status is -1 if the shell did not exit normally.
  const int raw = ::pclose(pipe);
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out, ReadFile(err_path)};
}

RunResult CanfdProcess(const std::string& directory, const std::string& args) {
  // The quotes let both paths contain spaces, but not single quotes. The arguments stay unquoted
  // so that the shell splits them.
  return Shell("cd '" + directory + "' && '" + CanfdProgramPath() + "' " + args);
}

std::vector<nlohmann::json> ParseJsonLines(const std::string& text) {
  std::vector<nlohmann::json> objects;
  for (const std::string& line : Lines(text)) {
    // An empty or malformed line makes parse throw, so a test fails there and no line is skipped.
    objects.push_back(nlohmann::json::parse(line));
  }
  return objects;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  // A final newline adds no empty entry: "a\nb\n" gives two lines, and empty text gives none.
  // Blank lines in between are kept.
  while (std::getline(stream, line)) {
    lines.push_back(line);
  }
  return lines;
}

std::string Number(U64 value, DisplayBase base, U32 bits) {
  // Leaves room for 64 binary digits with a prefix and the terminator.
  char text[128];
  AnalyzerHelpers::GetNumberString(value, base, bits, text, sizeof text);
  return text;
}

} // namespace hostfixtures
