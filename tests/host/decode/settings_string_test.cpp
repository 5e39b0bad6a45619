// Settings strings on the command line: a field the plug-in cannot read, which it would
// quietly leave at its previous value, is refused with the field and its value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostFixtures.h"

using namespace hostfixtures;

namespace {

// Runs the command-line tool with settings strings that should be refused or accepted and compares
// its exit status and error text. The first test appends each row's fields to the quoted analyzer
// name and expects status 2, the row's exact message and no output. The second writes a small
// capture and varies just the channel, since whether a signal number exists and can be decoded
// depends on the capture that is loaded.
struct BadString {
  const char* fields; // after the plug-in's name
  std::string message;
};

// Must stay above kBadStrings: both are built at run time in order of definition, and the rows
// splice this text into their messages.
const std::string kRates = "a whole number from 1 to 8000000";

// clang-format off
const BadString kBadStrings[] = {
    {"1:0:1 -5 1000000 0", "header rate '-5' is not " + kRates + " (Header Bit Rate (Bits/S))"},
    {"1:0:1 99999999999999999999 1000000 0", "header rate '99999999999999999999' is not " + kRates + " (Header Bit Rate (Bits/S))"},
    {"1:0:1 9000000 9000000 0", "header rate '9000000' is not " + kRates + " (Header Bit Rate (Bits/S))"},
    {"1:0:1 1000000 2M 0", "data rate '2M' is not " + kRates + " (Data Bit Rate (Bits/S))"},
    {"1:0:1 1000000 1000000 7", "inversion '7' is not 0 or 1"},
    {"1:0:1 1000000 1000000 0 junk", "'junk' follows the last field (the inversion)"},
    {"1:0:1 1000000 1000000", "the inversion is missing after '1000000'"},
    {"2:0:1 1000000 1000000 0", "channel '2:0:1' is not a signal of the capture (1:N:1, N from 0)"},
    {"1:0 1000000 1000000 0", "channel '1:0' is not a signal of the capture (1:N:1, N from 0)"},
};
// clang-format on

TEST(SettingsStrings, AMalformedFieldIsRefusedByName) {
  // The quotes are part of the argument, and the trailing space separates the name from the fields
  // appended to it.
  const std::string name = "\"CAN-FD Analyser\" ";
  for (const BadString& bad : kBadStrings) {
    SCOPED_TRACE(bad.fields);
    const RunResult run = Canfd({"demo", "--settings", name + bad.fields});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "canfd: error: --settings: " + bad.message + "\n");
    EXPECT_EQ(run.out, "");
  }
}

TEST(SettingsStrings, TheChannelMustBeADecodableSignalOfTheCapture) {
  TempDir scratch;
  const std::string vcd = scratch.Path("three.vcd");
  WriteFile(vcd, VcdText(ReferenceLine(false).line, "10 ns", 1, "rx"));
  const std::string name = "\"CAN-FD Analyser\" ";
  const RunResult beyond = Canfd({"decode", vcd, "--settings", name + "1:99:1 1000000 1000000 0"});
  EXPECT_EQ(beyond.status, 2);
  EXPECT_EQ(beyond.err, "canfd: error: --settings: channel 1:99:1 names signal 99, and the "
                        "capture's signals are 0 to 2\n");
  const RunResult bus = Canfd({"decode", vcd, "--settings", name + "1:1:1 1000000 1000000 0"});
  EXPECT_EQ(bus.status, 2);
  // rfind with position 0 gives 0 exactly when the text starts with this prefix, so the reason
  // inside the parentheses stays free to change.
  EXPECT_EQ(bus.err.rfind("canfd: error: --settings: channel 1:1:1 names top.bus[3:0], which "
                          "cannot be decoded (",
                          0),
            0u)
      << bus.err;
  // Signal 2 is the last one in range and decodable, which shows that the two refusals above come
  // from the channel number.
  const RunResult rx = Canfd({"decode", vcd, "--settings", name + "1:2:1 1000000 4000000 0"});
  EXPECT_EQ(rx.status, 0) << rx.err;
}

} // namespace
