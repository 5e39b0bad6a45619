// Signal values from frame bytes. The bytes come from the DBC bit rules written out in
// DbcTestSupport.h (or from canmatrix's encoder), never from the decoder; every frame
// that canmatrix can read is also decoded by canmatrix and must give the same values.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "DbcReader.h"
#include "DbcTestSupport.h"
#include "SignalDecoder.h"

using namespace canfdhost::dbc;
using dbctest::PutSignal;

namespace {

// Signals that are easy to get wrong, one message per theme.
const char* const kTricky = R"(VERSION ""

NS_ :
	CM_
	SG_MUL_VAL_

BS_:

BU_: ECU

BO_ 100 Cross: 8 ECU
 SG_ MotoCross : 5|12@0+ (1,0) [0|4095] "" ECU
 SG_ MotoSigned : 23|16@0- (0.1,0) [-3276.8|3276.7] "V" ECU
 SG_ OneBitMoto : 32|1@0+ (1,0) [0|1] "" ECU
 SG_ NegFactor : 40|8@1+ (-0.5,10) [-117.5|10] "degC" ECU
 SG_ IntelCross : 50|9@1- (2,1) [-511|511] "" ECU
 SG_ OneBitIntel : 63|1@1+ (1,0) [0|1] "" ECU

BO_ 101 Whole64: 8 ECU
 SG_ IntelWhole : 0|64@1- (1,0) [0|0] "" ECU

BO_ 102 WholeMoto: 8 ECU
 SG_ MotoWhole : 7|64@0+ (1,0) [0|0] "" ECU

BO_ 103 Unaligned: 24 ECU
 SG_ IntelOdd : 4|64@1+ (1,0) [0|0] "" ECU
 SG_ MotoOdd : 83|64@0+ (1,0) [0|0] "" ECU

BO_ 104 Floats: 16 ECU
 SG_ F32Intel : 0|32@1- (0.5,1) [0|0] "" ECU
 SG_ F64Moto : 39|64@0- (1,0) [0|0] "s" ECU

BO_ 105 Mux: 8 ECU
 SG_ Selector M : 0|8@1+ (1,0) [0|255] "" ECU
 SG_ A m1 : 8|8@1+ (1,0) [0|255] "" ECU
 SG_ B m2 : 16|16@1+ (0.25,0) [0|16383.75] "km/h" ECU
 SG_ Always : 56|8@1+ (1,0) [0|255] "" ECU

BO_ 106 Nested: 8 ECU
 SG_ Top M : 0|4@1+ (1,0) [0|15] "" ECU
 SG_ Sub m1M : 4|4@1+ (1,0) [0|15] "" ECU
 SG_ Leaf m5 : 8|8@1+ (1,0) [0|255] "" ECU
 SG_ Other m2 : 16|8@1+ (1,0) [0|255] "" ECU

BO_ 2364539904 EngineJ1939: 8 ECU
 SG_ Rpm : 24|16@1+ (0.125,0) [0|8031.875] "rpm" ECU

CM_ SG_ 100 MotoCross "twelve bits over two bytes";
SIG_VALTYPE_ 104 F32Intel : 1;
SIG_VALTYPE_ 104 F64Moto : 2;
VAL_ 105 Always 0 "Off" 1 "On" 255 "SNA" ;
SG_MUL_VAL_ 106 Sub Top 1-1;
SG_MUL_VAL_ 106 Leaf Sub 3-6, 9-9;
SG_MUL_VAL_ 106 Other Top 2-2;
)";

// `raw` is the bit pattern to store, not the physical value: a negative number goes through Bits
// first, and a float signal gets its IEEE 754 pattern.
struct Put {
  const char* signal;
  std::uint64_t raw;
};

