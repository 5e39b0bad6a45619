// The frame checks as `canfd` prints them: the check column of the table, the "check"
// object of JSON lines, the check summary and --only-errors, over the demo, the real
// recordings and encoder traffic with one CRC bit flipped.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "CanTestEncoder.h"
#include "HostFixtures.h"
#include "MixedTraffic.h"

using namespace hostfixtures;
using nlohmann::json;

namespace {

// A record line of the table: time, packet, check, then the plug-in's text.
struct TableLine {
  std::string packet;
  std::string check;
  std::string text;
};

// Extraction skips any run of blanks, so column widths don't matter, and std::ws drops the padding
// before the text. The check must be a single word, which holds for lists such as
// "stuff,incomplete". On a shorter line the fields not reached stay empty.
TableLine Columns(const std::string& line) {
  std::istringstream in(line);
  std::string time;
  TableLine columns;
  in >> time >> columns.packet >> columns.check >> std::ws;
  std::getline(in, columns.text);
  return columns;
}

// True for a kind that ends in "Id" with something in front of it. The size test comes first
// because size() - 2 would wrap round for a shorter string.
bool StartsFrame(const json& record) {
  const std::string kind = record["kind"];
  return kind.size() > 2 && kind.compare(kind.size() - 2, 2, "Id") == 0;
}

// For each record, the index of the frame it belongs to: frames counted by their
// identifier records.
std::vector<std::size_t> FrameOfEachRecord(const std::vector<json>& records) {
  std::vector<std::size_t> frames;
  std::size_t frame = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The first record is in frame 0 whatever its kind, and each later identifier record opens the
    // next frame. Four records of which the first and last are identifiers give 0, 0, 0, 1. An
    // error frame record counts with the frame before it.
    frame += i > 0 && StartsFrame(records[i]) ? 1 : 0;
    frames.push_back(frame);
  }
  return frames;
}

// Stuff and form errors are fixed at 0 in the text, so this fits only lines without such faults.
std::string Summary(U64 frames, U64 complete, U64 failed, U64 crc) {
  return "frames checked: " + std::to_string(frames) + " (complete: " + std::to_string(complete) +
         "), failed: " + std::to_string(failed) + ", CRC errors: " + std::to_string(crc) +
         ", stuff errors: 0, form errors: 0";
}

// Gives the CRC the independent encoder puts into a frame, so that the expected values do not come
// from the checker under test.
U32 EncoderCrc(U32 id, bool extended, bool remote, const std::vector<U8>& data) {
  cantest::FrameSpec sent;
  sent.id = id;
  sent.extended = extended;
  sent.remote = remote;
  sent.data = data;
  return cantest::EncodeFrame(sent).crc;
}

// ---------------------------------------------------------------------------
// The demo: four frames pass, the one broken off by an error flag is incomplete.

