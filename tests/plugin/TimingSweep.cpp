/*
 * Draws random CAN frames from a seed, writes them to a simulated line with the configured sender
 * timing, decodes that line and compares the two frame by frame. One generator supplies both the
 * idle gaps and the frame contents, so the same seed, frame count and configuration repeat the
 * same traffic, and adding or moving a draw changes what follows it. What was sent is turned into
 * the records a correct decoder should give, and both sides are flattened to text, which serves
 * for the comparison and for the messages.
 */
#include "TimingSweep.h"

#include <cstdio>
#include <random>
#include <sstream>

#include "CanTestEncoder.h"
#include "DecodeHarness.h"

namespace timing_sweep {
namespace {

struct Expected {
  std::vector<Frame> records;
  std::string text;
};

// The kind is written before the switch to hex, so it stays decimal; a remote identifier 0x123
// ends in ":123r".
std::string RecordText(const Frame& f) {
  std::ostringstream out;
  out << int(f.type) << ":" << std::hex << f.word1 << (f.flags != 0 ? "r" : "");
  return out.str();
}

cantest::FrameSpec RandomFrame(std::mt19937& rng, bool classic, bool esi_recessive) {
  cantest::FrameSpec spec;
  spec.extended = rng() % 2 == 0;
  spec.id = static_cast<U32>(rng() & (spec.extended ? 0x1FFFFFFFu : 0x7FFu));
  if (classic) {
    spec.remote = rng() % 5 == 0;
    const U32 length = rng() % 9;
    // A remote frame has a length code of 0 to 8 but no bytes, so the length goes to dlc here and
    // decides the data size otherwise.
    if (spec.remote) {
      spec.dlc = static_cast<int>(length);
    } else {
      for (U32 i = 0; i < length; ++i) {
        spec.data.push_back(static_cast<U8>(rng()));
      }
    }
    return spec;
  }
  spec.fd = true;
  spec.brs = true;
  spec.esiRecessive = esi_recessive;
  // Codes 1 to 15, so an FD frame here has at least one byte; code 15 gives the full 64.
  const U32 length = cantest::FdDlcToLength(1 + rng() % 15);
  for (U32 i = 0; i < length; ++i) {
    spec.data.push_back(static_cast<U8>(rng()));
  }
  return spec;
}

Expected ExpectedRecords(const cantest::FrameSpec& spec, const cantest::EncodedFrame& encoded) {
  Expected e;
  Frame id;
  id.type = spec.fd ? (spec.extended ? FdExtendedId : FdStandardId)
                    : (spec.extended ? ExtendedId : StandardId);
  id.word1 = spec.id;
  id.flags = spec.remote ? RemoteFlag : 0;
  e.records.push_back(id);
  Frame control;
  control.type = ControlField;
  // For a remote frame this is the byte count its length code stands for, although no data records
  // follow because spec.data is empty.
  control.word1 =
      spec.fd ? cantest::FdDlcToLength(encoded.dlc) : cantest::ClassicDlcToLength(encoded.dlc);
  control.flags = 0;
  e.records.push_back(control);
  for (U8 byte : spec.data) {
    Frame data;
    data.type = DataByteField;
    data.word1 = byte;
    data.flags = 0;
    e.records.push_back(data);
  }
  Frame crc;
  crc.type = CrcField;
  crc.word1 = encoded.crc;
  crc.flags = 0;
  e.records.push_back(crc);
  Frame ack;
  ack.type = AckField;
  // RandomFrame leaves the ack setting at its default, and each frame is expected to be read as
  // acknowledged.
  ack.word1 = 1;
  ack.flags = 0;
  e.records.push_back(ack);
  for (const Frame& f : e.records) {
    e.text += RecordText(f) + " ";
  }
  return e;
}

} // namespace

std::string Describe(const BusConfig& c) {
  char text[200];
  std::snprintf(text, sizeof text,
                "%u/%u bit/s at %u Hz, sample points %.1f/%.0f %%, clock %+.1f %%, %s%s",
                c.headerRate, c.dataRate, c.sampleRate, c.nominalSamplePoint * 100,
                c.dataSamplePoint * 100, (c.bitTimeScale - 1.0) * 100,
                c.classicOnly ? "classic" : (c.esiRecessive ? "error passive" : "error active"),
                c.inverted ? ", inverted" : "");
  return text;
}

std::vector<FrameResult> RunBus(const BusConfig& config, unsigned seed, int frames) {
  std::mt19937 rng(seed);
  cantest::BusTiming timing{static_cast<double>(config.sampleRate),
                            static_cast<double>(config.headerRate),
                            static_cast<double>(config.dataRate)};
  timing.nominalSamplePoint = config.nominalSamplePoint;
  timing.dataSamplePoint = config.dataSamplePoint;
  timing.bitTimeScale = config.bitTimeScale;
  timing.inverted = config.inverted;
  cantest::BusWriter writer(timing);
  writer.Idle(11 + rng() % 5);

  std::vector<Expected> expected;
  for (int k = 0; k < frames; ++k) {
    const bool classic = config.classicOnly || k % 4 == 3;
    const cantest::FrameSpec spec = RandomFrame(rng, classic, config.esiRecessive);
    const cantest::EncodedFrame encoded = cantest::EncodeFrame(spec);
    writer.WriteBits(encoded.bits);
    writer.Idle(4 + rng() % 8); // after EOF: intermission and some bus idle
    expected.push_back(ExpectedRecords(spec, encoded));
  }

  decode_harness::DecodeSettings settings;
  settings.headerRate = config.headerRate;
  settings.dataRate = config.dataRate;
  settings.sampleRate = config.sampleRate;
  settings.inverted = config.inverted;
  const decode_harness::DecodeResult decoded = decode_harness::Decode(writer.Finish(), settings);

  // The records of each decoded frame, from its identifier record on.
  std::vector<std::vector<Frame>> read;
  for (const Frame& f : decoded.records) {
    // Relies on no other record kind having a type value at or below FdExtendedId. The empty check
    // opens a group for a record that comes before any identifier, so back() is valid.
    if (f.type <= FdExtendedId || read.empty()) {
      read.emplace_back();
    }
    read.back().push_back(f);
  }

  std::vector<FrameResult> out;
  for (std::size_t k = 0; k < expected.size(); ++k) {
    FrameResult r;
    r.sent = expected[k].text;
    // Frames are paired by position, so one the decoder drops shifts the later ones, which are
    // then compared with their neighbours.
    if (k < read.size()) {
      std::string text;
      for (const Frame& f : read[k]) {
        text += RecordText(f) + " ";
      }
      r.right = text == expected[k].text;
      if (!r.right) {
        r.decoded = text;
      }
    } else {
      r.decoded = "(no frame)";
    }
    out.push_back(r);
  }
  if (read.size() > expected.size()) {
    // Records of frames that were never sent make the last frame wrong.
    out.back().right = false;
    out.back().decoded += " and more frames";
  }
  return out;
}

} // namespace timing_sweep
