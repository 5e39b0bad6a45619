// Reading DBC files: the two real databases, the statements the reader understands,
// and the message a malformed line gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DbcReader.h"
#include "DbcTestSupport.h"

using namespace canfdhost::dbc;

namespace {

// Turns the index -1 of a missing signal into an exception, which GoogleTest reports as a failure
// of the running test; cast to an unsigned index, -1 would reach far outside the vector. The
// reference points into the message, so the database must outlive it.
const Signal& SignalOf(const Message& message, const std::string& name) {
  const int index = message.SignalIndex(name);
  if (index < 0) {
    throw std::runtime_error("no signal " + name + " in " + message.name);
  }
  return message.signals[static_cast<std::size_t>(index)];
}

// Counts the signals of every message, including those of a message that no frame on the bus
// carries.
std::size_t SignalCount(const Database& database) {
  std::size_t count = 0;
  for (const Message& message : database.messages) {
    count += message.signals.size();
  }
  return count;
}

TEST(DbcRealFiles, TeslaPartyBus) {
  const std::filesystem::path path = dbctest::SharedDbc("tesla_model3_party.dbc");
  if (!std::filesystem::exists(path)) {
    GTEST_SKIP() << "no database " << path;
  }
  const Database database = ReadDbcFile(path.string());
  // `front()` is evaluated only when the check fails, and then the list has at least one entry.
  EXPECT_TRUE(database.warnings.empty()) << database.warnings.front();
  EXPECT_EQ(database.messages.size(), 21u);
  EXPECT_EQ(SignalCount(database), 240u);
  EXPECT_EQ(database.nodes.size(), 11u);

  // Find takes the identifier together with whether it is a 29-bit one, since the same number can
  // stand for two different messages.
  const Message* status = database.Find(905, false);
  // A null result ends the test here, before the pointer is used.
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->name, "DAS_status2");
  EXPECT_EQ(status->length, 8u);
  EXPECT_EQ(status->transmitter, "PARTY");
  // Checks every part of one SG_ line. The numbers fit together: an unsigned 8-bit raw value goes
  // up to 255, and 255 x 0.01 - 1.28 = 1.27, the stated maximum.
  const Signal& ramp = SignalOf(*status, "DAS_ppOffsetDesiredRamp");
  EXPECT_EQ(ramp.startBit, 40u);
  EXPECT_EQ(ramp.length, 8u);
  EXPECT_EQ(ramp.order, ByteOrder::Intel);
  EXPECT_FALSE(ramp.isSigned);
  EXPECT_DOUBLE_EQ(ramp.factor, 0.01);
  EXPECT_DOUBLE_EQ(ramp.offset, -1.28);
  EXPECT_DOUBLE_EQ(ramp.minimum, -1.28);
  EXPECT_DOUBLE_EQ(ramp.maximum, 1.27);
  EXPECT_EQ(ramp.unit, "m");
  EXPECT_EQ(ramp.receivers, std::vector<std::string>{"aps"});
  // TextFor returns a pointer, null for a raw value the table does not list, such as 13. The
  // ASSERT keeps the next check from following a null pointer.
  const Signal& warning = SignalOf(*status, "DAS_longCollisionWarning");
  ASSERT_NE(warning.TextFor(7), nullptr);
  EXPECT_EQ(*warning.TextFor(7), "FCM_LONG_COLLISION_WARNING_VEHICLE_CUTIN");
  EXPECT_EQ(warning.TextFor(13), nullptr);

  const Message* torque = database.Find(264, false);
  ASSERT_NE(torque, nullptr);
  // The counterpart of the unsigned signal above: the sign character after the byte order must be
  // read for each signal.
  EXPECT_TRUE(SignalOf(*torque, "DI_axleSpeed").isSigned);

