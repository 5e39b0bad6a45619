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

[[noreturn]] void Usage() {
  std::cerr << "usage: canfd_gen_vcd OUT.vcd [--frames N] [--seed S] [--sample-rate HZ]\n"
               "                     [--header-rate BPS] [--data-rate BPS] [--idle BITS]\n"
               "                     [--classic 1]\n";
  std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage();
  }
  std::string path = argv[1];
  unsigned long long frames = 100000;
  unsigned long long seed = 1;
  double sample_rate = 40e6;
  double header_rate = 1e6;
  double data_rate = 4e6;
  double idle_bits = 11;
  bool classic_only = false;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--frames") {
      frames = std::strtoull(value, nullptr, 10);
    } else if (option == "--seed") {
      seed = std::strtoull(value, nullptr, 10);
    } else if (option == "--sample-rate") {
      sample_rate = std::strtod(value, nullptr);
    } else if (option == "--header-rate") {
      header_rate = std::strtod(value, nullptr);
    } else if (option == "--data-rate") {
      data_rate = std::strtod(value, nullptr);
    } else if (option == "--idle") {
      idle_bits = std::strtod(value, nullptr);
    } else if (option == "--classic") {
      classic_only = std::strcmp(value, "0") != 0;
    } else {
      Usage();
    }
  }
  if (argc % 2 != 0 || sample_rate < 1 || header_rate < 1 || data_rate < header_rate) {
    Usage();
  }

  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    std::cerr << "canfd_gen_vcd: cannot write " << path << "\n";
    return 1;
  }
  std::vector<char> buffer(1 << 20);
  file.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));

  cantest::BusTiming timing;
  timing.sampleRate = sample_rate;
  timing.nominalRate = header_rate;
  timing.dataRate = data_rate;
  canfdhost::VcdWriter writer(file, static_cast<U32>(sample_rate), "CAN_RX",
                              std::string(classic_only ? "classic" : "mixed classic and CAN FD") +
                                  " traffic by canfd_gen_vcd, seed " + std::to_string(seed));
  writer.Begin(HighLevel);

  // Frames are written in batches, each batch a line of its own that starts and ends
  // recessive, so that the encoder's memory stays small however long the capture.
  std::mt19937_64 random(seed);
  constexpr unsigned long long kBatch = 1000;
  U64 base = 0;
  U64 edges = 0;
  unsigned long long classic = 0;
  for (unsigned long long done = 0; done < frames;) {
    cantest::BusWriter bus(timing);
    bus.Idle(idle_bits);
    for (unsigned long long n = 0; n < kBatch && done < frames; ++n, ++done) {
      cantest::FrameSpec frame;
      frame.fd = !classic_only && (random() & 1) != 0;
      frame.extended = (random() & 3) == 0;
      frame.id = static_cast<U32>(random() & (frame.extended ? 0x1FFFFFFFu : 0x7FFu));
      frame.data.resize(frame.fd ? 64 : 8);
      for (U8& byte : frame.data) {
        byte = static_cast<U8>(random());
      }
      classic += frame.fd ? 0 : 1;
      bus.WriteFrame(frame);
      bus.Idle(idle_bits);
    }
    const ChannelCapture line = bus.Finish(0);
    BitState level = line.initialState;
    for (U64 sample : line.transitions) {
      level = InvertBitState(level);
      writer.Change(base + sample, level);
    }
    edges += line.transitions.size();
    base += line.lastSample + 1;
  }
  writer.End(base - 1);
  file.close();
  if (!file) {
    std::cerr << "canfd_gen_vcd: cannot write " << path << "\n";
    return 1;
  }
  std::cerr << "canfd_gen_vcd: " << path << ": " << frames << " frames (" << classic << " classic, "
            << frames - classic << " FD), " << edges << " edges, " << base << " samples at "
            << sample_rate << " Hz, timescale " << writer.Timescale() << "\n";
  return 0;
}
