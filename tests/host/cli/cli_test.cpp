// The canfd command line end to end: the demo, decoding of captures written by the
// tests, JSON lines read back, the export file, settings strings, progress, the tail
// held after a capture, and every error path with its message and exit status.
#include <gtest/gtest.h>

#include <cstdio>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "CanTestEncoder.h"
#include "HostFixtures.h"
#include "TestSeed.h"

using namespace hostfixtures;
using nlohmann::json;

namespace {

// The text column of a table line: what follows the time, the packet number and the
// frame check.
std::string TableText(const std::string& line) {
  // The first column may be padded on the left; without this skip, that padding would be taken for
  // a column gap.
  std::size_t at = line.find_first_not_of(' ');
  for (int column = 0; column < 3; ++column) {
    at = line.find("  ", at);
    at = line.find_first_not_of(' ', at);
  }
  return line.substr(at);
}

// The record summary: the line before the check summary that ends the table.
std::string RecordSummary(const std::string& out) {
  const std::vector<std::string> lines = Lines(out);
  return lines.size() < 2 ? "" : lines[lines.size() - 2];
}

// Takes the second column: from the first non-space after the first gap up to the next gap. A
// record that belongs to no packet shows "-" here.
std::string TablePacket(const std::string& line) {
  std::size_t at = line.find_first_not_of(' ');
  at = line.find_first_not_of(' ', line.find("  ", at));
  return line.substr(at, line.find("  ", at) - at);
}

// The table texts of one classic frame as the simulation builds it, with its CRC from
// the independent encoder.
std::vector<std::string> ClassicFrameTexts(U32 id, bool extended, bool remote,
                                           const std::vector<U8>& data) {
  cantest::FrameSpec sent;
  sent.id = id;
  sent.extended = extended;
  sent.remote = remote;
  sent.data = data;
  // The CRC comes from the test encoder and not from the program's output, so a decoder that
  // computes a wrong CRC cannot confirm itself.
  const cantest::EncodedFrame encoded = cantest::EncodeFrame(sent);
  std::vector<std::string> texts;
  // An 11-bit identifier is formatted at width 12 and a 29-bit one at 32, so the expected text has
  // whole hexadecimal digits, with leading zeros counted in.
  texts.push_back(std::string(extended ? "Extended" : "Standard") + " CAN Identifier: " +
                  Number(id, Hexadecimal, extended ? 32 : 12) + (remote ? " (RTR)" : ""));
  texts.push_back("Control Field: " + Number(data.size(), Hexadecimal, 4) + " bytes");
  for (U8 byte : data) {
    texts.push_back("Data Field Byte: " + Number(byte, Hexadecimal, 8));
  }
  texts.push_back("CRC value: " + Number(encoded.crc, Hexadecimal, 15));
  texts.push_back("ACK");
  return texts;
}

// ---------------------------------------------------------------------------
// The demo.

TEST(HostDemo, PrintsOneSimulatedCycleRecordByRecord) {
  // Runs on default settings. The 43 records are 12 for each of the two data frames, 11 for the
  // broken one (identifier, control, eight bytes, error) and 4 for each of the two remote frames:
  // 12 + 12 + 11 + 4 + 4.
  const RunResult run = Canfd({"demo"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = Lines(run.out);
  // Must be an ASSERT, since the later checks index into the lines.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(RecordSummary(run.out), "frames: 5, packets: 4, error frames: 1, records: 43");

  // The cycle: base and extended data frames, an extended one broken off after its
  // data by an error flag, base and extended remote frames; payload 00 to 07.
  const std::vector<U8> payload = {0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<std::pair<std::string, std::string>> expected; // packet, text
  // Pairs each text of a frame with the packet column its line should show, keeping the order in
  // which the calls are made.
  auto add = [&](const std::vector<std::string>& texts, const std::string& packet) {
    for (const std::string& text : texts) {
      expected.emplace_back(packet, text);
    }
  };
  add(ClassicFrameTexts(0x07B, false, false, payload), "0");
  add(ClassicFrameTexts(0x141, true, false, payload), "1");
  std::vector<std::string> broken = ClassicFrameTexts(0x1C8, true, false, payload);
  broken.resize(broken.size() - 2); // no CRC or ACK: the error flag starts inside the CRC
  broken.push_back("Error");
  // The broken frame takes no packet number, so the remote frame after it is packet 2, not 3.
  add(broken, "-");
  add(ClassicFrameTexts(0x07B, false, true, {}), "2");
  add(ClassicFrameTexts(0x141, true, true, {}), "3");

  // The two extra lines are the record summary and the check summary. This has to hold before the
  // loop, which reads one line for each expected record.
  ASSERT_EQ(lines.size(), expected.size() + 2);
  // Starts below zero so that a first record at time 0 would still pass the strict comparison.
  double previous_time = -1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(TablePacket(lines[i]), expected[i].first) << lines[i];
    EXPECT_EQ(TableText(lines[i]), expected[i].second) << lines[i];
    // std::stod skips leading blanks and stops at the first character that is not part of the
    // number, so the whole line can be passed to read its time column.
    const double time = std::stod(lines[i]);
    EXPECT_GT(time, previous_time) << lines[i];
    previous_time = time;
  }
}

// Simulates, writes the capture, decodes it again and compares the two outputs as text. Markers
// are included, so sample positions have to survive the trip through the file as well as the
// decoded values.
TEST(HostDemo, VcdItWritesDecodesToTheSameRecords) {
  TempDir dir;
  // The rates differ in how well they fit a time scale: 40M gives a period of exactly 25 ns, while
  // 3333333 gives about 300.00003 ns, so time stamps must be rounded when written and turned back
  // into the same sample numbers when read.
  for (const std::vector<std::string>& rate : std::vector<std::vector<std::string>>{
           {}, {"--sample-rate", "40M"}, {"--sample-rate", "3333333"}}) {
    std::vector<std::string> demo = {"demo",  "--cycles",  "2",           "--format",
                                     "jsonl", "--markers", "--write-vcd", dir.Path("demo.vcd")};
    demo.insert(demo.end(), rate.begin(), rate.end());
    const RunResult simulated = Canfd(demo);
    ASSERT_EQ(simulated.status, 0) << simulated.err;
    std::vector<std::string> decode = {"decode", dir.Path("demo.vcd"), "--format", "jsonl",
                                       "--markers"};
    // The decode gets the same rate as the simulation; with another one the sample numbers in the
    // JSON lines would differ even for a correct file.
    decode.insert(decode.end(), rate.begin(), rate.end());
    const RunResult decoded = Canfd(decode);
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    // Compared ahead of the full text so that a missing or extra record shows up as two plain
    // counts.
    EXPECT_EQ(Lines(decoded.out).size(), Lines(simulated.out).size());
    EXPECT_EQ(decoded.out, simulated.out) << "at rate " << (rate.empty() ? "default" : rate[1]);
    // Equal outputs could still both be wrong, so the first record is also checked against a known
    // value.
    EXPECT_EQ(ParseJsonLines(simulated.out).front()["text"],
              "Standard CAN Identifier: " + Number(0x07B, Hexadecimal, 12));
  }
}

// Both options limit the simulation: --cycles by whole rounds of the five demo frames, --samples
// by length, which may end partway through a round.
TEST(HostDemo, CyclesAndSamplesChooseHowMuchIsSimulated) {
  const RunResult two = Canfd({"demo", "--cycles", "2"});
  ASSERT_EQ(two.status, 0) << two.err;
  const std::vector<std::string> lines = Lines(two.out);
  EXPECT_EQ(RecordSummary(two.out), "frames: 10, packets: 8, error frames: 2, records: 86");
  // The first cycle fills indexes 0 to 42. Index 43 is the second cycle's identifier, 44 its
  // control field and 45 its first data byte.
  EXPECT_EQ(TableText(lines[43 + 2]), "Data Field Byte: " + Number(1, Hexadecimal, 8))
      << "the second cycle's payload starts at 01";

  // 43000 samples at 100 MHz end in the idle after the error flag: the two data frames
  // and the broken one, no remote frame.
  const RunResult cut = Canfd({"demo", "--samples", "43000"});
  ASSERT_EQ(cut.status, 0) << cut.err;
  // The 35 records are 12 + 12 for the two whole data frames and 11 for the broken one.
  EXPECT_EQ(RecordSummary(cut.out), "frames: 3, packets: 2, error frames: 1, records: 35");
}

// ---------------------------------------------------------------------------
// Decoding captures made from frames the test encoder built.

class HostDecode : public ::testing::Test {
protected:
  void SetUp() override {
    reference = ReferenceLine(false);
    // One tick of 10 ns per sample makes this a 100 MHz capture, the rate the CSV runs have to
    // state explicitly.
    WriteFile(dir.Path("ref.vcd"), VcdText(reference.line, "10 ns", 1));
    // Rows exist just where a level changes, so their spacing does not reveal the sample rate; the
    // decoding tests therefore pass --sample-rate 100M for this file.
    WriteFile(dir.Path("ref.csv"), CsvText(reference.line, CsvRows::ChangesOnly));
    WriteSr(dir.Path("ref.sr"), reference.line, SrLayout{});
  }
  TempDir dir;
  ReferenceTraffic reference;
  const std::vector<std::string> rates = {"--header-rate", "1M", "--data-rate", "4M"};

  // Takes the arguments by value because it appends the rates to its own copy.
  RunResult Decode(std::vector<std::string> args) {
    args.insert(args.end(), rates.begin(), rates.end());
    return Canfd(args);
  }
};

// Rebuilds the expected records from the frames that were sent and walks the JSON objects in step
// with them, then checks that what follows is markers. The table output of the same capture is
// read alongside, so the two formats are also checked against each other.
TEST_F(HostDecode, JsonLinesReadBackAsTheEncodedFrames) {
  const RunResult run =
      Decode({"decode", dir.Path("ref.vcd"), "--channel", "rx", "--format", "jsonl", "--markers"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<json> objects = ParseJsonLines(run.out);

  const RunResult table = Decode({"decode", dir.Path("ref.vcd"), "--channel", "rx"});
  ASSERT_EQ(table.status, 0) << table.err;
  const std::vector<std::string> table_lines = Lines(table.out);

  // Runs on across frames: it is the position in the JSON output, the expected "index" value and
  // the line number in the table, and ends as the total record count.
  std::size_t record = 0;
  std::size_t stuff_bits = 0;
  for (std::size_t f = 0; f < reference.frames.size(); ++f) {
    const cantest::FrameSpec& sent = reference.frames[f];
    const cantest::EncodedFrame encoded = cantest::EncodeFrame(sent);
    for (const cantest::EncodedBit& bit : encoded.bits) {
      // Adds a bool, so each stuff bit of either kind counts 1. The sum is compared with the
      // markers flagged as stuff at the end.
      stuff_bits +=
          bit.kind == cantest::BitKind::DynamicStuff || bit.kind == cantest::BitKind::FixedStuff;
    }
    // The identifier kind depends on both the format and the identifier length. The control
    // field's word1 is expected to be the number of payload bytes, not the length code.
    std::vector<std::pair<std::string, U64>> want = {
        {sent.fd ? (sent.extended ? "FdExtendedId" : "FdStandardId")
                 : (sent.extended ? "ExtendedId" : "StandardId"),
         sent.id},
        {"ControlField", sent.data.size()}};
    for (U8 byte : sent.data) {
      want.emplace_back("DataByteField", byte);
    }
    want.emplace_back("CrcField", encoded.crc);
    // A value of 1 stands for an acknowledged frame.
    want.emplace_back("AckField", 1);
    for (const auto& [kind, value] : want) {
      // Stops the test before an index past the end when the program printed too few records.
      ASSERT_LT(record, objects.size());
      const json& object = objects[record];
      EXPECT_EQ(object["index"], record);
      EXPECT_EQ(object["kind"], kind) << object.dump();
      EXPECT_EQ(object["word1"], value) << object.dump();
      // Both reference frames are complete, so the frame index and the packet number agree.
      EXPECT_EQ(object["packet"], f) << object.dump();
      EXPECT_LE(object["start"].get<U64>(), object["end"].get<U64>());
      EXPECT_LE(object["end"].get<U64>(), reference.line.lastSample);
      // Works because the table prints the same records in the same order and this table run has
      // no markers between them.
      EXPECT_EQ(object["text"], TableText(table_lines[record])) << "jsonl and table agree";
      ++record;
    }
  }
  // Then the markers, in sample order, stuff bits marked apart.
  std::size_t stuff_markers = 0;
  U64 previous = 0;
  // Without this, output holding no markers at all would pass the loop below unchecked.
  ASSERT_GT(objects.size(), record);
  for (std::size_t i = record; i < objects.size(); ++i) {
    ASSERT_TRUE(objects[i].contains("marker")) << objects[i].dump();
    // Equal positions are allowed; going backwards is not.
    EXPECT_GE(objects[i]["marker"].get<U64>(), previous);
    previous = objects[i]["marker"].get<U64>();
    stuff_markers += objects[i]["stuff"].get<bool>() ? 1 : 0;
  }
  EXPECT_EQ(stuff_markers, stuff_bits);
  EXPECT_EQ(RecordSummary(table.out),
            "frames: 2, packets: 2, error frames: 0, records: " + std::to_string(record));
}

TEST_F(HostDecode, EveryFormatGivesTheSameOutput) {
  const RunResult vcd = Decode({"decode", dir.Path("ref.vcd"), "--channel", "rx", "--markers"});
  ASSERT_EQ(vcd.status, 0) << vcd.err;
  // The two other runs have no status check of their own: if one fails, its output differs from
  // the VCD run's and its error text is shown with the mismatch.
  const RunResult csv = Decode(
      {"decode", dir.Path("ref.csv"), "--channel", "rx", "--markers", "--sample-rate", "100M"});
  // The signal has a different name in the session file, which must not affect the decoded output.
  const RunResult sr = Decode({"decode", dir.Path("ref.sr"), "--channel", "CAN_RX", "--markers"});
  EXPECT_EQ(csv.out, vcd.out) << csv.err;
  EXPECT_EQ(sr.out, vcd.out) << sr.err;
}

TEST_F(HostDecode, DisplayBaseReachesTheTexts) {
  const RunResult run = Decode({"decode", dir.Path("ref.vcd"), "--channel", "rx", "--base", "dec"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The first reference frame has identifier 0x123, which is 291 in decimal.
  EXPECT_EQ(TableText(Lines(run.out)[0]), "Standard CAN Identifier: " + Number(0x123, Decimal, 12));
}

// Prints the settings of a fully specified run, feeds the string back in place of those options
// and expects identical output. The last run shows that the channel choice really came from the
// string, since the same file without it is refused.
TEST_F(HostDecode, SettingsStringRoundTripsAndNamesTheSignal) {
  // rx is the second signal of the CSV file; the string keeps that choice.
  const RunResult printed =
      Decode({"decode", dir.Path("ref.csv"), "--channel", "rx", "--print-settings"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  // The string has to be a single line, because it is passed on whole as one argument.
  ASSERT_EQ(Lines(printed.out).size(), 1u);
  const std::string settings = Lines(printed.out)[0];

  const RunResult explicit_options = Decode(
      {"decode", dir.Path("ref.csv"), "--channel", "rx", "--sample-rate", "100M", "--markers"});
  // Goes through Canfd and not Decode: Decode would add the bit rates and hide a string that had
  // lost them. The sample rate is given again because the printing run was not told it.
  const RunResult from_string = Canfd({"decode", dir.Path("ref.csv"), "--settings", settings,
                                       "--sample-rate", "100M", "--markers"});
  ASSERT_EQ(from_string.status, 0) << from_string.err;
  EXPECT_EQ(from_string.out, explicit_options.out);

  const RunResult without = Canfd({"decode", dir.Path("ref.csv"), "--sample-rate", "100M"});
  EXPECT_EQ(without.status, 1) << "two signals and nothing that chooses";
}

// Names are listed with their scope, although the other tests select the signal by its short name
// "rx". The four-bit bus appears too, with its width.
TEST_F(HostDecode, ListChannelsNamesEverySignal) {
  const RunResult run = Canfd({"decode", dir.Path("ref.vcd"), "--list-channels"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "top.other\ntop.bus[3:0]  (4 bits wide)\ntop.rx\n");
}

// Compares a run without a terminal, one with it and one with --no-progress. The final argument of
// Canfd makes the program treat standard error as a terminal; Decode cannot pass it, which is why
// the rates are written out here.
TEST_F(HostDecode, ProgressIsDrawnOnlyOnATerminal) {
  const RunResult quiet = Decode({"decode", dir.Path("ref.vcd"), "--channel", "rx"});
  ASSERT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  // An export is requested so that the third bar appears beside those for decoding and printing.
  const RunResult drawn = Canfd({"decode", dir.Path("ref.vcd"), "--channel", "rx", "--header-rate",
                                 "1M", "--data-rate", "4M", "--export", dir.Path("out.csv")},
                                true);
  ASSERT_EQ(drawn.status, 0);
  EXPECT_NE(drawn.err.find("decoding   ["), std::string::npos) << drawn.err;
  EXPECT_NE(drawn.err.find("] 100%"), std::string::npos) << drawn.err;
  EXPECT_NE(drawn.err.find("printing   ["), std::string::npos) << drawn.err;
  EXPECT_NE(drawn.err.find("exporting  ["), std::string::npos) << drawn.err;
  // Carriage return followed by the ANSI sequence that erases to the end of the line. Ending on it
  // means no remains of a bar are left in front of the shell prompt.
  const std::string cleared = "\r\x1b[K";
  ASSERT_GE(drawn.err.size(), cleared.size());
  EXPECT_EQ(drawn.err.substr(drawn.err.size() - cleared.size()), cleared)
      << "the last bar is cleared";
  EXPECT_EQ(drawn.out, quiet.out) << "progress goes to standard error only";
  const RunResult off = Canfd({"decode", dir.Path("ref.vcd"), "--channel", "rx", "--header-rate",
                               "1M", "--data-rate", "4M", "--no-progress"},
                              true);
  EXPECT_EQ(off.err, "");
}

TEST_F(HostDecode, TimesNameEveryStepInOrder) {
  const RunResult run = Decode({"decode", dir.Path("ref.vcd"), "--channel", "rx", "--times"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> steps;
  for (const std::string& line : Lines(run.err)) {
    char step[32] = {};
    double seconds = -1;
    // sscanf returns the number of converted fields, so 2 means both the step name and the time
    // were read. The width 31 leaves room for the terminating NUL in the 32-byte buffer.
    ASSERT_EQ(std::sscanf(line.c_str(), "canfd: %31s took %lf s", step, &seconds), 2) << line;
    EXPECT_GE(seconds, 0);
    steps.push_back(step);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"reading", "decoding", "printing"}));
  // The timing lines must not leak into standard output, so the result equals that of a run
  // without --times.
  EXPECT_EQ(run.out, Decode({"decode", dir.Path("ref.vcd"), "--channel", "rx"}).out);
}

// Compares printed settings strings instead of decoding: two option lists mean the same if they
// print the same string. With a header rate of 500k and no data rate, the data rate becomes 500k
// too.
TEST(HostSettings, DataRateFollowsAGivenHeaderRate) {
  auto settings = [](std::vector<std::string> args) {
    args.insert(args.begin(), "demo");
    args.push_back("--print-settings");
    const RunResult run = Canfd(args);
    // EXPECT is needed here because a failing ASSERT returns without a value, which a lambda
    // returning a string does not allow.
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  };
  EXPECT_EQ(settings({"--header-rate", "500k"}),
            settings({"--header-rate", "500k", "--data-rate", "500k"}));
  EXPECT_NE(settings({"--header-rate", "500k"}),
            settings({"--header-rate", "500k", "--data-rate", "1M"}));
  EXPECT_EQ(settings({}), settings({"--header-rate", "1M", "--data-rate", "1M"}))
      << "the plug-in's defaults";
  EXPECT_NE(settings({"--inverted"}), settings({}));
  // Uses at() so that empty output raises an exception instead of reading past the end.
  const std::string inverted = Lines(settings({"--inverted", "--header-rate", "250k"})).at(0);
  EXPECT_EQ(settings({"--settings", inverted}), settings({"--inverted", "--header-rate", "250k"}));
  // An option given beside --settings overrides that one field: the polarity changes back while
  // the 250k from the string stays.
  EXPECT_EQ(settings({"--settings", inverted, "--not-inverted"}),
            settings({"--header-rate", "250k"}));
}

// ---------------------------------------------------------------------------
// A frame whose end of frame reaches past the last sample.

TEST(HostTailHold, FrameEndingInsideTheLastSamplesIsDecodedComplete) {
  for (bool inverted : {false, true}) {
    cantest::BusTiming timing{kReferenceRate, 1e6, 4e6};
    timing.inverted = inverted;
    cantest::BusWriter bus(timing);
    bus.Idle(12);
    cantest::FrameSpec first;
    first.id = 0x100;
    first.data = {0xA5};
    bus.WriteFrame(first);
    bus.Idle(3);
    cantest::FrameSpec last;
    last.fd = true;
    last.id = 0x200;
    last.data = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<cantest::PlacedBit> bits = bus.WriteFrame(last);
    ChannelCapture line = bus.Finish(0);
    // The capture stops two bit times into the end of frame.
    std::size_t eof = 0;
    // Finds the first end-of-frame bit of the last frame. The next index is still inside the
    // field, so the cut keeps two of its seven recessive bits.
    while (bits[eof].bit.kind != cantest::BitKind::Eof) {
      ++eof;
    }
    line.lastSample = bits[eof + 1].endSample;

    TempDir dir;
    WriteFile(dir.Path("cut.vcd"), VcdText(line, "10 ns", 1));
    std::vector<std::string> args = {"decode", dir.Path("cut.vcd"), "--channel",
                                     "rx",     "--data-rate",       "4M"};
    if (inverted) {
      args.push_back("--inverted");
    }
    const RunResult held = Canfd(args);
    ASSERT_EQ(held.status, 0) << held.err;
    // The first frame gives 5 records (identifier, control, one byte, CRC, ACK) and the last one
    // 12, as it has eight bytes: 17 together.
    EXPECT_EQ(RecordSummary(held.out), "frames: 2, packets: 2, error frames: 0, records: 17")
        << (inverted ? "inverted" : "");
    // Turns the hold off. The two arguments go at the very end, so they can be removed again
    // below.
    args.insert(args.end(), {"--tail-bits", "0"});
    const RunResult lost = Canfd(args);
    ASSERT_EQ(lost.status, 0) << lost.err;
    EXPECT_EQ(RecordSummary(lost.out), "frames: 1, packets: 1, error frames: 0, records: 5")
        << "without the hold the capture ends inside the last frame's end of frame";

    // A capture that stops in the dominant ACK slot is not held: holding it would make
    // an error flag of it.
    std::size_t slot = 0;
    while (bits[slot].bit.kind != cantest::BitKind::AckSlot) {
      ++slot;
    }
    // The middle of the slot, so the capture is certain to end while the line is dominant.
    line.lastSample = (bits[slot].startSample + bits[slot].endSample) / 2;
    // The edge that closes the ACK slot now lies past the last sample, so the line is normalized
    // before it is written. The earlier cut had no later edge, as the line stays recessive from
    // there on.
    line.Normalize();
    WriteFile(dir.Path("cut.vcd"), VcdText(line, "10 ns", 1));
    // Drops "--tail-bits 0" again, so this run has the default hold and still must not complete
    // the frame.
    args.resize(args.size() - 2);
    const RunResult dominant = Canfd(args);
    ASSERT_EQ(dominant.status, 0) << dominant.err;
    EXPECT_EQ(RecordSummary(dominant.out), "frames: 1, packets: 1, error frames: 0, records: 5");
  }
}

// ---------------------------------------------------------------------------
// The export file of a capture encoded from the bus rules, the same traffic as the
// rendering tests' golden export (tests/data/golden_export.csv).

TEST(HostExport, MatchesTheGoldenExportFile) {
  const std::string golden = ReadFile(std::string(CANFD_TEST_DATA_DIR) + "/golden_export.csv");
  // A missing or empty golden file should fail here and not as a confusing mismatch at the end.
  ASSERT_FALSE(golden.empty());
  auto classic = [](U32 id, bool extended, std::vector<U8> data) {
    cantest::FrameSpec sent;
    sent.id = id;
    sent.extended = extended;
    sent.data = std::move(data);
    return sent;
  };
  auto fd = [&](U32 id, bool extended, bool brs, std::vector<U8> data) {
    cantest::FrameSpec sent = classic(id, extended, std::move(data));
    sent.fd = true;
    sent.brs = brs;
    return sent;
  };
  // Steps by 0x11 and wraps at 256 through the cast: from 0xA5 the sixth byte is 0xFA and the
  // seventh 0x0B. The counts used above eight, 12 and 20, are lengths CAN FD can express.
  auto counting = [](U8 first, std::size_t count) {
    std::vector<U8> bytes;
    for (std::size_t i = 0; i < count; ++i) {
      bytes.push_back(static_cast<U8>(first + 0x11 * i));
    }
    return bytes;
  };
  cantest::FrameSpec remote = classic(0x3A5, false, {});
  remote.remote = true;
  // A remote frame carries no data, so the length it asks for must be set on its own and cannot
  // follow from the payload.
  remote.dlc = 3;
  cantest::FrameSpec remote_extended = classic(0x00ABCDEF, true, {});
  remote_extended.remote = true;
  remote_extended.dlc = 0;
  cantest::FrameSpec nak = classic(0x555, false, {0x55});
  nak.ack = false;
  const cantest::FrameSpec broken = classic(0x2F0, false, {0xC3, 0x3C, 0x99});

  // At 40 MHz a bit at 500 kbit/s spans 80 samples and one at 2 Mbit/s spans 20.
  cantest::BusWriter writer({40e6, 500000, 2000000});
  writer.Idle(16);
  for (const cantest::FrameSpec& sent :
       {classic(0x123, false, {0x11, 0x22}),
        classic(0x123u << 18 | 1u, true, {0xDE, 0xAD, 0xBE, 0xEF}), remote,
        fd(0x0AB, false, true, counting(0x00, 12)), fd(0x01ABCDEF, true, false, counting(0xA5, 8)),
        broken, nak, fd(0x456, false, true, counting(0x01, 20)), remote_extended,
        classic(0x000, false, {})}) {
    // The loop variable does not tell which entry it came from, so the broken frame is recognized
    // by its identifier, which must stay unique in this list.
    if (sent.id == broken.id) {
      const cantest::EncodedFrame encoded = cantest::EncodeFrame(sent);
      // Data bit 12 of 24 lies in the second of the three bytes, so the error cuts the payload
      // short after a complete first byte.
      writer.WriteFrameWithError(sent, cantest::IndexOfBit(encoded, cantest::BitKind::Data, 12));
      // Longer than the gap after a good frame: an error delimiter takes eight recessive bits and
      // the space between frames three more, and 12 covers both.
      writer.Idle(12);
    } else {
      writer.WriteFrame(sent);
      writer.Idle(4);
    }
  }
  TempDir dir;
  // 40 MHz has no VCD time scale of its own: 1 ns ticks, 25 to a sample.
  WriteFile(dir.Path("golden.vcd"), VcdText(writer.Finish(), "1 ns", 25));
  const RunResult run =
      Canfd({"decode", dir.Path("golden.vcd"), "--channel", "rx", "--sample-rate", "40M",
             "--header-rate", "500k", "--data-rate", "2M", "--export", dir.Path("export.csv")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(dir.Path("export.csv")), golden);
}

// ---------------------------------------------------------------------------
// Errors: one line on standard error, a non-zero status, nothing on standard output.

struct ErrorCase {
  // Becomes part of the test's name, so it has to be unique and consist of letters and digits.
  const char* name;
  std::vector<std::string> args; // {dir} stands for the scratch directory
  // 2 where the command line itself is not acceptable, 1 where a file, a signal, the plug-in or
  // the settings are refused.
  int status;
  std::string message; // the whole of standard error, {dir} substituted
};

// GoogleTest finds this overload by argument type and uses it in failure messages; otherwise it
// would print the raw bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class HostErrors : public ::testing::TestWithParam<ErrorCase> {
protected:
  static std::string Fill(std::string text, const std::string& dir) {
    // Replaces each placeholder until none is left; 5 is the length of "{dir}". The directory name
    // must not contain the placeholder itself, or the loop would never end.
    for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) {
      text.replace(at, 5, dir);
    }
    return text;
  }
};

// Creates the whole set of input files for each case, so cases do not depend on one another or on
// their order. Arguments and expected message go through the same Fill, since the directory is
// known only at run time.
TEST_P(HostErrors, OneLineAndAnExitStatus) {
  const ErrorCase& c = GetParam();
  TempDir scratch;
  const std::string dir = scratch.Path("d");
  std::filesystem::create_directory(dir);
  const ReferenceTraffic reference = ReferenceLine(false);
  WriteFile(dir + "/ok.vcd", VcdText(reference.line, "10 ns", 1, "rx"));
  // The time stamp that goes back, #5 after #10, is on the sixth line, the number the expected
  // message gives.
  WriteFile(dir + "/bad.vcd", "$timescale 1ns $end\n$var wire 1 ! rx $end\n$enddefinitions $end\n"
                              "#10\n1!\n#5\n");
  // The bad value is in the fourth line, counting the header as the first.
  WriteFile(dir + "/bad.csv", "time,rx\n0,1\n0.5,1\n1,high\n");
  WriteFile(dir + "/bad.sr", "not a zip at all");
  std::vector<std::string> args;
  for (const std::string& arg : c.args) {
    args.push_back(Fill(arg, dir));
  }
  const RunResult run = Canfd(args);
  EXPECT_EQ(run.status, c.status);
  // An exact comparison, so an additional warning or a second line fails the case too.
  EXPECT_EQ(run.err, Fill(c.message, dir));
  EXPECT_EQ(run.out, "") << "no partial result";
}

// The texts for missing files and for the plug-in that cannot be opened contain the wording of the
// system's C library and loader, so these expectations hold on Linux with glibc. The failing
// exports also require an empty standard output: the program has to find the problem before it
// prints the table.
INSTANTIATE_TEST_SUITE_P(
    Cli, HostErrors,
    ::testing::Values(
        ErrorCase{"MissingFile",
                  {"decode", "{dir}/none.vcd"},
                  1,
                  "canfd: error: {dir}/none.vcd: No such file or directory\n"},
        ErrorCase{"Directory", {"decode", "{dir}"}, 1, "canfd: error: {dir}: is a directory\n"},
        ErrorCase{"MalformedVcd",
                  {"decode", "{dir}/bad.vcd"},
                  1,
                  "canfd: error: {dir}/bad.vcd:6: time stamp 5 goes back from 10\n"},
        ErrorCase{"MalformedCsv",
                  {"decode", "{dir}/bad.csv"},
                  1,
                  "canfd: error: {dir}/bad.csv:4: 'high' in column 'rx' is not 0 or 1\n"},
        ErrorCase{"MalformedZip",
                  {"decode", "{dir}/bad.sr"},
                  1,
                  "canfd: error: {dir}/bad.sr: not a readable sigrok session (zip): Not a zip "
                  "archive\n"},
        ErrorCase{"UnknownChannel",
                  {"decode", "{dir}/ok.vcd", "--channel", "tx"},
                  1,
                  "canfd: error: {dir}/ok.vcd: no signal named 'tx'; signals: 'top.other', "
                  "'top.bus[3:0]' (4 bits wide), 'top.rx'\n"},
        ErrorCase{"SeveralSignalsNoChoice",
                  {"decode", "{dir}/ok.vcd"},
                  1,
                  "canfd: error: {dir}/ok.vcd: holds several signals; choose one with "
                  "--channel: 'top.other', 'top.bus[3:0]' (4 bits wide), 'top.rx'\n"},
        ErrorCase{"SampleRateZero",
                  {"decode", "{dir}/ok.vcd", "--channel", "rx", "--sample-rate", "0"},
                  2,
                  "canfd: error: --sample-rate must be greater than 0, not 0\n"},
        ErrorCase{"SampleRateNotANumber",
                  {"demo", "--sample-rate", "fast"},
                  2,
                  "canfd: error: --sample-rate: 'fast' is not a whole number (500000, 500k, 2M)\n"},
        ErrorCase{"DataRateBelowHeaderRate",
                  {"demo", "--header-rate", "2M", "--data-rate", "1M"},
                  1,
                  "canfd: error: the plug-in refused the settings: Data rate must be greater "
                  "than or equal to header rate.\n"},
        ErrorCase{"DataRateNotAMultiple",
                  {"decode", "{dir}/ok.vcd", "--channel", "rx", "--data-rate", "1500k"},
                  1,
                  "canfd: error: the plug-in refused the settings: Data rate must be an integer "
                  "multiple of header rate.\n"},
        ErrorCase{"HeaderRateOutOfRange",
                  {"demo", "--header-rate", "9M"},
                  1,
                  "canfd: error: --header-rate 9000000 is outside 1 to 8000000 (Header Bit Rate "
                  "(Bits/S))\n"},
        ErrorCase{"ForeignSettingsString",
                  {"demo", "--settings", "\"Other Analyser\" 1 2 3"},
                  1,
                  "canfd: error: --settings: the plug-in refused the settings string: CAN-FD "
                  "Analyser: Settings string does not belong to...\n"},
        ErrorCase{
            "ExportNotWritable",
            {"decode", "{dir}/ok.vcd", "--channel", "rx", "--export", "{dir}/no/such/dir/out.csv"},
            1,
            "canfd: error: {dir}/no/such/dir/out.csv: cannot write the export file: No "
            "such file or directory\n"},
        ErrorCase{"ExportIntoADirectory",
                  {"demo", "--export", "{dir}"},
                  1,
                  "canfd: error: {dir}: cannot write the export file: is a directory\n"},
        ErrorCase{"VcdNotWritable",
                  {"demo", "--write-vcd", "{dir}/no/such/dir/demo.vcd"},
                  1,
                  "canfd: error: {dir}/no/such/dir/demo.vcd: cannot write the VCD file: No such "
                  "file or directory\n"},
        ErrorCase{"PluginMissing",
                  {"demo", "--plugin", "{dir}/none.so"},
                  1,
                  "canfd: error: {dir}/none.so: cannot load the plug-in: {dir}/none.so: cannot "
                  "open shared object file: No such file or directory\n"},
        ErrorCase{"BadBase",
                  {"demo", "--base", "octal"},
                  2,
                  "canfd: error: --base: octal not in {dec,hex,bin,ascii,asciihex} (see canfd "
                  "--help)\n"},
        ErrorCase{
            "NoSubcommand", {}, 2, "canfd: error: A subcommand is required (see canfd --help)\n"},
        ErrorCase{"StdinIsNoSession",
                  {"decode", "-", "--input-format", "sr"},
                  1,
                  "canfd: error: <stdin>: sigrok session files must be read from a file, not a "
                  "pipe\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A low rate is a warning, not an error: the status stays 0 and the table is still printed. The
// 4000000 Hz in the message is four times the default bit rate of 1M.
TEST(HostWarnings, SampleRateBelowTheMinimumStillDecodes) {
  const RunResult run = Canfd({"demo", "--sample-rate", "3M"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "canfd: warning: simulation: the sample rate of 3000000 Hz is below the "
                     "4000000 Hz the analyzer needs at these bit rates; the decode may be wrong\n");
  EXPECT_NE(run.out.find("records: "), std::string::npos);
}

TEST(HostPlugin, PluginWithoutTheEntryPointsIsRefused) {
  // The host library is a shared library, but no analyzer plug-in.
  const std::string library =
      std::filesystem::path(CANFD_PLUGIN_PATH).parent_path().string() + "/libanalyzer_sdk.so";
  const RunResult run = Canfd({"demo", "--plugin", library});
  EXPECT_EQ(run.status, 1);
  // rfind with position 0 tests whether the text starts with this prefix. What follows it is left
  // open.
  EXPECT_EQ(run.err.rfind("canfd: error: " + library +
                              ": not an analyzer plug-in: no entry point GetAnalyzerName",
                          0),
            0u)
      << run.err;
}

// Damages settings strings at random and requires a definite outcome each time: success, or a
// refusal with one line of error and no output. The seed appears in the failure messages so that a
// failing sequence can be repeated.
TEST(HostAnyBytes, SettingsStringsAreAcceptedOrRefused) {
  const U64 seed = testseed::Seed("HostAnyBytes.SettingsStringsAreAcceptedOrRefused", 606);
  std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
  int accepted = 0;
  int refused = 0;
  const std::string valid = Lines(Canfd({"demo", "--print-settings"}).out).at(0);
  for (int round = 0; round < 60; ++round) {
    // Even rounds alter a valid string, which gets past the first checks more often; odd rounds
    // build a short one from nothing.
    std::string text = round % 2 == 0 ? valid : std::string();
    const int edits = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < edits; ++i) {
      const char byte = static_cast<char>(1 + random() % 255); // no NUL in an argument
      // The test for an empty string comes first because a remainder by a size of zero is
      // undefined; the insertion below avoids it in the same way.
      if (!text.empty() && random() % 2 == 0) {
        text[random() % text.size()] = byte;
      } else {
        text.insert(text.empty() ? 0 : random() % text.size(), 1, byte);
      }
    }
    // Few samples keep the sixty simulations short.
    const RunResult run = Canfd({"demo", "--settings", text, "--samples", "20000"});
    // 1: the plug-in's refusal; 2: a malformed field, refused by the command line.
    ASSERT_TRUE(run.status == 0 || run.status == 1 || run.status == 2)
        << "seed " << seed << ": " << run.err;
    (run.status == 0 ? accepted : refused) += 1;
    if (run.status != 0) {
      // The damaged text may contain a line break, and the message must stay on one line even
      // then.
      EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
      EXPECT_EQ(run.out, "");
    }
  }
  EXPECT_GT(refused, 0) << "seed " << seed;
}

// ---------------------------------------------------------------------------
// Real recordings of one CAN FD frame each: identifier 0x42, bytes counting up from 0,
// acknowledged by a second node.

struct Recording {
  const char* file;
  const char* kind;
  // Payload length; it decides the record count and the expected byte values.
  U64 bytes;
};

void PrintTo(const Recording& r, std::ostream* os) {
  *os << r.file;
}

class HostRealRecordings : public ::testing::TestWithParam<Recording> {};

// Decodes a recording through the command line and checks each record in bus order. No channel is
// named, so the recording has to offer just one signal.
TEST_P(HostRealRecordings, DecodeThroughTheProgram) {
  const char* shared = std::getenv("CANFD_SHARED_DIR");
  // The environment variable takes precedence; otherwise the recordings are looked for in a folder
  // named "shared" beside the source tree.
  const std::filesystem::path path =
      (shared != nullptr ? std::filesystem::path(shared)
                         : std::filesystem::path(CANFD_SOURCE_DIR) / ".." / "shared") /
      "captures" / GetParam().file;
  // Recordings may be absent from a checkout, so the test is then skipped, not failed.
  if (!std::filesystem::exists(path)) {
    GTEST_SKIP() << "no recording " << path;
  }
  const RunResult run = Canfd(
      {"decode", path.string(), "--header-rate", "1M", "--data-rate", "2M", "--format", "jsonl"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<json> records = ParseJsonLines(run.out);
  // Besides the data bytes there are identifier, control field, CRC and ACK: 12 records for 8
  // bytes, 68 for 64.
  ASSERT_EQ(records.size(), GetParam().bytes + 4);
  EXPECT_EQ(records[0]["kind"], GetParam().kind);
  EXPECT_EQ(records[0]["word1"], 0x42);
  // The value is the byte count: a 64-byte frame gives 64 here, although its length code on the
  // bus is 15.
  EXPECT_EQ(records[1]["word1"], GetParam().bytes);
  for (U64 i = 0; i < GetParam().bytes; ++i) {
    EXPECT_EQ(records[2 + i]["kind"], "DataByteField");
    EXPECT_EQ(records[2 + i]["word1"], i);
  }
  EXPECT_EQ(records[2 + GetParam().bytes]["kind"], "CrcField");
  EXPECT_EQ(records.back()["kind"], "AckField");
  EXPECT_EQ(records.back()["word1"], 1);
  for (const json& record : records) {
    EXPECT_EQ(record["packet"], 0);
  }
}

// The two recordings without BRS are decoded with the 2M data rate as well. Such frames never
// switch rate, so the setting must not disturb them.
INSTANTIATE_TEST_SUITE_P(
    Captures, HostRealRecordings,
    ::testing::Values(Recording{"can_fd_std_brs_8.sr", "FdStandardId", 8},
                      Recording{"can_fd_ext_brs_64.sr", "FdExtendedId", 64},
                      Recording{"can_fd_std_without_brs_8.sr", "FdStandardId", 8},
                      Recording{"can_fd_ext_without_brs_64.sr", "FdExtendedId", 64}),
    [](const auto& param_info) {
      const std::string name = param_info.param.file;
      // Cuts at the first dot, because a test name may not contain one.
      return name.substr(0, name.find('.'));
    });

// ---------------------------------------------------------------------------
// The program itself, as a separate process.

TEST(HostProgram, RunsFromAnyFolderAndReadsStandardInput) {
  TempDir dir;
  const RunResult demo = CanfdProcess(dir.Path(""), "demo --write-vcd demo.vcd");
  ASSERT_EQ(demo.status, 0) << demo.err;
  EXPECT_EQ(RecordSummary(demo.out), "frames: 5, packets: 4, error frames: 1, records: 43");
  // The shell redirects the file, so the program sees a stream without a name or extension and
  // without --input-format, and must still read it as VCD.
  const RunResult piped = CanfdProcess(dir.Path(""), "decode - < demo.vcd");
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, demo.out);

  const RunResult help = CanfdProcess(dir.Path(""), "decode --help");
  EXPECT_EQ(help.status, 0);
  // Checks that each of these options is mentioned, not how the help is worded or laid out.
  for (const char* option : {"--channel", "--header-rate", "--data-rate", "--inverted",
                             "--sample-rate", "--base", "--format", "--markers", "--export",
                             "--settings", "--print-settings", "--tail-bits", "--plugin"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  const RunResult missing = CanfdProcess(dir.Path(""), "decode none.vcd");
  EXPECT_EQ(missing.status, 1);
  // The path appears as it was typed, relative, and not expanded to a full one.
  EXPECT_EQ(missing.err, "canfd: error: none.vcd: No such file or directory\n");
}

} // namespace