  // The multiplexed message: one `M` signal selecting the m0, m1, ... ones.
  std::size_t multiplexed = 0;
  std::size_t multiplexers = 0;
  std::size_t motorola = 0;
  std::size_t tables = 0;
  for (const Message& message : database.messages) {
    for (const Signal& signal : message.signals) {
      multiplexed += signal.isMultiplexed ? 1 : 0;
      multiplexers += signal.isMultiplexer ? 1 : 0;
      motorola += signal.order == ByteOrder::Motorola ? 1 : 0;
      tables += signal.values.empty() ? 0 : 1;
      // `multiplexer` is an index into the signals of the same message and is used only for a
      // multiplexed signal, so the flag is tested first.
      if (signal.isMultiplexed) {
        EXPECT_EQ(message.signals[static_cast<std::size_t>(signal.multiplexer)].name,
                  "VCFRONT_LVPowerStateIndex");
      }
    }
  }
  // The totals run over the whole file. With a single multiplexer in it, all 27 multiplexed
  // signals must point to that one signal, which the loop has checked by name.
  EXPECT_EQ(multiplexed, 27u);
  EXPECT_EQ(multiplexers, 1u);
  // Shows only that both byte orders occur in this file, as the ramp signal above is an Intel one;
  // the exact number does not matter.
  EXPECT_GT(motorola, 0u);
  EXPECT_EQ(tables, 161u);

  // A comment stands in a statement of its own, apart from the message, so this shows that it is
  // attached to the right signal afterwards.
  const Message* autopilot = database.Find(659, false);
  ASSERT_NE(autopilot, nullptr);
  EXPECT_EQ(SignalOf(*autopilot, "DAS_autosteerEnabled").comment,
            "1 if Autosteer or FSD is enabled, 0 otherwise");
}

TEST(DbcRealFiles, RadarBusWithCanFdMessages) {
  const std::filesystem::path path = dbctest::SharedDbc("FORD_CADS_64.dbc");
  if (!std::filesystem::exists(path)) {
    GTEST_SKIP() << "no database " << path;
  }
  const Database database = ReadDbcFile(path.string());
  EXPECT_TRUE(database.warnings.empty()) << database.warnings.front();
  EXPECT_EQ(database.messages.size(), 81u);
  EXPECT_EQ(SignalCount(database), 1881u);
  // 64 bytes is the longest CAN FD payload, far above the 8 bytes of Classic CAN, so these
  // messages show that longer lengths are accepted.
  std::size_t long_messages = 0;
  for (const Message& message : database.messages) {
    long_messages += message.length == 64 ? 1 : 0;
  }
  EXPECT_EQ(long_messages, 21u);
  // The tool's holder of unplaced signals has an identifier no frame carries.
  EXPECT_FALSE(database.messages.front().onBus);
  EXPECT_EQ(database.messages.front().name, "VECTOR__INDEPENDENT_SIG_MSG");
  // A 29-bit message with this number would not be found here, because the second argument asks
  // for the 11-bit one.
  const Message* detection = database.Find(291, false);
  ASSERT_NE(detection, nullptr);
  EXPECT_EQ(detection->length, 64u);
  // A Motorola signal with a fractional factor and a negative offset, the combination in which a
  // mix-up of the two numbers or of the byte order shows.
  const Signal& azimuth = SignalOf(*detection, "CAN_DET_AZIMUTH_04_01");
  EXPECT_EQ(azimuth.order, ByteOrder::Motorola);
  EXPECT_DOUBLE_EQ(azimuth.factor, 0.0003834);
  EXPECT_DOUBLE_EQ(azimuth.offset, -3.1416);
  EXPECT_EQ(azimuth.unit, "rad");
}