TEST(HostCheckDemo, EveryFramePassesButTheOneCutShort) {
  const RunResult table = Canfd({"demo"});
  const RunResult jsonl = Canfd({"demo", "--format", "jsonl"});
  ASSERT_EQ(table.status, 0) << table.err;
  ASSERT_EQ(jsonl.status, 0) << jsonl.err;
  const std::vector<json> records = ParseJsonLines(jsonl.out);
  const std::vector<std::string> lines = Lines(table.out);
  // Frames with 8 data bytes give 12 records each, remote frames 4 each and the broken one 11: 12
  // + 12 + 11 + 4 + 4 = 43.
  ASSERT_EQ(records.size(), 43u);
  // The table has one line per record and then two closing lines, the check summary last. Line i
  // and JSON record i can therefore be compared by index below.
  ASSERT_EQ(lines.size(), records.size() + 2);
  // The frame cut short counts as failed, although its list of failures is empty.
  EXPECT_EQ(lines.back(), Summary(5, 4, 1, 0));

  // The cycle's frames: 0x07B and 0x141 with bytes 00 to 07, 0x1C8 cut inside its CRC,
  // then 0x07B and 0x141 as remote frames.
  const std::vector<U8> payload = {0, 1, 2, 3, 4, 5, 6, 7};
  // Indexed by frame number. The 0 at index 2 holds the place of the broken frame and is not
  // compared with anything.
  const std::vector<U32> crcs = {
      EncoderCrc(0x07B, false, false, payload), EncoderCrc(0x141, true, false, payload), 0,
      EncoderCrc(0x07B, false, true, {}), EncoderCrc(0x141, true, true, {})};
  const std::vector<std::size_t> frame_of = FrameOfEachRecord(records);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const bool broken = frame_of[i] == 2;
    const json& check = records[i]["check"];
    EXPECT_EQ(Columns(lines[i]).check, broken ? "incomplete" : "ok") << lines[i];
    EXPECT_EQ(check["complete"], !broken) << records[i].dump();
    EXPECT_EQ(check["errorFrame"], broken) << records[i].dump();
    EXPECT_EQ(check["failures"], json::array());
    if (broken) {
      EXPECT_EQ(check["crc"], "unchecked");
    } else {
      EXPECT_EQ(check["crc"], "ok") << records[i].dump();
      EXPECT_EQ(check["computed"], crcs[frame_of[i]]) << records[i].dump();
      EXPECT_EQ(check["received"], crcs[frame_of[i]]);
    }
  }

  // --only-errors: the broken frame's records, its error frame among them.
  const RunResult only_table = Canfd({"demo", "--only-errors"});
  const RunResult only_jsonl = Canfd({"demo", "--only-errors", "--format", "jsonl"});
  std::vector<std::string> want_lines;
  std::vector<std::string> want_json;
  const std::vector<std::string> json_lines = Lines(jsonl.out);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (frame_of[i] == 2) {
      want_lines.push_back(lines[i]);
      want_json.push_back(json_lines[i]);
    }
  }
  // Makes sure the filter has something to keep: an empty expectation would let an empty output
  // pass.
  ASSERT_EQ(want_lines.size(), 11u);
  // The closing lines are taken from the unfiltered run, so the filter must leave the totals of
  // the whole decode unchanged. The JSON lines have no such closing part.
  want_lines.insert(want_lines.end(), lines.end() - 2, lines.end());
  EXPECT_EQ(Lines(only_table.out), want_lines);
  EXPECT_EQ(Lines(only_jsonl.out), want_json);
}

// ---------------------------------------------------------------------------
// Real recordings of one CAN FD frame each, sent by a controller and acknowledged.

struct Recording {
  // Looked up through SharedCapture, and up to its first dot also the name of the test.
  const char* file;
  bool extended;
  bool brs;
  // Length of the data field, whose bytes count up from 0.
  std::size_t bytes;
};

// GoogleTest finds this overload by the argument's type and uses it in messages; otherwise it
// would print the raw bytes of the struct.
void PrintTo(const Recording& r, std::ostream* os) {
  *os << r.file;
}

class HostCheckRecordings : public ::testing::TestWithParam<Recording> {};

