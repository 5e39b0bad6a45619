// Writes a large VCD capture of mixed traffic for throughput measurements: classic
// frames with 8 data bytes and CAN FD frames with 64, encoded by the independent test
// encoder, with random identifiers and data.
//
//   canfd_gen_vcd OUT.vcd [--frames N] [--seed S] [--sample-rate HZ]
//                 [--header-rate BPS] [--data-rate BPS] [--idle BITS] [--classic 1]
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "CanTestEncoder.h"
#include "VcdWriter.h"

namespace {

constexpr const char* kUsage =
    "usage: canfd_gen_vcd OUT.vcd [--frames N] [--seed S] [--sample-rate HZ]\n"
    "                     [--header-rate BPS] [--data-rate BPS] [--idle BITS]\n"
    "                     [--classic 1]\n";

[[noreturn]] void Usage() {
  std::cerr << kUsage;
  std::exit(2);
}

// The command line's choices.
struct Options {
  std::string path;
  unsigned long long frames = 100000;
  unsigned long long seed = 1;
  double sampleRate = 40e6;
  double headerRate = 1e6;
  double dataRate = 4e6;
  double idleBits = 11;
  bool classicOnly = false;
};

Options ParseOptions(int argc, char** argv) {
  if (argc < 2) {
    Usage();
  }
  Options options;
  options.path = argv[1];
  if (options.path == "--help" || options.path == "-h") {
    std::cout << kUsage;
    std::exit(std::cout.flush() ? 0 : 1);
  }
  // An option where the file name belongs: never a capture named after it.
  if (options.path.empty() || options.path.front() == '-') {
    Usage();
  }
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--frames") {
      options.frames = std::strtoull(value, nullptr, 10);
    } else if (option == "--seed") {
      options.seed = std::strtoull(value, nullptr, 10);
    } else if (option == "--sample-rate") {
      options.sampleRate = std::strtod(value, nullptr);
    } else if (option == "--header-rate") {
      options.headerRate = std::strtod(value, nullptr);
    } else if (option == "--data-rate") {
      options.dataRate = std::strtod(value, nullptr);
    } else if (option == "--idle") {
      options.idleBits = std::strtod(value, nullptr);
    } else if (option == "--classic") {
      options.classicOnly = std::strcmp(value, "0") != 0;
    } else {
      Usage();
    }
  }
  if (argc % 2 != 0 || options.sampleRate < 1 || options.headerRate < 1 ||
      options.dataRate < options.headerRate) {
    Usage();
  }
  return options;
}

// A frame of random identifier and data: half classic with 8 data bytes, half CAN FD
// with 64 (all classic with `classic_only`).
cantest::FrameSpec RandomFrame(std::mt19937_64& random, bool classic_only) {
  cantest::FrameSpec frame;
  frame.fd = !classic_only && (random() & 1) != 0;
  frame.extended = (random() & 3) == 0;
  frame.id = static_cast<U32>(random() & (frame.extended ? 0x1FFFFFFFu : 0x7FFu));
  frame.data.resize(frame.fd ? 64 : 8);
  for (U8& byte : frame.data) {
    byte = static_cast<U8>(random());
  }
  return frame;
}

// What the batches wrote: the capture's length and edges, and the classic frames among
// all.
struct Written {
  U64 samples = 0;
  U64 edges = 0;
  unsigned long long classic = 0;
};

// Frames are written in batches, each batch a line of its own that starts and ends
// recessive, so that the encoder's memory stays small however long the capture. There
// is at least one batch: without frames, the capture is the idle line.
Written WriteFrames(canfdhost::VcdWriter& writer, const Options& options) {
  cantest::BusTiming timing;
  timing.sampleRate = options.sampleRate;
  timing.nominalRate = options.headerRate;
  timing.dataRate = options.dataRate;
  std::mt19937_64 random(options.seed);
  constexpr unsigned long long kBatch = 1000;
  Written written;
  unsigned long long done = 0;
  do {
    cantest::BusWriter bus(timing);
    bus.Idle(options.idleBits);
    for (unsigned long long n = 0; n < kBatch && done < options.frames; ++n, ++done) {
      const cantest::FrameSpec frame = RandomFrame(random, options.classicOnly);
      written.classic += frame.fd ? 0 : 1;
      bus.WriteFrame(frame);
      bus.Idle(options.idleBits);
    }
    const ChannelCapture line = bus.Finish(0);
    BitState level = line.initialState;
    for (U64 sample : line.transitions) {
      level = InvertBitState(level);
      writer.Change(written.samples + sample, level);
    }
    written.edges += line.transitions.size();
    written.samples += line.lastSample + 1;
  } while (done < options.frames);
  return written;
}

int CannotWrite(const std::string& path) {
  std::cerr << "canfd_gen_vcd: cannot write " << path << "\n";
  return 1;
}

} // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  const std::string& path = options.path;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    return CannotWrite(path);
  }
  std::vector<char> buffer(1 << 20);
  file.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));

  canfdhost::VcdWriter writer(
      file, static_cast<U32>(options.sampleRate), "CAN_RX",
      std::string(options.classicOnly ? "classic" : "mixed classic and CAN FD") +
          " traffic by canfd_gen_vcd, seed " + std::to_string(options.seed));
  writer.Begin(HighLevel);
  const Written written = WriteFrames(writer, options);
  writer.End(written.samples - 1);
  file.close();
  if (!file) {
    return CannotWrite(path);
  }
  std::cerr << "canfd_gen_vcd: " << path << ": " << options.frames << " frames (" << written.classic
            << " classic, " << options.frames - written.classic << " FD), " << written.edges
            << " edges, " << written.samples << " samples at " << options.sampleRate
            << " Hz, timescale " << writer.Timescale() << "\n";
  return 0;
}