TEST(DbcStatements, IdentifiersCommentsTablesAndMultiplexing) {
  // One text with each kind of statement the reader accepts. 2566834709 is 0x98FECA15; the top bit
  // marks a 29-bit identifier, which leaves 0x18FECA15, the number looked up below. The later
  // statements must use the same number, flag included, to reach the message.
  const Database database = ParseDbc(R"(VERSION "1.2"
BU_: A B
VAL_TABLE_ Onoff 1 "On" 0 "Off" ;
BO_ 2566834709 Ext: 64 A
 SG_ Mode M : 0|2@1+ (1,0) [0|3] "" B
 SG_ Sub m1M : 2|2@1+ (1,0) [0|3] "" B
 SG_ Deep m3 : 8|8@1- (1,0) [0|0] "" A,B
BO_ 3000 Wide: 8 A
CM_ "the whole database";
CM_ BU_ A "a node";
CM_ BO_ 2566834709 "line one
line two with \"quotes\"";
BA_DEF_ BO_ "GenMsgCycleTime" INT 0 65535;
BA_ "GenMsgCycleTime" BO_ 2566834709 100;
VAL_ 2566834709 Mode 2 "Two" 0 "Zero" -1 "Minus" 18446744073709551615 "All" ;
SIG_VALTYPE_ 2566834709 Deep : 0;
SG_MUL_VAL_ 2566834709 Sub Mode 1-1;
SG_MUL_VAL_ 2566834709 Deep Sub 0-1, 3-3;
)",
                                     "s.dbc");
  // Attribute definitions, attribute values and named tables pass without a warning, unlike a
  // section whose keyword is unknown.
  EXPECT_TRUE(database.warnings.empty()) << database.warnings.front();
  EXPECT_EQ(database.version, "1.2");
  ASSERT_EQ(database.messages.size(), 2u);
  const Message* ext = database.Find(0x18FECA15, true);
  ASSERT_NE(ext, nullptr);
  // In the raw string literal the backslashes are part of the DBC text, so the reader has to turn
  // `\"` into a plain quote and not end the string there. The line break inside the comment is
  // kept.
  EXPECT_EQ(ext->comment, "line one\nline two with \"quotes\"");
  EXPECT_EQ(ext->length, 64u);
  // An identifier above 11 bits is a 29-bit one even without the flag bit.
  EXPECT_NE(database.Find(3000, true), nullptr);
  // 3000 is above 2047, the largest 11-bit identifier, so a search for an 11-bit message must not
  // find it.
  EXPECT_EQ(database.Find(3000, false), nullptr);

  // The table lists 2 before 0, so a text has to be found by its value and not by its place in the
  // list.
  const Signal& mode = SignalOf(*ext, "Mode");
  EXPECT_EQ(mode.values.size(), 3u); // -1 and 2^64 - 1 are one key; the first stays
  EXPECT_EQ(*mode.TextFor(-1), "Minus");
  EXPECT_EQ(*mode.TextFor(0), "Zero");
  const Signal& sub = SignalOf(*ext, "Sub");
  // The indicator m1M makes Sub both: it is selected by Mode and in turn selects Deep.
  EXPECT_TRUE(sub.isMultiplexer && sub.isMultiplexed);
  EXPECT_EQ(sub.multiplexer, ext->SignalIndex("Mode"));
  const Signal& deep = SignalOf(*ext, "Deep");
  // The message has two multiplexers, and the plain `m3` does not say which one Deep depends on.
  // The SG_MUL_VAL_ statement names Sub.
  EXPECT_EQ(deep.multiplexer, ext->SignalIndex("Sub"));
  // The two ranges 0-1 and 3-3 of SG_MUL_VAL_ are the whole list; the 3 from `m3` does not add a
  // third entry.
  ASSERT_EQ(deep.selectors.size(), 2u);
  EXPECT_EQ(deep.selectors[1].low, 3u);
  EXPECT_EQ(deep.receivers, (std::vector<std::string>{"A", "B"}));
}

TEST(DbcStatements, UnknownSectionIsSkippedWithOneWarning) {
  const Database database = ParseDbc("BO_ 1 One: 8 A\n"
                                     "NEW_THING_ 1 \"x\" ;\n"
                                     "NEW_THING_ 2\n"
                                     "BO_ 2 Two: 8 A\n"
                                     " SG_ S : 0|8@1+ (1,0) [0|0] \"\" A\n",
                                     "u.dbc");
  // The second NEW_THING_ adds no warning of its own. It also lacks a ';', so skipping must not
  // run on to the next semicolon, or it would swallow the BO_ after it.
  EXPECT_EQ(database.warnings,
            std::vector<std::string>{"u.dbc:2: skipped the unknown section NEW_THING_"});
  ASSERT_EQ(database.messages.size(), 2u);
  // The signal shows that reading is back in step after the skipped lines, down to the SG_ below
  // the second message.
  EXPECT_EQ(database.messages[1].signals.size(), 1u);
}