TEST_P(HostCheckRecordings, TheRecordedFramePassesEveryCheck) {
  const Recording& r = GetParam();
  const std::filesystem::path path = SharedCapture(r.file);
  // A checkout without the recordings skips the test and does not fail it.
  if (!std::filesystem::exists(path)) {
    GTEST_SKIP() << "no recording " << path;
  }
  const std::vector<std::string> args = {"decode", path.string(), "--header-rate",
                                         "1M",     "--data-rate", "2M"};
  std::vector<std::string> jsonl_args = args;
  jsonl_args.insert(jsonl_args.end(), {"--format", "jsonl"});
  const RunResult table = Canfd(args);
  const RunResult jsonl = Canfd(jsonl_args);
  ASSERT_EQ(table.status, 0) << table.err;
  ASSERT_EQ(jsonl.status, 0) << jsonl.err;

  // The frame in the recording is rebuilt from its known content, which gives a CRC and a stuff
  // count that owe nothing to the decoder.
  cantest::FrameSpec sent;
  sent.fd = true;
  sent.extended = r.extended;
  sent.id = 0x42;
  sent.brs = r.brs;
  for (std::size_t i = 0; i < r.bytes; ++i) {
    sent.data.push_back(static_cast<U8>(i));
  }
  const cantest::EncodedFrame encoded = cantest::EncodeFrame(sent);

  const std::vector<std::string> lines = Lines(table.out);
  const std::vector<json> records = ParseJsonLines(jsonl.out);
  // One record for each data byte and four others, so 12 records for 8 bytes and 68 for 64.
  ASSERT_EQ(records.size(), r.bytes + 4);
  ASSERT_EQ(lines.size(), records.size() + 2);
  EXPECT_EQ(lines.back(), Summary(1, 1, 0, 0));
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(Columns(lines[i]).check, "ok") << lines[i];
    const json& check = records[i]["check"];
    EXPECT_EQ(check["crc"], "ok");
    EXPECT_EQ(check["computed"], encoded.crc);
    EXPECT_EQ(check["brs"], r.brs);
    EXPECT_EQ(check["esi"], false) << "the sender was error active";
    // The stuff count field of an FD frame has three bits, so it carries the count modulo 8: 13
    // stuff bits are sent as 5.
    EXPECT_EQ(check["stuffCount"]["computed"], encoded.stuffCount % 8);
    EXPECT_EQ(check["stuffCount"]["parity"], "ok");
  }

  std::vector<std::string> only_args = args;
  only_args.push_back("--only-errors");
  const RunResult only = Canfd(only_args);
  EXPECT_EQ(Lines(only.out), std::vector<std::string>(lines.end() - 2, lines.end()))
      << "no record fails";
}

INSTANTIATE_TEST_SUITE_P(
    Captures, HostCheckRecordings,
    ::testing::Values(Recording{"can_fd_std_brs_8.sr", false, true, 8},
                      Recording{"can_fd_ext_brs_64.sr", true, true, 64},
                      Recording{"can_fd_std_without_brs_8.sr", false, false, 8},
                      Recording{"can_fd_ext_without_brs_64.sr", true, false, 64}),
    [](const auto& param_info) {
      // Test names may hold letters, digits and underscores but no dot, so the extension is cut
      // off: "can_fd_std_brs_8.sr" becomes "can_fd_std_brs_8".
      const std::string name = param_info.param.file;
      return name.substr(0, name.find('.'));
    });

// ---------------------------------------------------------------------------
// Encoder traffic in which one frame carries a flipped CRC bit, on a line read as it is
// and on an inverted one.

class HostCheckFlippedCrc : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    // The parameter says whether the line is inverted. Decode() passes --inverted by the same
    // parameter, so the two must stay in step.
    traffic = MixedLine(GetParam());
    WriteFile(dir.Path("mixed.vcd"), VcdText(traffic.line, "10 ns", 1));
  }
  // Runs `canfd` on the file that SetUp wrote; the extra options go after the common ones.
  RunResult Decode(std::vector<std::string> extra) {
    std::vector<std::string> args = {"decode", dir.Path("mixed.vcd"), "--channel",
                                     "rx",     "--data-rate",         "4M"};
    if (GetParam()) {
      args.push_back("--inverted");
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return Canfd(args);
  }
  TempDir dir;
  MixedTraffic traffic;
};

