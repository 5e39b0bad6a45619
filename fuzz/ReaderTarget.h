// What the capture reader fuzz targets share: the input's options byte, the temporary
// file the reader opens, and the check that every input gives either a clean
// InputError or a line the host library can walk.
//
// Options byte (the input's first): bits 0-1 sample rate given by the user (none, 1 Hz,
// 10 MHz, 4294967295 Hz); bits 2-4 the signal chosen (index modulo the signal count);
// bit 5 choose by an empty name (the only decodable signal) instead; bit 6 read a VCD
// body in several ranges on as many threads even when it is small.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "Capture.h"
#include "HostError.h"

namespace reader_target {

[[noreturn]] inline void Violation(const std::string& what) {
  std::fprintf(stderr, "reader invariant violated: %s\n", what.c_str());
  std::abort();
}

// A file name of this process alone, removed when the process ends.
inline const std::string& TempPath(const char* extension) {
  static const std::string* const path = [extension] {
    auto* name = new std::string("/tmp/canfd_fuzz_" + std::to_string(::getpid()) + extension);
    std::atexit([] { std::remove(TempPath("").c_str()); });
    return name;
  }();
  return *path;
}

inline void WriteFile(const std::string& path, const uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) {
    Violation("cannot write " + path);
  }
}

inline void CheckLine(const canfdhost::Capture& capture) {
  const ChannelCapture& line = capture.line;
  const canfdhost::EdgeSpan edges(line);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (edges[i] > line.lastSample) {
      Violation("transition " + std::to_string(i) + " at " + std::to_string(edges[i]) +
                " lies after the last sample " + std::to_string(line.lastSample));
    }
    if (i > 0 && edges[i] <= edges[i - 1]) {
      Violation("transition " + std::to_string(i) + " at " + std::to_string(edges[i]) +
                " does not follow " + std::to_string(edges[i - 1]));
    }
  }
  if (capture.sampleRate == 0) {
    Violation("a capture with a sample rate of 0");
  }
}

// Opens the file, selects a signal as the command line would, reads it and checks it.
inline void ReadAndCheck(const std::string& path, canfdhost::CaptureFormat format, U32 options) {
  using canfdhost::InputError;
  std::unique_ptr<canfdhost::CaptureReader> reader;
  try {
    reader = canfdhost::OpenCapture(path, format);
  } catch (const InputError&) {
    return;
  }
  const auto& signals = reader->Signals();
  if (signals.empty()) {
    return;
  }
  const std::string name =
      (options & 0x20) != 0 ? std::string() : signals[((options >> 2) & 7) % signals.size()].Name();
  std::size_t chosen = 0;
  try {
    chosen = canfdhost::SelectSignal(*reader, name);
  } catch (const InputError&) {
    return;
  }
  if (chosen >= signals.size() || !signals[chosen].unusable.empty()) {
    Violation("SelectSignal chose signal " + std::to_string(chosen) + " that cannot be decoded");
  }

  canfdhost::ReadOptions read_options;
  static const U32 kRates[] = {0, 1, 10000000, 4294967295u};
  if (kRates[options & 3] != 0) {
    read_options.sampleRate = kRates[options & 3];
  }
  if ((options & 0x40) != 0) {
    read_options.threads = 3;
  }
  U64 last_done = 0;
  read_options.progress = [&last_done](U64 done, U64 total) {
    if (done < last_done || (total != 0 && done > total)) {
      Violation("progress " + std::to_string(done) + " of " + std::to_string(total) + " after " +
                std::to_string(last_done));
    }
    last_done = done;
  };
  canfdhost::Capture capture;
  try {
    capture = reader->Read(chosen, read_options);
  } catch (const InputError&) {
    return;
  }
  CheckLine(capture);
}

} // namespace reader_target
