/*
 * Turns a line's initial level and the sample numbers of its transitions into value change dump
 * text. The constructor derives the tick length from the rate, and Stamp() scales each sample by
 * it. Begin() must come first, for the header and the level at #0; Change() calls follow, and
 * End() closes with a bare time stamp.
 */
#include "VcdWriter.h"

#include <charconv>

namespace canfdhost {

namespace {
__extension__ typedef unsigned __int128 Wide;

const char* const kUnits[] = {"s", "ms", "us", "ns", "ps", "fs"};
} // namespace

VcdWriter::VcdWriter(std::ostream& stream, U32 sample_rate, const std::string& signal_name,
                     const std::string& text)
    : out(stream), rate(sample_rate == 0 ? 1 : sample_rate), name(signal_name), comment(text),
      ticksPerSecond(1000000000000ull), ticksPerSample(0) {
  U64 ticks = 1;
  for (int exponent = 0; exponent <= 15; ++exponent) {
    if (ticks % rate == 0) {
      ticksPerSecond = ticks;
      ticksPerSample = ticks / rate;
      // Rounds up to the next finer unit, leaving a multiplier of 1, 10 or 100: 100 MHz gives
      // exponent 8, unit 3 and "10 ns".
      const int unit = (exponent + 2) / 3;
      U64 multiplier = 1;
      for (int i = exponent; i < unit * 3; ++i) {
        multiplier *= 10;
      }
      timescale = std::to_string(multiplier) + " " + kUnits[unit];
      return;
    }
    ticks *= 10;
  }
  timescale = "1 ps";
}

void VcdWriter::Begin(BitState initial) {
  if (!comment.empty()) {
    out << "$comment " << comment << " $end\n";
  }
  out << "$timescale " << timescale << " $end\n"
      << "$scope module canfd $end\n"
      << "$var wire 1 ! " << name << " $end\n"
      << "$upscope $end\n"
      << "$enddefinitions $end\n"
      << "#0\n"
      << "$dumpvars\n"
      << (initial == HighLevel ? '1' : '0') << "!\n"
      << "$end\n";
}

void VcdWriter::Stamp(U64 sample) {
  U64 ticks = 0;
  if (ticksPerSample != 0) {
    ticks = sample * ticksPerSample;
  } else {
    // At 10^12 ticks a second the product outgrows 64 bits after about 18.4 million samples.
    // Adding half the rate rounds to the nearest tick: at 3 MHz, sample 2 becomes 666667.
    ticks = static_cast<U64>((static_cast<Wide>(sample) * ticksPerSecond + rate / 2) / rate);
  }
  // Holds '#', up to 20 digits and the line end, so to_chars cannot run out of room.
  char text[24];
  text[0] = '#';
  const auto end = std::to_chars(text + 1, text + sizeof text - 1, ticks).ptr;
  *end = '\n';
  out.write(text, end + 1 - text);
}

void VcdWriter::Change(U64 sample, BitState level) {
  Stamp(sample);
  out.write(level == HighLevel ? "1!\n" : "0!\n", 3);
}

void VcdWriter::End(U64 last_sample) {
  Stamp(last_sample);
}

void WriteVcd(std::ostream& out, const ChannelCapture& capture, U32 sample_rate,
              const std::string& signal_name, const std::string& comment) {
  VcdWriter writer(out, sample_rate, signal_name, comment);
  writer.Begin(capture.initialState);
  BitState level = capture.initialState;
  // Transitions carry no level, so each inverts the one before.
  for (U64 sample : capture.transitions) {
    level = InvertBitState(level);
    writer.Change(sample, level);
  }
  writer.End(capture.lastSample);
}

} // namespace canfdhost