// The bytes of a frame of `message` with the given raw values, by the DBC bit rules.
std::vector<std::uint8_t> Frame(const Message& message, std::size_t length,
                                const std::vector<Put>& puts) {
  // The buffer is at least as long as the message, so each signal can be written whole even when
  // the frame is to be shorter. It starts as zeros, so a signal that no Put names reads as raw 0.
  std::vector<std::uint8_t> data(std::max<std::size_t>(length, message.length), 0);
  for (const Put& put : puts) {
    const int index = message.SignalIndex(put.signal);
    // An ASSERT cannot be used in a function that returns a value, so a wrong signal name is
    // recorded as a failure and the Put is skipped.
    EXPECT_GE(index, 0) << put.signal;
    if (index >= 0) {
      const Signal& signal = message.signals[static_cast<std::size_t>(index)];
      PutSignal(data, signal.startBit, signal.length, signal.order == ByteOrder::Motorola, put.raw);
    }
  }
  // Cutting comes last: for 4 bytes of the 8-byte message Cross, the signals are written into 8
  // bytes and the last 4 are dropped, as with a sender that uses a shorter DLC.
  data.resize(length);
  return data;
}

// "Name=value" for each decoded signal, the table text in brackets, "-" beyond the data.
std::string Describe(const std::vector<SignalValue>& values) {
  std::string text;
  for (const SignalValue& value : values) {
    text += text.empty() ? "" : " ";
    // "-" means that the signal belongs to this frame but lies beyond its data. A signal its
    // multiplexer does not select is not in `values` at all and so leaves no trace in the text.
    text += value.signal->name + "=" + (value.inFrame ? value.ValueText() : "-");
    if (value.text != nullptr) {
      text += "(" + *value.text + ")";
    }
  }
  return text;
}

// Cuts the two's complement of `value` down to `length` bits: -3 in 9 bits is 512 - 3 = 509. A
// length of 64 has its own branch because shifting a 64-bit number by 64 is undefined in C++.
std::uint64_t Bits(std::int64_t value, unsigned length) {
  return static_cast<std::uint64_t>(value) &
         (length == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << length) - 1);
}

// One frame to build and the text that Describe must return for it. The values are given raw and
// expected physical, so scaling is checked along with the bit positions.
struct TrickyCase {
  const char* name;
  std::uint32_t id;
  bool extended;
  // May be shorter than the message, which is how the cases for missing data are made.
  std::size_t length; // data bytes of the frame
  std::vector<Put> puts;
  // The signals stand in the order in which the database declares them, whatever the order of
  // `puts`.
  const char* expected;
};

// Makes GoogleTest print the case name in its output instead of the struct's bytes.
void PrintTo(const TrickyCase& tricky, std::ostream* out) {
  *out << tricky.name;
}