// One broken DBC text and the error it must give. `name` becomes part of the test name, so it may
// hold only letters, digits and underscores and must be unique in the table.
struct Malformed {
  const char* name;
  const char* text;
  const char* message; // the whole message, after "m.dbc:"
};

class DbcMalformed : public ::testing::TestWithParam<Malformed> {};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of Malformed. Without it, a failure would print the bytes of the struct.
void PrintTo(const Malformed& malformed, std::ostream* out) {
  *out << malformed.name;
}

TEST_P(DbcMalformed, NamesTheLineAndWhatWasExpected) {
  const Malformed& malformed = GetParam();
  try {
    // If parsing succeeds, control reaches the ADD_FAILURE, so a text that is wrongly accepted
    // cannot pass. An exception of another type is not caught here and fails the test through
    // GoogleTest.
    ParseDbc(malformed.text, "m.dbc");
    ADD_FAILURE() << "read without error";
  } catch (const DbcError& error) {
    // The whole message is compared, so a changed wording in the reader needs the same change in
    // the table below.
    EXPECT_EQ(error.what(), "m.dbc:" + std::string(malformed.message));
  }
}

// The number at the start of each message is a rule of its own. A BA_ or VAL_ statement without
// its ';' is reported where it starts: VAL_ on the third line, though the next BO_ is on the
// fourth. A comment without ';' is reported at the word found instead, so `cm_semicolon` names the
// third line while its CM_ is on the second. The blank first line in `bo_colon` shows that empty
// lines are counted.
INSTANTIATE_TEST_SUITE_P(
    Sections, DbcMalformed,
    ::testing::Values(
        Malformed{"version", "VERSION 3\n",
                  "1: expected the version string after VERSION, found '3'"},
        Malformed{"ns", "VERSION \"\"\nNS_\n  CM_\n", "3: expected ':' after NS_, found 'CM_'"},
        Malformed{"bs", "BS_ 500\n", "1: expected ':' after BS_, found '500'"},
        Malformed{"bu", "BU_ A B\n", "1: expected ':' after BU_, found 'A'"},
        Malformed{"bo_identifier", "BO_ x M: 8 A\n",
                  "1: expected the message identifier after BO_, found 'x'"},
        Malformed{"bo_colon", "\nBO_ 100 M 8 A\n",
                  "2: expected ':' after the message name, found '8'"},
        Malformed{"sg_before_bo", "BU_: A\n SG_ S : 0|8@1+ (1,0) [0|0] \"\" A\n",
                  "2: expected a BO_ line before this SG_ line"},
        Malformed{"sg_byte_order", "BO_ 1 M: 8 A\n SG_ S : 0|8@2+ (1,0) [0|0] \"\" A\n",
                  "2: expected the byte order 0 (Motorola) or 1 (Intel) after '@', found '2'"},
        Malformed{"sg_sign", "BO_ 1 M: 8 A\n SG_ S : 0|8@1 (1,0) [0|0] \"\" A\n",
                  "2: expected '+' (unsigned) or '-' (signed) after the byte order, found '('"},
        Malformed{"sg_length", "BO_ 1 M: 8 A\n SG_ S : 0|65@1+ (1,0) [0|0] \"\" A\n",
                  "2: expected a signal length of 1 to 64 bits, found 65"},
        Malformed{"sg_factor", "BO_ 1 M: 8 A\n SG_ S : 0|8@1+ (x,0) [0|0] \"\" A\n",
                  "2: expected the signal's factor, found 'x'"},
        Malformed{"sg_unit", "BO_ 1 M: 8 A\n SG_ S : 0|8@1+ (1,0) [0|0] km A\n",
                  "2: expected the signal's unit in quotes, found 'km'"},
        Malformed{"sg_multiplexer", "BO_ 1 M: 8 A\n SG_ S x3 : 0|8@1+ (1,0) [0|0] \"\" A\n",
                  "2: expected ':' or a multiplexer indicator (M, mN or mNM) after the signal "
                  "name, found 'x3'"},
        Malformed{"sg_no_multiplexer", "BO_ 1 M: 8 A\n SG_ S m3 : 0|8@1+ (1,0) [0|0] \"\" A\n",
                  "2: expected a multiplexer signal (M) in message M for the multiplexed "
                  "signal S"},
        Malformed{"cm_unterminated", "BO_ 1 M: 8 A\nCM_ BO_ 1 \"no end;\n",
                  "2: expected a closing '\"' for the string that starts here"},
        Malformed{"cm_kind", "CM_ XX_ 1 \"text\";\n",
                  "1: expected a string or BU_, BO_, SG_ or EV_ after CM_, found 'XX_'"},
        Malformed{"cm_semicolon", "BO_ 1 M: 8 A\nCM_ BO_ 1 \"text\"\nBO_ 2 N: 8 A\n",
                  "3: expected ';' at the end of the comment, found 'BO_'"},
        Malformed{"ba_semicolon", "BA_ \"GenMsgCycleTime\" BO_ 1 100\nBO_ 2 N: 8 A\n",
                  "1: expected ';' to end the BA_ statement that starts here"},
        Malformed{"val_text",
                  "BO_ 1 M: 8 A\n SG_ S : 0|8@1+ (1,0) [0|0] \"\" A\nVAL_ 1 S 0 Off ;\n",
                  "3: expected the text for the value 0, found 'Off'"},
        Malformed{
            "val_semicolon",
            "BO_ 1 M: 8 A\n SG_ S : 0|8@1+ (1,0) [0|0] \"\" A\nVAL_ 1 S 0 \"Off\"\nBO_ 2 N: 8 A\n",
            "3: expected ';' to end the VAL_ statement that starts here"},
        Malformed{"val_table", "VAL_TABLE_ T 0 \"a\" x ;\n",
                  "1: expected a raw value or ';', found 'x'"},
        Malformed{"sig_valtype_type",
                  "BO_ 1 M: 8 A\n SG_ S : 0|32@1+ (1,0) [0|0] \"\" A\nSIG_VALTYPE_ 1 S : 3;\n",
                  "3: expected the value type 0, 1 (32-bit float) or 2 (64-bit float), found '3'"},
        Malformed{"sig_valtype_length",
                  "BO_ 1 M: 8 A\n SG_ S : 0|16@1+ (1,0) [0|0] \"\" A\nSIG_VALTYPE_ 1 S : 1;\n",
                  "3: expected a 32-bit signal for value type 1, but S has 16 bits"},
        Malformed{"sg_mul_val_range",
                  "BO_ 1 M: 8 A\n SG_ X M : 0|8@1+ (1,0) [0|0] \"\" A\n SG_ S m1 : 8|8@1+ (1,0) "
                  "[0|0] \"\" A\nSG_MUL_VAL_ 1 S X 1 2;\n",
                  "4: expected '-' and the upper end of the value range, found '2'"},
        Malformed{"sg_mul_val_multiplexer",
                  "BO_ 1 M: 8 A\n SG_ X M : 0|8@1+ (1,0) [0|0] \"\" A\n SG_ S m1 : 8|8@1+ (1,0) "
                  "[0|0] \"\" A\nSG_MUL_VAL_ 1 S S 1-1;\n",
                  "4: expected a multiplexer (M or mNM) of message M, found S"},
        Malformed{"statement_start", "BO_ 1 M: 8 A\n: oops\n",
                  "2: expected a section keyword such as BO_, SG_, VAL_ or CM_, found ':'"}),
    [](const auto& param) { return std::string(param.param.name); });

// The scratch directory is new and nothing is written to it, so the path has a valid directory but
// no file.
TEST(DbcFiles, MissingFileNamesTheFile) {
  dbctest::Scratch scratch;
  const std::string path = scratch.Path("absent.dbc");
  try {
    ReadDbcFile(path);
    ADD_FAILURE() << "read a missing file";
  } catch (const DbcError& error) {
    // Only the start of the message is fixed; whatever follows it, such as a reason from the
    // system, may differ. `rfind` with position 0 succeeds only for a match at the very beginning.
    EXPECT_EQ(std::string(error.what()).rfind(path + ": cannot open the file", 0), 0u)
        << error.what();
  }
}

} // namespace
