// Signals in canfd's outputs: frames that canmatrix encoded from the real databases (and
// frames of its own choosing) are sent through the test encoder onto a line, decoded with
// --dbc, and every signal is compared with canmatrix's decode of the same bytes.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "CanTestEncoder.h"
#include "DbcTestSupport.h"
#include "HostFixtures.h"

using namespace hostfixtures;

namespace {

// Pairs a frame to put on the line with the values it must decode to. The line is built from
// `spec` alone, and the result is checked against `reference` by position, so the order in the
// vector must be the order on the bus. The DbcOutputs fixture leaves `reference` null because its
// tests spell out the expected values themselves.
struct Sent {
  cantest::FrameSpec spec;
  nlohmann::json reference; // canmatrix's decode, or null
};

// Lengths up to 8 pass at once; longer ones pass only if CAN FD has a DLC for them. A 24-byte
// payload is therefore kept and a 26-byte one refused.
bool IsFdLength(std::size_t length) {
  return length <= 8 || cantest::FdLengthToDlc(static_cast<U32>(length)) >= 0;
}

// The frames on one line at 1 Mbit/s with a 4 Mbit/s data phase, sampled at 100 MHz.
std::string LineOf(const std::vector<Sent>& frames) {
  // These rates must agree with the `--data-rate 4M` the tests pass to the decoder, or the data
  // phase of the FD frames would be sampled at the wrong places.
  cantest::BusWriter bus(cantest::BusTiming{kReferenceRate, 1e6, 4e6});
  bus.Idle(12);
  for (const Sent& sent : frames) {
    bus.WriteFrame(sent.spec);
    bus.Idle(12);
  }
  // One sample at 100 MHz lasts 10 ns, hence the timescale. A bit is 100 samples long at 1 Mbit/s
  // and 25 samples at 4 Mbit/s.
  return VcdText(bus.Finish(), "10 ns", 1);
}

cantest::FrameSpec Spec(U32 id, bool extended, std::vector<U8> data, bool fd) {
  cantest::FrameSpec spec;
  spec.id = id;
  spec.extended = extended;
  // More than 8 bytes forces an FD frame whatever the caller asked for: 64 bytes with `fd` false
  // still go as FD, while 8 bytes with `fd` false stay Classic. The size has to be read here,
  // before the next statement moves the data away.
  spec.fd = fd || data.size() > 8;
  spec.data = std::move(data);
  return spec;
}

// The JSON lines that carry a frame's signals, in order.
std::vector<nlohmann::json> SignalLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  for (const nlohmann::json& line : ParseJsonLines(out)) {
    // A frame whose identifier no database defines has no such key and drops out, so an index into
    // the result counts the known frames, not the frames sent. Damaged frames of a known message
    // stay in, with a reason in place of their signals.
    if (line.contains("message")) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Walks the reference and looks each signal up in our output; the size comparison catches the
// opposite case, a signal that only we print. A failed ASSERT leaves just this helper, so the
// caller goes on with its next frame.
void ExpectSameSignals(const nlohmann::json& ours, const nlohmann::json& reference,
                       const std::string& where) {
  ASSERT_TRUE(ours.is_object()) << where << ": " << ours.dump();
  EXPECT_EQ(ours.size(), reference.size()) << where;
  for (const auto& [name, want] : reference.items()) {
    // A signal outside the frame is printed as null and counts as missing here too. The test for
    // the key must come first, because `[]` on a const JSON object needs a key that exists.
    if (!ours.contains(name) || !ours[name].is_object()) {
      ADD_FAILURE() << where << ": no value for " << name;
      continue;
    }
    const nlohmann::json& got = ours[name];
    // Integers are compared as printed text, since a double holds whole numbers exactly only up to
    // 2^53 and would hide a wrong last digit in a 64-bit signal. Raw values of float signals are
    // compared as doubles.
    if (want["raw"].is_number_integer()) {
      EXPECT_EQ(got["raw"].dump(), want["raw"].dump()) << where << " " << name;
    } else {
      EXPECT_DOUBLE_EQ(got["raw"].get<double>(), want["raw"].get<double>()) << where << " " << name;
    }
    // The tolerance has a part that grows with the value and a fixed part for values near zero:
    // for 87.5 it is 1e-12 + 8.75e-12 = 9.75e-12.
    const double value = want["value"].get<double>();
    // Values are printed to 15 significant digits.
    EXPECT_NEAR(got["value"].get<double>(), value, 1e-12 + 1e-13 * std::fabs(value))
        << where << " " << name;
    // A raw value without a table entry must have no `text` key at all. Where a text is expected,
    // the default of `value()` turns a missing key into a mismatch instead of an exception.
    if (want["text"].is_null()) {
      EXPECT_FALSE(got.contains("text")) << where << " " << name;
    } else {
      EXPECT_EQ(got.value("text", ""), want["text"].get<std::string>()) << where << " " << name;
    }
  }
}

// The parameter is the file name of a database, which SharedDbc turns into a path.
class DbcDecode : public ::testing::TestWithParam<const char*> {};

TEST_P(DbcDecode, EverySignalOfEveryFrameAsCanmatrixDecodesIt) {
  const std::filesystem::path dbc = dbctest::SharedDbc(GetParam());
  // A machine without the database or without canmatrix skips the test instead of failing it.
  // GTEST_SKIP returns at once, so nothing below runs with an empty path.
  if (!std::filesystem::exists(dbc)) {
    GTEST_SKIP() << "no database " << dbc;
  }
  const std::string python = dbctest::PythonWithCanmatrix();
  if (python.empty()) {
    GTEST_SKIP() << "python3 with canmatrix is not installed (Debian package python3-canmatrix)";
  }
  std::vector<Sent> frames;
  for (const nlohmann::json& frame :
       dbctest::CanmatrixRun(python, "'" + dbc.string() + "' frames 5")) {
    // A record with an `error` key takes the place of a frame when the Python side fails; its text
    // becomes the failure message.
    ASSERT_FALSE(frame.contains("error")) << frame["error"];
    std::vector<U8> data = dbctest::Bytes(frame["data"]);
    if (!IsFdLength(data.size())) {
      continue; // a message padded for signals beyond its length
    }
    // Classic frames also go as FD frames now and then: the signals are the same.
    const bool fd = frames.size() % 3 == 0;
    // `fd` depends on the number of frames kept so far, so entries 0, 3, 6 and so on go as FD
    // whatever their length. The whole record is stored, as the message name and the data bytes
    // are needed later for the comparison and its failure text.
    frames.push_back({Spec(frame["id"], frame["extended"], std::move(data), fd), frame});
  }
  // With few or no frames the loop below would pass while checking next to nothing.
  ASSERT_GT(frames.size(), 100u);
  TempDir dir;
  WriteFile(dir.Path("bus.vcd"), LineOf(frames));
  // A single thread gives the output that the run with four threads is held against at the end.
  const RunResult run = Canfd({"decode", dir.Path("bus.vcd"), "--channel", "rx", "--data-rate",
                               "4M", "--dbc", dbc.string(), "--format", "jsonl", "--threads", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Unknown identifiers and database warnings are reported on stderr, so an empty stderr also
  // shows that every frame found its message.
  EXPECT_EQ(run.err, "");
  const std::vector<nlohmann::json> lines = SignalLines(run.out);
  // Both lists are indexed together below. One line lost or added would pair each later frame with
  // the wrong reference, so a difference ends the test here.
  ASSERT_EQ(lines.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const nlohmann::json& reference = frames[i].reference;
    const std::string where =
        reference["message"].get<std::string>() + " " + reference["data"].get<std::string>();
    EXPECT_EQ(lines[i]["message"], reference["message"]) << where;
    // The signals hang on the ACK line, which comes after the CRC, so by then the frame's data has
    // been checked.
    EXPECT_EQ(lines[i]["kind"], "AckField") << where;
    ExpectSameSignals(lines[i]["signals"], reference["signals"], where);
  }

  // The line cut in pieces and decoded by several analyzers prints the same.
  const RunResult pieces =
      Canfd({"decode", dir.Path("bus.vcd"), "--channel", "rx", "--data-rate", "4M", "--dbc",
             dbc.string(), "--format", "jsonl", "--threads", "4"});
  ASSERT_EQ(pieces.status, 0) << pieces.err;
  // Compared byte for byte, so a frame lost, doubled or moved at a cut between two pieces shows
  // up.
  EXPECT_EQ(pieces.out, run.out);
}

// GoogleTest allows only letters, digits and underscores in a test name, so the suffix stops
// before the dot: `tesla` and `FORD_`. Another database needs different first five characters,
// since names must be unique.
INSTANTIATE_TEST_SUITE_P(Files, DbcDecode,
                         ::testing::Values("tesla_model3_party.dbc", "FORD_CADS_64.dbc"),
                         [](const auto& param) { return std::string(param.param).substr(0, 5); });

// A small database beside the frames of the tests below.
const char* const kBody = R"(VERSION ""
BU_: ECU
BO_ 291 Body: 8 ECU
 SG_ Speed : 0|16@1+ (0.01,0) [0|655.35] "km/h" ECU
 SG_ Gear : 16|4@1+ (1,0) [0|15] "" ECU
 SG_ Temp : 31|8@0- (0.5,-40) [-104|23.5] "degC" ECU
 SG_ Tail : 48|16@1+ (1,0) [0|65535] "" ECU
BO_ 2565866496 EngineJ1939: 8 ECU
 SG_ Rpm : 24|16@1+ (0.125,0) [0|8031.875] "rpm" ECU
VAL_ 291 Gear 0 "P" 1 "R" 2 "N" 3 "D" ;
)";

// Body 0x123: Speed 87.5 km/h (8750 = 0x222E), Gear D (3), Temp -40 + 0.5 x (-6) = -43 degC
// (raw 0xFA in byte 3), four data bytes only: Tail (bytes 6 and 7) is not in the frame.
const std::vector<U8> kBodyData = {0x2E, 0x22, 0x03, 0xFA};

// Puts five frames on one line, in this order: an intact Body, a 29-bit frame, 0x7FF, a Body with
// a broken CRC and a Body cut off by an error flag. The tests rely on that order and on the counts
// that follow from it, so a new frame changes most of their expectations.
class DbcOutputs : public ::testing::Test {
protected:
  void SetUp() override {
    WriteFile(dir.Path("body.dbc"), kBody);
    // Without a mask only the first of these is in body.dbc. The second has the bytes 80 3E at
    // positions 3 and 4, which Rpm reads as 0x3E80 once a mask lets EngineJ1939 match.
    std::vector<Sent> frames = {
        {Spec(0x123, false, kBodyData, false), nullptr},
        {Spec(0x0CF004AB, true, {0, 0, 0, 0x80, 0x3E, 0, 0, 0}, false), nullptr},
        {Spec(0x7FF, false, {1, 2}, false), nullptr},
    };
    cantest::BusWriter bus(cantest::BusTiming{kReferenceRate, 1e6, 4e6});
    bus.Idle(12);
    for (const Sent& sent : frames) {
      bus.WriteFrame(sent.spec);
      bus.Idle(12);
    }
    // The body frame as an FD frame with one CRC bit flipped: one that no fixed stuff
    // bit follows, so that only the CRC breaks.
    cantest::EncodedFrame encoded = cantest::EncodeFrame(Spec(0x123, false, kBodyData, true));
    std::size_t bit = cantest::IndexOfBit(encoded, cantest::BitKind::Crc);
    // Starting at the first CRC bit, this steps to one whose successor is not a fixed stuff bit. A
    // fixed stuff bit is the inverse of the bit before it, so flipping that bit would break the
    // stuffing rule as well. The index `bit + 1` exists because the CRC delimiter follows the CRC.
    while (encoded.bits[bit].kind != cantest::BitKind::Crc ||
           encoded.bits[bit + 1].kind == cantest::BitKind::FixedStuff) {
      ++bit;
    }
    // Flipped after encoding, so the frame still carries the other bits of a CRC computed for the
    // intact data. The bits are then written as they are; WriteFrame would encode the frame anew
    // and undo the damage.
    encoded.bits[bit].recessive = !encoded.bits[bit].recessive;
    bus.WriteBits(encoded.bits);
    bus.Idle(12);
    // And cut short by an error flag in its data field.
    const cantest::FrameSpec body = Spec(0x123, false, kBodyData, false);
    // Four data bytes make 32 data bits, so the error falls in the second byte. The identifier is
    // complete by then, which is why the output can still name Body for this frame.
    bus.WriteFrameWithError(
        body, cantest::IndexOfBit(cantest::EncodeFrame(body), cantest::BitKind::Data, 10));
    bus.Idle(12);
    WriteFile(dir.Path("bus.vcd"), VcdText(bus.Finish(), "10 ns", 1));
  }
  // The extra arguments go last, so body.dbc comes before any database a test adds and its
  // definitions take precedence.
  RunResult Decode(std::vector<std::string> extra) {
    std::vector<std::string> args = {"decode", dir.Path("bus.vcd"), "--channel",
                                     "rx",     "--data-rate",       "4M",
                                     "--dbc",  dir.Path("body.dbc")};
    args.insert(args.end(), extra.begin(), extra.end());
    return Canfd(args);
  }
  TempDir dir;
};

TEST_F(DbcOutputs, TableShowsSignalsAfterTheFrameAndWhyNot) {
  const RunResult run = Decode({});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> signal_lines;
  for (const std::string& line : Lines(run.out)) {
    // Signal lines are told from frame lines by two leading blanks; `rfind` with position 0 looks
    // only at the start of the line.
    if (line.rfind("  ", 0) == 0) {
      signal_lines.push_back(line);
    }
  }
  // Four lines come from the intact Body and one from each damaged one. The two unknown frames add
  // none and appear only in the count on stderr.
  EXPECT_EQ(signal_lines, (std::vector<std::string>{
                              "  Body.Speed = 87.5 km/h",
                              "  Body.Gear = D (3)",
                              "  Body.Temp = -43 degC",
                              "  Body.Tail = not in frame",
                              "  Body: no signals (crc)",
                              "  Body: no signals (incomplete)",
                          }));
  // The signals stand right after the frame's ACK line.
  const std::vector<std::string> lines = Lines(run.out);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "  Body.Speed = 87.5 km/h") {
      // `i` is unsigned, so `i - 1` on the first line would wrap around to a huge index.
      ASSERT_GT(i, 0u);
      EXPECT_NE(lines[i - 1].find("ACK"), std::string::npos) << lines[i - 1];
    }
  }
  // Unmasked, the J1939 frame 0x0CF004AB is not 0x18F00400; it and 0x7FF are unknown.
  EXPECT_EQ(run.err, "canfd: 2 frames have identifiers that no database defines\n");

  // Without tables the label D goes and the bare number stays. The newlines in the search text
  // make it match a whole line.
  const RunResult numbers = Decode({"--no-value-tables"});
  ASSERT_EQ(numbers.status, 0) << numbers.err;
  EXPECT_NE(numbers.out.find("\n  Body.Gear = 3\n"), std::string::npos) << numbers.out;
}

TEST_F(DbcOutputs, SeveralDatabasesTheFirstDefinitionWins) {
  // Other takes the identifier 291 that Body already has, while 2047 is 0x7FF, which body.dbc
  // leaves undefined.
  WriteFile(dir.Path("more.dbc"), "BO_ 291 Other: 8 ECU\n"
                                  " SG_ All : 0|64@1+ (1,0) [0|0] \"\" ECU\n"
                                  "BO_ 2047 Last: 2 ECU\n"
                                  " SG_ Pair : 7|16@0+ (1,0) [0|0] \"\" ECU\n");
  const RunResult run = Decode({"--dbc", dir.Path("more.dbc"), "--format", "jsonl"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<nlohmann::json> lines = SignalLines(run.out);
  // Body, Last and the two damaged Body frames. The 29-bit frame still matches nothing and is the
  // one counted on stderr.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["message"], "Body");
  // 0x7FF carries 01 02, Pair (Motorola 7|16) both bytes.
  EXPECT_EQ(lines[1]["message"], "Last");
  // Motorola order puts the first byte on top: 01 02 gives 0x0102 = 258, where Intel order would
  // give 0x0201 = 513.
  EXPECT_EQ(lines[1]["signals"]["Pair"]["raw"], 0x0102);
  // The warning quotes the place of both definitions. Body stands on the third line of kBody, so a
  // line added above it there changes this text.
  EXPECT_EQ(run.err, "canfd: warning: " + dir.Path("more.dbc") +
                         ":1: message Other (0x123) has the identifier of Body (" +
                         dir.Path("body.dbc") +
                         ":3), which is used\n"
                         "canfd: 1 frame has an identifier that no database defines\n");
}

TEST_F(DbcOutputs, MaskMatchesJ1939IdentifiersByTheirPgn) {
  // EngineJ1939 is 0x18F00400 (priority 6, source 0x00); the frame 0x0CF004AB has
  // priority 3 and source 0xAB, and the same PGN 0xF004.
  const RunResult run = Decode({"--dbc-mask", "0x3FFFF00", "--format", "jsonl"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<nlohmann::json> lines = SignalLines(run.out);
  // The mask keeps bits 8 to 25: 0x18F00400 and 0x0CF004AB both become 0x00F00400 and match. The
  // frame therefore joins the list at index 1, between the intact Body and the damaged ones.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1]["message"], "EngineJ1939");
  // Rpm = 0x3E80 x 0.125.
  EXPECT_EQ(lines[1]["signals"]["Rpm"],
            (nlohmann::json{{"raw", 16000}, {"value", 2000}, {"unit", "rpm"}}));
  EXPECT_EQ(run.err, "canfd: 1 frame has an identifier that no database defines\n");

  // 0x40000000 sets bit 30, above the largest 29-bit identifier 0x1FFFFFFF. A bad argument ends
  // with status 2, unlike a malformed database, which ends with 1.
  const RunResult bad = Decode({"--dbc-mask", "0x40000000"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--dbc-mask"), std::string::npos) << bad.err;
}

TEST_F(DbcOutputs, JsonLinesCarryTheSignalsOrWhyNot) {
  const RunResult run = Decode({"--format", "jsonl"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<nlohmann::json> lines = SignalLines(run.out);
  ASSERT_EQ(lines.size(), 3u);
  // JSON objects compare without regard to key order. Tail must be present as null rather than
  // absent, which tells a signal beyond the data from one the message does not have.
  EXPECT_EQ(lines[0]["signals"],
            nlohmann::json::parse(R"({"Speed":{"raw":8750,"value":87.5,"unit":"km/h"},
              "Gear":{"raw":3,"value":3,"unit":"","text":"D"},
              "Temp":{"raw":-6,"value":-43,"unit":"degC"},"Tail":null})"));
  EXPECT_TRUE(lines[1]["signals"].is_null());
  EXPECT_EQ(lines[1]["noSignals"], "crc");
  EXPECT_EQ(lines[2]["noSignals"], "incomplete");
  // The cut frame never reaches its ACK field, so its note hangs on the error frame's line.
  EXPECT_EQ(lines[2]["kind"], "ErrorFrame");
}

TEST_F(DbcOutputs, CandumpLinesCutAfterTheDataAreThePlainLog) {
  // The same capture without a database, as the log that the annotated one must reduce to.
  const RunResult plain = Canfd({"decode", dir.Path("bus.vcd"), "--channel", "rx", "--data-rate",
                                 "4M", "--format", "candump"});
  const RunResult run = Decode({"--format", "candump"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 3u); // the frames that fail their checks are not logged
  EXPECT_EQ(lines[0].substr(lines[0].find(" :: ")),
            " :: Body(Speed=87.5 km/h, Gear=D (3), Temp=-43 degC, Tail=not in frame)");
  const std::string log = dir.Path("signals.log");
  WriteFile(log, run.out);
  // A candump log line has three fields parted by blanks: time, interface, and identifier with
  // data. The signals come after the third, so the cut removes them and leaves lines of unknown
  // frames as they were.
  const RunResult cut = Shell("cut -d' ' -f1-3 '" + log + "'");
  EXPECT_EQ(cut.out, plain.out);
}

TEST(DbcCommandLine, MalformedDatabaseStopsBeforeDecoding) {
  TempDir dir;
  WriteFile(dir.Path("bad.dbc"), "BO_ 1 M: 8 A\n SG_ S : 0|8@1+ (1,0) [0|0] \"\" A\n"
                                 "VAL_ 1 S 0 \"Off\"\nBO_ 2 N: 8 A\n");
  const RunResult run = Canfd({"demo", "--dbc", dir.Path("bad.dbc")});
  EXPECT_EQ(run.status, 1);
  // Nothing on stdout shows that the database is read before the first frame is printed.
  EXPECT_EQ(run.out, "");
  // The error names the line where VAL_ starts, the third, although the missing ';' can only be
  // noticed at the BO_ on the fourth.
  EXPECT_EQ(run.err, "canfd: error: " + dir.Path("bad.dbc") +
                         ":3: expected ';' to end the VAL_ statement that starts here\n");
}

TEST(DbcCommandLine, ListsWhatTheFileWasReadAs) {
  TempDir dir;
  // kBody has ten lines, so FOO_ lands on the eleventh, the number the warning below must give.
  WriteFile(dir.Path("body.dbc"), std::string(kBody) +
                                      "FOO_ 1 2 3;\n"
                                      "BO_ 5 Mux: 2 ECU\n"
                                      " SG_ Sel M : 0|1@1+ (1,0) [0|1] \"\" ECU\n"
                                      " SG_ Val m1 : 8|8@1+ (1,0) [0|1] \"\" ECU\n");
  const RunResult run = Canfd({"dbc", dir.Path("body.dbc")});
  ASSERT_EQ(run.status, 0) << run.err;
  // Seven signals are the four of Body, one of EngineJ1939 and two of Mux. The DBC identifier
  // 2565866496 is 0x98F00400; its top bit only marks a 29-bit identifier and is gone from the
  // listing. A signal with an empty unit, such as Gear, ends without quotes.
  EXPECT_EQ(run.out, dir.Path("body.dbc") + ": 3 messages, 7 signals\n" +
                         "0x123 Body: 8 bytes, sent by ECU\n"
                         "  Speed: start 0, 16 bits, Intel, unsigned, factor 0.01, offset 0, "
                         "[0, 655.35] \"km/h\"\n"
                         "  Gear: start 16, 4 bits, Intel, unsigned, factor 1, offset 0, [0, 15], "
                         "4 named values\n"
                         "  Temp: start 31, 8 bits, Motorola, signed, factor 0.5, offset -40, "
                         "[-104, 23.5] \"degC\"\n"
                         "  Tail: start 48, 16 bits, Intel, unsigned, factor 1, offset 0, "
                         "[0, 65535]\n"
                         "0x18F00400 (29-bit) EngineJ1939: 8 bytes, sent by ECU\n"
                         "  Rpm: start 24, 16 bits, Intel, unsigned, factor 0.125, offset 0, "
                         "[0, 8031.875] \"rpm\"\n"
                         "0x005 Mux: 2 bytes, sent by ECU\n"
                         "  Sel: start 0, 1 bit, Intel, unsigned, factor 1, offset 0, [0, 1], "
                         "multiplexer\n"
                         "  Val: start 8, 8 bits, Intel, unsigned, factor 1, offset 0, [0, 1], "
                         "when Sel = 1\n");
  // An unknown section is a warning, not an error: the messages after it are listed and the status
  // stays 0.
  EXPECT_EQ(run.err,
            "canfd: warning: " + dir.Path("body.dbc") + ":11: skipped the unknown section FOO_\n");
}

} // namespace