const std::vector<TrickyCase>& TrickyCases() {
  // Built on the first call and then shared. GoogleTest asks for the cases while it registers the
  // tests, and the canmatrix comparison walks the same list, so a new case is checked both ways if
  // its frame has the full length.
  static const std::vector<TrickyCase> cases = {
      {"motorola_intel_cross_bytes_signed_negative_factor",
       100,
       false,
       8,
       {{"MotoCross", 0xABC},
        {"MotoSigned", Bits(-12345, 16)},
        {"OneBitMoto", 1},
        {"NegFactor", 255},
        {"IntelCross", Bits(-3, 9)},
        {"OneBitIntel", 1}},
       "MotoCross=2748 MotoSigned=-1234.5 OneBitMoto=1 NegFactor=-117.5 IntelCross=-5 "
       "OneBitIntel=1"},
      {"one_bit_signals_clear_beside_set_neighbours",
       100,
       false,
       8,
       {{"MotoCross", 0xFFF}, {"NegFactor", 0}, {"IntelCross", Bits(255, 9)}},
       "MotoCross=4095 MotoSigned=0 OneBitMoto=0 NegFactor=10 IntelCross=511 OneBitIntel=0"},
      {"dlc_shorter_than_the_message",
       100,
       false,
       4,
       {{"MotoCross", 0x123}, {"MotoSigned", 1}},
       "MotoCross=291 MotoSigned=0.1 OneBitMoto=- NegFactor=- IntelCross=- OneBitIntel=-"},
      {"no_data_at_all",
       100,
       false,
       0,
       {},
       "MotoCross=- MotoSigned=- OneBitMoto=- NegFactor=- IntelCross=- OneBitIntel=-"},
      {"intel_64_bits_signed", 101, false, 8, {{"IntelWhole", Bits(-2, 64)}}, "IntelWhole=-2"},
      {"motorola_64_bits",
       102,
       false,
       8,
       {{"MotoWhole", 0xFEDCBA9876543210}},
       "MotoWhole=18364758544493064720"},
      {"64_bits_over_nine_bytes",
       103,
       false,
       24,
       {{"IntelOdd", 0x8000000000000001}, {"MotoOdd", 0xC000000000000003}},
       "IntelOdd=9223372036854775809 MotoOdd=13835058055282163715"},
      {"floats_scaled_and_in_both_orders",
       104,
       false,
       16,
       {{"F32Intel", 0xBFC00000}, {"F64Moto", 0x3F50624DD2F1A9FC}},
       "F32Intel=0.25 F64Moto=0.001"},
      {"multiplexer_selects_a",
       105,
       false,
       8,
       {{"Selector", 1}, {"A", 7}, {"B", 400}, {"Always", 1}},
       "Selector=1 A=7 Always=1(On)"},
      {"multiplexer_selects_b",
       105,
       false,
       8,
       {{"Selector", 2}, {"A", 7}, {"B", 401}, {"Always", 255}},
       "Selector=2 B=100.25 Always=255(SNA)"},
      {"multiplexer_value_that_selects_no_signal",
       105,
       false,
       8,
       {{"Selector", 3}, {"A", 7}, {"B", 401}, {"Always", 2}},
       "Selector=3 Always=2"},
      {"multiplexer_beyond_the_data", 105, false, 0, {}, "Selector=- Always=-"},
      {"nested_multiplexer_in_range",
       106,
       false,
       8,
       {{"Top", 1}, {"Sub", 9}, {"Leaf", 42}, {"Other", 5}},
       "Top=1 Sub=9 Leaf=42"},
      {"nested_multiplexer_out_of_range",
       106,
       false,
       8,
       {{"Top", 1}, {"Sub", 7}, {"Leaf", 42}},
       "Top=1 Sub=7"},
      {"nested_multiplexer_not_selected",
       106,
       false,
       8,
       {{"Top", 2}, {"Sub", 5}, {"Leaf", 42}, {"Other", 5}},
       "Top=2 Other=5"},
      {"29_bit_identifier", 0x0CF00400, true, 8, {{"Rpm", 6000}}, "Rpm=750"},
  };
  return cases;
}

// All cases share one database, parsed once before the first of them and only read by the tests.
class TrickySignals : public ::testing::TestWithParam<TrickyCase> {
protected:
  static void SetUpTestSuite() { database = new Database(ParseDbc(kTricky, "tricky.dbc")); }
  // The pointer owns the database. Setting it back to null lets a repeated run of the suite start
  // from the same state.
  static void TearDownTestSuite() {
    delete database;
    database = nullptr;
  }
  static Database* database;
};
// A static member that is not inline needs this definition outside the class. It stays null until
// SetUpTestSuite runs.
Database* TrickySignals::database = nullptr;

TEST_P(TrickySignals, DecodeToTheValuesWritten) {
  const TrickyCase& tricky = GetParam();
  // A warning would mean that part of the text was skipped, and the values below would then fail
  // for a reason that is hard to see.
  ASSERT_TRUE(database->warnings.empty()) << database->warnings.front();
  const Message* message = database->Find(tricky.id, tricky.extended);
  ASSERT_NE(message, nullptr);
  const std::vector<std::uint8_t> data = Frame(*message, tricky.length, tricky.puts);
  SignalDecoder decoder;
  std::vector<SignalValue> values;
  // With a length of 0 the vector is empty and `data()` may be null, so the decoder has to go by
  // the size before it reads a byte.
  decoder.Decode(*message, data.data(), data.size(), values);
  EXPECT_EQ(Describe(values), tricky.expected) << dbctest::Hex(data);
}

INSTANTIATE_TEST_SUITE_P(Table, TrickySignals, ::testing::ValuesIn(TrickyCases()),
                         [](const auto& param) { return std::string(param.param.name); });