TEST_P(HostCheckFlippedCrc, OnlyThatFrameFails) {
  const RunResult table = Decode({});
  const RunResult jsonl = Decode({"--format", "jsonl"});
  ASSERT_EQ(table.status, 0) << table.err;
  ASSERT_EQ(jsonl.status, 0) << jsonl.err;
  const std::vector<std::string> lines = Lines(table.out);
  const std::vector<json> records = ParseJsonLines(jsonl.out);
  ASSERT_EQ(lines.size(), records.size() + 2);
  const std::vector<std::size_t> frame_of = FrameOfEachRecord(records);
  // Every frame sent must have been found, or the index into traffic.frames below would pair
  // records with the wrong frame or run past the end.
  ASSERT_EQ(frame_of.back() + 1, traffic.frames.size());
  // A wrong CRC makes a frame fail but not incomplete, so all frames count as complete.
  EXPECT_EQ(lines.back(), Summary(traffic.frames.size(), traffic.frames.size(), 1, 1));

  std::vector<std::string> failing_lines;
  // Start values that the first failing record replaces in both min and max.
  U64 failing_start = ~U64{0};
  U64 failing_end = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const SentFrame& sent = traffic.frames[frame_of[i]];
    const json& check = records[i]["check"];
    EXPECT_EQ(Columns(lines[i]).check, sent.crcFlipped ? "crc" : "ok") << lines[i];
    EXPECT_EQ(check["crc"], sent.crcFlipped ? "mismatch" : "ok") << records[i].dump();
    // The computed CRC must be the right one, since the data arrived unchanged, while the received
    // one must show the flipped bit just as it was sent.
    EXPECT_EQ(check["computed"], sent.crc) << records[i].dump();
    EXPECT_EQ(check["received"], sent.crcSent) << records[i].dump();
    EXPECT_EQ(check["complete"], true);
    EXPECT_EQ(check["stuff"], "ok");
    EXPECT_EQ(check["form"], "ok");
    EXPECT_EQ(check["failures"].size(), sent.crcFlipped ? 1u : 0u) << records[i].dump();
    if (sent.crcFlipped) {
      EXPECT_EQ(check["failures"][0]["check"], "crc");
      failing_lines.push_back(lines[i]);
      failing_start = std::min(failing_start, records[i]["start"].get<U64>());
      failing_end = std::max(failing_end, records[i]["end"].get<U64>());
    }
  }
  ASSERT_EQ(failing_lines.size(), traffic.frames[kFlippedFrame].spec.data.size() + 4);

  // --only-errors: that frame's records and the whole decode's summaries; with the
  // markers, only those within that frame.
  const RunResult only = Decode({"--only-errors"});
  std::vector<std::string> want = failing_lines;
  want.insert(want.end(), lines.end() - 2, lines.end());
  EXPECT_EQ(Lines(only.out), want);

  const RunResult only_markers = Decode({"--only-errors", "--markers"});
  ASSERT_EQ(only_markers.status, 0) << only_markers.err;
  std::size_t markers = 0;
  // The output also holds record and summary lines; those without the marker text are passed over.
  for (const std::string& line : Lines(only_markers.out)) {
    const std::size_t at = line.find("marker at sample ");
    if (at != std::string::npos) {
      // 17 is the length of "marker at sample ", and stoull stops at the first character after the
      // digits.
      const U64 sample = std::stoull(line.substr(at + 17));
      EXPECT_GE(sample, failing_start) << line;
      EXPECT_LE(sample, failing_end) << line;
      ++markers;
    }
  }
  const cantest::EncodedFrame encoded = cantest::EncodeFrame(traffic.frames[kFlippedFrame].spec);
  // The index of a bit counted from 0 is also the number of bits before it, which gives the lower
  // bound for the markers.
  EXPECT_GE(markers, cantest::IndexOfBit(encoded, cantest::BitKind::AckDelim))
      << "a marker for each bit up to the ACK delimiter at least";
}

INSTANTIATE_TEST_SUITE_P(Lines, HostCheckFlippedCrc, ::testing::Bool(), [](const auto& param_info) {
  return std::string(param_info.param ? "inverted" : "not_inverted");
});

} // namespace
