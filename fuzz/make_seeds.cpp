// Writes the generated part of the seed corpora: decoder inputs holding frames from the
// independent test encoder, a VCD and a CSV of such a frame, and sigrok sessions.
// Usage: fuzz_make_seeds <corpus directory>; the files go to its per-target folders.
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "CanTestEncoder.h"
#include "DecoderInput.h"
#include "VcdWriter.h"

namespace {

using cantest::BusTiming;
using cantest::BusWriter;
using cantest::FrameSpec;

// Set by main before any seed is written; Write and the temporary archive build their paths from
// it.
std::string root;

// Replaces an existing seed of that name. The target's folder must already exist, because opening
// a stream does not create directories; a failed open ends up in the same error exit as a failed
// write.
void Write(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = root + "/" + target + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// The reader targets take the input's first byte as options, so it has to precede the text.
std::vector<uint8_t> WithOptions(uint8_t options, const std::string& text) {
  std::vector<uint8_t> bytes{options};
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

// Sets only the common fields; callers change others, such as remote or brs, on the returned copy.
FrameSpec Spec(bool fd, bool extended, U32 id, std::vector<U8> data) {
  FrameSpec spec;
  spec.fd = fd;
  spec.extended = extended;
  spec.id = id;
  spec.data = std::move(data);
  return spec;
}

// Steps by 29 modulo 256: from 0xFF come 0xFF, 0x1C, 0x39. As 29 is odd, no value repeats within
// 256 bytes, so a 64-byte payload has 64 different bytes.
std::vector<U8> Bytes(std::size_t n, U8 first) {
  std::vector<U8> bytes(n);
  for (std::size_t i = 0; i < n; ++i) {
    bytes[i] = static_cast<U8>(first + i * 29);
  }
  return bytes;
}

struct Line {
  U32 header;
  U32 data;
  U32 sampleRate;
  bool inverted;
  ChannelCapture capture;
};

// Lets the caller's build function write frames between a leading idle and a closing one, then
// returns the line with the settings it was made for. The default idle of 12 bits exceeds the
// seven nominal bits the decoder waits for before its first frame.
template <typename Build>
Line Traffic(U32 header, U32 data, U32 sample_rate, bool inverted, Build build,
             double idle_bits = 12) {
  BusTiming timing;
  timing.sampleRate = sample_rate;
  timing.nominalRate = header;
  timing.dataRate = data;
  // From ratio 3 up the sample point lies one data bit before the end of the nominal bit: 0.75 for
  // ratio 4, 0.875 for ratio 8. Lower ratios use 0.8. The inner division is on integers, so the
  // ratio is whole.
  timing.nominalSamplePoint = data / header >= 3 ? 1.0 - 1.0 / (data / header) : 0.8;
  timing.inverted = inverted;
  BusWriter writer(timing);
  writer.Idle(idle_bits);
  build(writer);
  return Line{header, data, sample_rate, inverted, writer.Finish(12)};
}

void DecoderSeeds() {
  // Encodes a line and parses it back to see what the fuzz target will really decode. Parse may
  // cut a line to its work budget; such a seed is reported but still written, so a message here is
  // not a failure.
  auto put = [](const std::string& name, const Line& line, DisplayBase base) {
    const std::vector<uint8_t> bytes = decoder_input::Encode(
        line.header, line.data, line.sampleRate, line.inverted, base, line.capture);
    const decoder_input::Case parsed = decoder_input::Parse(bytes.data(), bytes.size());
    if (parsed.capture.transitions != line.capture.transitions ||
        parsed.capture.lastSample != line.capture.lastSample || parsed.headerRate != line.header ||
        parsed.dataRate != line.data || parsed.sampleRate != line.sampleRate) {
      std::printf("decoder/%s: the input keeps %zu of %zu edges and ends at %llu of %llu\n",
                  name.c_str(), parsed.capture.transitions.size(), line.capture.transitions.size(),
                  static_cast<unsigned long long>(parsed.capture.lastSample),
                  static_cast<unsigned long long>(line.capture.lastSample));
    }
    Write("decoder", name, bytes);
  };
  put("classic_standard",
      Traffic(1000000, 1000000, 10000000, false,
              [](BusWriter& w) {
                w.WriteFrame(Spec(false, false, 0x123, {0xAB, 0xCD}));
              }),
      Hexadecimal);
  put("classic_extended_remote",
      Traffic(500000, 500000, 8000000, false,
              [](BusWriter& w) {
                FrameSpec spec = Spec(false, true, 0x1234567, {});
                spec.remote = true;
                // A remote frame carries a length code but no data bytes, so the code is set apart
                // from the empty payload.
                spec.dlc = 3;
                w.WriteFrame(spec);
                w.Idle(3);
                w.WriteFrame(Spec(false, false, 0x7FF, Bytes(8, 0xFF)));
              }),
      Decimal);
  put("fd_brs_ratio4",
      Traffic(500000, 2000000, 10000000, false,
              [](BusWriter& w) { w.WriteFrame(Spec(true, false, 0x2AA, Bytes(12, 1))); }),
      Binary);
  put("fd_extended_64_bytes_ratio8",
      Traffic(1000000, 8000000, 32000000, true,
              [](BusWriter& w) { w.WriteFrame(Spec(true, true, 0x0ABCDEF, Bytes(64, 7))); }),
      AsciiHex);
  put("fd_error_flag_inverted",
      Traffic(250000, 1000000, 4000000, true,
              [](BusWriter& w) {
                const FrameSpec spec = Spec(true, false, 0x100, Bytes(8, 3));
                w.WriteFrameWithError(spec, 40, 6, 8);
                w.Idle(11);
                w.WriteFrame(Spec(false, false, 0x101, {0x00}));
              }),
      ASCII);
  put("fd_dominant_brs_ratio2",
      Traffic(1000000, 2000000, 8000000, false,
              [](BusWriter& w) {
                FrameSpec spec = Spec(true, false, 0x055, Bytes(20, 9));
                spec.brs = false;
                spec.ack = false;
                w.WriteFrame(spec);
              }),
      Hexadecimal);
  // 7 MHz over 3 Mbit/s is 2.33 samples per data bit, so bit edges fall unevenly on the samples.
  put("glitched_sparse_sampling",
      Traffic(1000000, 3000000, 7000000, false,
              [](BusWriter& w) {
                w.WriteFrame(Spec(true, false, 0x3C3, Bytes(16, 5)));
                w.Glitch(w.Now() * 0.6, 0.2e-6);
                w.WriteFrame(Spec(false, false, 0x010, {0x55, 0xAA}));
              }),
      Decimal);
  // A nominal bit is 15625 samples here and each sample spans 64 data bits, so the budget of 2^18
  // positions pays for about 4096 samples beyond the seven idle bits. An idle of 7.05 bits puts
  // the first edge some 781 samples beyond them, where it is kept; with 12 bits it would lie 78125
  // beyond and be dropped.
  put("huge_ratio",
      Traffic(
          8, 8000000, 125000, false,
          [](BusWriter& w) { w.WriteFrame(Spec(false, false, 0x001, {})); }, 7.05),
      Hexadecimal);
  // Far fewer samples than bits: a whole frame's sampling points fall on one sample.
  Line sparse{1000000, 1000000, 100, false, ChannelCapture()};
  sparse.capture.initialState = HighLevel;
  sparse.capture.transitions = {100, 110, 120, 130};
  // Parse shortens this tail. Its bound is 1440 positions for each of samples + edges + 1 frames:
  // ending at sample 176 gives 1440 x 182 = 262080, within 262144, while 177 exceeds it.
  sparse.capture.lastSample = 200;
  put("fewer_samples_than_bits", sparse, Decimal);
}

void ReaderSeeds() {
  const Line line = Traffic(500000, 2000000, 20000000, false, [](BusWriter& w) {
    w.WriteFrame(Spec(true, false, 0x123, Bytes(4, 2)));
  });
  std::ostringstream vcd;
  canfdhost::WriteVcd(vcd, line.capture, line.sampleRate, "can_rx", "seed");
  // Options 0 give no sample rate and choose the first signal.
  Write("vcd", "written_frame", WithOptions(0x00, vcd.str()));

  std::string csv = "Time [s],CAN RX\n";
  BitState level = line.capture.initialState;
  // The row at time 0 carries the initial level; each later row is one edge, so the file ends at
  // the last edge and not at the last sample.
  csv += "0," + std::to_string(level == HighLevel ? 1 : 0) + "\n";
  for (U64 edge : line.capture.transitions) {
    level = InvertBitState(level);
    char row[64];
    // Nine decimals hold the times exactly: a sample at 20 MHz is 0.000000050 s.
    std::snprintf(row, sizeof row, "%.9f,%d\n", static_cast<double>(edge) / line.sampleRate,
                  level == HighLevel ? 1 : 0);
    csv += row;
  }
  // Option bit 5 selects by an empty name, which needs the column to be the only decodable signal.
  Write("csv", "written_frame", WithOptions(0x20, csv));
}

// Prefixes the text with its length in two bytes, low byte first, so 200 becomes 0xC8 0x00. Texts
// must be shorter than 65536 bytes.
std::vector<uint8_t> Sized(const std::string& text) {
  std::vector<uint8_t> bytes{static_cast<uint8_t>(text.size()),
                             static_cast<uint8_t>(text.size() >> 8)};
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

void SigrokSeeds() {
  const std::string metadata = "[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\n"
                               "total probes=3\nsamplerate=1 MHz\ntotal analog=0\nprobe1=CAN_RX\n"
                               "probe2=D1\nprobe3=D2\nunitsize=1\n";
  std::string logic;
  // One byte per sample: bits 0 and 2 flip every 7 samples while bit 1 stays high. The last run
  // has only 4 samples.
  for (int i = 0; i < 200; ++i) {
    logic += static_cast<char>((i / 7) % 2 == 0 ? 0x07 : 0x02);
  }
  // Structured: two stored chunks, then one deflated chunk named without a number.
  std::vector<uint8_t> two{0x00, 0x04};
  // The cut at 101 falls inside the run of samples 98 to 104, so the level does not change where
  // the chunks meet.
  for (const std::string& part : {metadata, logic.substr(0, 101), logic.substr(101)}) {
    const std::vector<uint8_t> sized = Sized(part);
    two.insert(two.end(), sized.begin(), sized.end());
  }
  Write("sr", "two_chunks", two);
  std::vector<uint8_t> single{0x01, 0x1A};
  for (const std::string& part : {metadata, logic}) {
    const std::vector<uint8_t> sized = Sized(part);
    single.insert(single.end(), sized.begin(), sized.end());
  }
  Write("sr", "single_deflated_chunk", single);

  // Raw: a whole archive as it lies on disk.
  const std::string path = root + "/sr/.raw_archive.tmp";
  std::remove(path.c_str());
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  zip_file_add(archive, "metadata", zip_source_buffer(archive, metadata.data(), metadata.size(), 0),
               0);
  // The final 0 leaves the buffer with the caller. libzip reads it when the archive is closed, so
  // both strings must live until then.
  zip_file_add(archive, "logic-1-1", zip_source_buffer(archive, logic.data(), logic.size(), 0), 0);
  // The archive is written to disk by zip_close, so it has to succeed before the file is read
  // back.
  if (archive == nullptr || zip_close(archive) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> raw{0x20, 0x01};
  raw.insert(raw.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // The archive lies in the corpus folder itself and would otherwise remain there as an input.
  std::remove(path.c_str());
  Write("sr", "raw_archive", raw);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  root = argv[1];
  DecoderSeeds();
  ReaderSeeds();
  SigrokSeeds();
  return 0;
}
