// Error messages about hostile input: bytes of the file echoed escaped and whole, long
// signal lists cut short, and the cases that used to be misnamed or wrongly accepted.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "HostFixtures.h"

using namespace hostfixtures;

namespace {

using namespace std::string_literals;

// Both cases compare the whole of standard error, so a raw control byte, a missing tail or an
// extra line fails the test. Bytes that do not print are expected as \x and two uppercase hex
// digits: 1B for escape, 00 for NUL.
TEST(Messages, BytesOfTheInputAreEscapedAndDoNotCutTheMessage) {
  TempDir scratch;
  const std::string csv = scratch.Path("bad.csv");
  // The s suffix keeps the NUL and what follows it. As a plain literal the text would end at the
  // NUL, and the file would hold neither the comma nor the second row.
  WriteFile(csv, "\x1b[31mx\0y,rx\n0,1\n"s);
  const RunResult run = Canfd({"decode", csv});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "canfd: error: " + csv +
                         ":1: the first column must be 'time' (seconds) or 'sample' (sample "
                         "numbers), not '\\x1B[31mx\\x00y'\n");

  // The name is split into two literals because a hex escape takes every hex digit after it:
  // "\x1b0" would be one escape too large for a char.
  const RunResult iface = Canfd({"demo", "--format", "candump", "--iface",
                                 "can\x1b"
                                 "0"});
  // A bad option value exits with 2, a bad input file, as above, with 1.
  EXPECT_EQ(iface.status, 2);
  EXPECT_EQ(iface.err, "canfd: error: --iface: 'can\\x1B0' is not an interface name (no blanks, "
                       "parentheses or '#')\n");
}

TEST(Messages, ALongSignalListNamesTheFirstFewAndCountsTheRest) {
  TempDir scratch;
  const std::string csv = scratch.Path("wide.csv");
  std::string header = "time";
  std::string row = "0";
  for (int i = 0; i < 100000; ++i) {
    header += ",s" + std::to_string(i);
    row += ",1";
  }
  WriteFile(csv, header + "\n" + row + "\n" + row + "\n");
  const RunResult run = Canfd({"decode", csv});
  EXPECT_EQ(run.status, 1);
  // Ten names are given, s0 to s9, and the rest counted: 100000 - 10 = 99990.
  EXPECT_EQ(run.err, "canfd: error: " + csv +
                         ": holds several signals; choose one with --channel: 's0', 's1', 's2', "
                         "'s3', 's4', 's5', 's6', 's7', 's8', 's9' and 99990 more\n");
}

TEST(Messages, FormsThatWereMisreadOrMisnamed) {
  TempDir scratch;
  const ReferenceTraffic reference = ReferenceLine(false);

  // A byte order mark before the header, as some editors write it, is accepted.
  const std::string bom = scratch.Path("bom.csv");
  // The first column must be named exactly 'time' or 'sample', so the three bytes of the mark have
  // to be dropped before the name is compared. Listing needs no --channel, though the file holds
  // two signals.
  WriteFile(bom, "\xEF\xBB\xBF" + CsvText(reference.line, CsvRows::EverySample));
  const RunResult listed = Canfd({"decode", bom, "--list-channels"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "other\nrx\n");

  const std::string fraction = scratch.Path("fraction.vcd");
  // The unit ns is valid and only the number is wrong, so the message must blame the number. It
  // echoes the value without the blank between them.
  WriteFile(fraction, "$timescale 1.5 ns $end\n$var wire 1 ! rx $end\n$enddefinitions $end\n"
                      "#0\n1!\n#10\n");
  const RunResult timescale = Canfd({"decode", fraction});
  EXPECT_EQ(timescale.status, 1);
  EXPECT_EQ(timescale.err, "canfd: error: " + fraction +
                               ":1: bad $timescale '1.5ns': the number must be whole: 1, 10 "
                               "or 100\n")
      << "not a bad unit";

  const std::string hex = scratch.Path("hex.sr");
  SrLayout layout;
  // A number parser that accepts hex would take 0x10 as 16 and decode at a wrong rate without any
  // error.
  layout.rateText = "0x10 MHz";
  WriteSr(hex, reference.line, layout);
  const RunResult rate = Canfd({"decode", hex});
  EXPECT_EQ(rate.status, 1) << "not read as 16 MHz";
  EXPECT_NE(rate.err.find("bad samplerate '0x10 MHz'"), std::string::npos) << rate.err;
}

TEST(Messages, SignalsOfTheSameNameAreChosenByTheirNumber) {
  TempDir scratch;
  const ReferenceTraffic reference = ReferenceLine(false);
  std::string text = CsvText(reference.line, CsvRows::EverySample, "CAN_L");
  // Only the first "other" is replaced, and the header is the first line of the text. Were the
  // word missing, replace() would throw on npos.
  text.replace(text.find("other"), 5, "CAN_L"); // the header: time,CAN_L,CAN_L
  const std::string csv = scratch.Path("twice.csv");
  WriteFile(csv, text);
  const RunResult named = Canfd({"decode", csv, "--channel", "CAN_L"});
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.err, "canfd: error: " + csv +
                           ": several signals are named 'CAN_L' (#1, #2); choose one by its "
                           "number, as --channel '#1'\n");
  // The same line under unique names gives the output to compare with. It must decode, hence the
  // ASSERT, or two failed runs could match on empty output.
  const std::string plain = scratch.Path("plain.csv");
  WriteFile(plain, CsvText(reference.line, CsvRows::EverySample, "rx"));
  const RunResult expected = Canfd({"decode", plain, "--channel", "rx", "--format", "jsonl"});
  ASSERT_EQ(expected.status, 0) << expected.err;
  const RunResult second = Canfd({"decode", csv, "--channel", "#2", "--format", "jsonl"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, expected.out) << "the second column is the encoded line";
  // Numbers start at 1 and leave out the time column, so two signals end at #2 and #3 is the first
  // number refused.
  const RunResult beyond = Canfd({"decode", csv, "--channel", "#3"});
  EXPECT_EQ(beyond.err, "canfd: error: " + csv + ": no signal #3; the signals are #1 to #2\n");
}

TEST(Messages, TheCaptureGeneratorTakesNoOptionForItsFileName) {
  TempDir scratch;
  const std::string program =
      std::filesystem::path(CanfdProgramPath()).parent_path().string() + "/canfd_gen_vcd";
  // Both runs start inside the empty scratch directory, so a file created under a relative name
  // such as "--help" or "--frames" would land there and be found by the last check.
  const RunResult help = Shell("cd '" + scratch.Path("") + "' && '" + program + "' --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: canfd_gen_vcd OUT.vcd", 0), 0u) << help.out;
  const RunResult option = Shell("cd '" + scratch.Path("") + "' && '" + program + "' --frames 5");
  EXPECT_EQ(option.status, 2);
  EXPECT_TRUE(std::filesystem::is_empty(scratch.Path(""))) << "no capture named after an option";
}

} // namespace