// Our decode of a frame against canmatrix's: the same signals, raw values, physical
// values (canmatrix computes in decimals) and value-table texts.
void CompareWithCanmatrix(const Database& database, const nlohmann::json& frame,
                          SignalDecoder& decoder, std::vector<SignalValue>& values) {
  // Looked up with the identifier canmatrix reports, so each record is complete in itself and the
  // order of the records does not matter.
  const Message* message = database.Find(frame["id"], frame["extended"]);
  ASSERT_NE(message, nullptr) << frame.dump();
  const std::vector<std::uint8_t> data = dbctest::Bytes(frame["data"]);
  // Callers pass the same `values` for every frame. The size check below holds only if Decode
  // replaces what the previous frame left there.
  decoder.Decode(*message, data.data(), data.size(), values);
  const nlohmann::json& expected = frame["signals"];
  // The pointers refer to elements of `values` and are good only until the next Decode changes
  // that vector.
  std::map<std::string, const SignalValue*> ours;
  for (const SignalValue& value : values) {
    ours[value.signal->name] = &value;
  }
  const std::string where = message->name + " " + frame["data"].get<std::string>();
  // Catches a signal that we show and canmatrix does not; the loop below finds the opposite case
  // by name.
  EXPECT_EQ(ours.size(), expected.size()) << where;
  for (const auto& [name, reference] : expected.items()) {
    const auto found = ours.find(name);
    if (found == ours.end()) {
      ADD_FAILURE() << where << ": canmatrix shows " << name << ", we do not";
      continue;
    }
    const SignalValue& value = *found->second;
    ASSERT_TRUE(value.inFrame) << where << " " << name;
    // Integers are compared as text because a 64-bit raw value such as 18364758544493064720 does
    // not fit a double exactly. For float signals equality is exact, since widening a 32-bit float
    // to a double loses nothing.
    if (value.signal->kind == ValueKind::Integer) {
      EXPECT_EQ(value.RawText(), reference["raw"].dump()) << where << " " << name;
    } else {
      EXPECT_EQ(value.raw, reference["raw"].get<double>()) << where << " " << name;
    }
    // The tolerance is relative above 1 and fixed at 1e-9 below it: 750 may differ by 7.5e-7,
    // while a value of 0 still has some room.
    const double want = reference["value"].get<double>();
    EXPECT_NEAR(value.value, want, 1e-9 * std::max(1.0, std::fabs(want))) << where << " " << name;
    const std::string text = value.text != nullptr ? *value.text : "null";
    EXPECT_EQ(text, reference["text"].is_null() ? "null" : reference["text"].get<std::string>())
        << where << " " << name;
  }
}

TEST(SignalsAgainstCanmatrix, TrickyFramesDecodeAlike) {
  const std::string python = dbctest::PythonWithCanmatrix();
  if (python.empty()) {
    GTEST_SKIP() << "python3 with canmatrix is not installed (Debian package python3-canmatrix)";
  }
  dbctest::Scratch scratch;
  // canmatrix reads the database from a file and we parse the same string, so both sides work from
  // one text.
  const std::string path = scratch.Write("tricky.dbc", kTricky);
  const Database database = ParseDbc(kTricky, "tricky.dbc");
  std::string requests;
  std::size_t requestCount = 0;
  for (const TrickyCase& tricky : TrickyCases()) {
    const Message* message = database.Find(tricky.id, tricky.extended);
    // canmatrix reads only whole frames.
    if (message == nullptr || tricky.length != message->length) {
      continue;
    }
    const nlohmann::json request = {
        {"id", tricky.id},
        {"extended", tricky.extended},
        {"data", dbctest::Hex(Frame(*message, tricky.length, tricky.puts))}};
    // One JSON object per line, which is the form the decode command takes on its standard input.
    requests += request.dump() + "\n";
    ++requestCount;
  }
  const std::string input = scratch.Write("requests.jsonl", requests);
  const std::vector<nlohmann::json> frames =
      dbctest::CanmatrixRun(python, "'" + path + "' decode < '" + input + "'");
  // Must come before `front()`, which is undefined on an empty vector. The next check then shows
  // the error text of the Python side, if it sent one.
  ASSERT_FALSE(frames.empty());
  ASSERT_FALSE(frames.front().contains("error")) << frames.front()["error"];
  // Three of the sixteen cases have a frame shorter than their message and are left out, so
  // thirteen requests should each have one answer. Without this check, an answer that never came
  // would go unnoticed.
  EXPECT_EQ(frames.size(), requestCount);
  SignalDecoder decoder;
  std::vector<SignalValue> values;
  for (const nlohmann::json& frame : frames) {
    CompareWithCanmatrix(database, frame, decoder, values);
  }
}

// Every signal of the real databases, in frames of all bits clear, all set, random
// bytes and values canmatrix encodes (each multiplexer value in use).
class RealDatabase : public ::testing::TestWithParam<const char*> {};

TEST_P(RealDatabase, EverySignalDecodesAsCanmatrixDecodesIt) {
  const std::filesystem::path path = dbctest::SharedDbc(GetParam());
  if (!std::filesystem::exists(path)) {
    GTEST_SKIP() << "no database " << path;
  }
  const std::string python = dbctest::PythonWithCanmatrix();
  if (python.empty()) {
    GTEST_SKIP() << "python3 with canmatrix is not installed (Debian package python3-canmatrix)";
  }
  const Database database = ReadDbcFile(path.string());
  const std::vector<nlohmann::json> frames =
      dbctest::CanmatrixRun(python, "'" + path.string() + "' frames 20");
  ASSERT_FALSE(frames.empty());
  ASSERT_FALSE(frames.front().contains("error")) << frames.front()["error"];
  SignalDecoder decoder;
  std::vector<SignalValue> values;
  std::map<std::string, std::size_t> seen; // message.signal to the frames that showed it
  for (const nlohmann::json& frame : frames) {
    CompareWithCanmatrix(database, frame, decoder, values);
    // `values` still holds what the helper decoded for this frame, so the signals are counted
    // without decoding again.
    for (const SignalValue& value : values) {
      ++seen[frame["message"].get<std::string>() + "." + value.signal->name];
    }
  }
  // Every signal of every message a frame can carry was compared at least once.
  for (const Message& message : database.messages) {
    // No frame can show the signals of a message that is not on the bus or has no data bytes, so
    // they are not demanded.
    if (!message.onBus || message.length == 0) {
      continue;
    }
    for (const Signal& signal : message.signals) {
      // `seen[...]` creates a missing entry with 0, so a signal that no frame showed fails here. A
      // multiplexed signal is counted only when its selector value occurred, which makes this a
      // check on the choice of frames as well.
      EXPECT_GT(seen[message.name + "." + signal.name], 0u) << message.name << "." << signal.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, RealDatabase,
                         ::testing::Values("tesla_model3_party.dbc", "FORD_CADS_64.dbc"),
                         [](const auto& param) { return std::string(param.param).substr(0, 5); });

// The real file's 24-byte message MRR_Detection_022 has four signals in bytes 24 and 25
// (AZIMUTH_22_03 is 191|14@0: byte 23 bit 7 down to byte 24 bit 2): a frame of the
// stated length carries all the others.
TEST(RealDatabaseFrames, SignalsBeyondTheStatedLengthAreNotInTheFrame) {
  const std::filesystem::path path = dbctest::SharedDbc("FORD_CADS_64.dbc");
  if (!std::filesystem::exists(path)) {
    GTEST_SKIP() << "no database " << path;
  }
  const Database database = ReadDbcFile(path.string());
  const Message* message = database.Find(309, false);
  ASSERT_NE(message, nullptr);
  // The test rests on this length: the frame built below is exactly as long as the file says the
  // message is.
  ASSERT_EQ(message->length, 24u);
  const std::vector<std::uint8_t> data(24, 0xFF);
  SignalDecoder decoder;
  std::vector<SignalValue> values;
  // The data ends after byte 23, so a signal with even one bit in byte 24 or 25 must be marked as
  // outside.
  decoder.Decode(*message, data.data(), data.size(), values);
  std::vector<std::string> outside;
  for (const SignalValue& value : values) {
    if (!value.inFrame) {
      outside.push_back(value.signal->name);
    }
  }
  // All 30 signals are returned, the four outside included: a signal beyond the data stays in the
  // list with `inFrame` false.
  EXPECT_EQ(values.size(), 30u);
  // The azimuth signal has 8 of its 14 bits in byte 23 and 6 in byte 24. Although more than half
  // of it is present, it counts as absent as a whole and no partial value is given.
  EXPECT_EQ(outside,
            (std::vector<std::string>{"CAN_DET_SUPER_RES_TARGET_22_03", "CAN_DET_ND_TARGET_22_03",
                                      "CAN_DET_HOST_VEH_CLUTTER_22_03", "CAN_DET_AZIMUTH_22_03"}));
}

} // namespace
