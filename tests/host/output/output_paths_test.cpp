// The files a decode or the demo writes: never the capture being decoded, never one
// file for two outputs, a symbolic link written through and kept, and a named pipe
// written to once, while its reader waits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "HostFixtures.h"

using namespace hostfixtures;
namespace fs = std::filesystem;

namespace {

// Replaces each {dir} in a by-value copy, so the case table keeps its placeholders: with dir
// "/t/d", "{dir}/../d/a" becomes "/t/d/../d/a". The search restarts at the front after each
// replacement, so dir must not itself contain "{dir}" or the loop would not end.
std::string Fill(std::string text, const std::string& dir) {
  for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) {
    text.replace(at, 5, dir);
  }
  return text;
}

// Gives each test a directory holding one decodable capture, in.vcd. The tests run canfd on it and
// then look at exit status, standard error and what is left in the directory.
class OutputPaths : public ::testing::Test {
protected:
  void SetUp() override {
    // A child of the scratch directory with a known name: the cases that spell a path as
    // {dir}/../d/... need it to be called "d", and it can be removed and made anew while scratch
    // stays.
    dir = scratch.Path("d");
    fs::create_directory(dir);
    capture = VcdText(ReferenceLine(false).line, "10 ns", 1, "rx");
    WriteFile(dir + "/in.vcd", capture);
  }

  std::vector<std::string> Args(const std::vector<std::string>& args) const {
    std::vector<std::string> filled;
    for (const std::string& arg : args) {
      filled.push_back(Fill(arg, dir));
    }
    return filled;
  }

  TempDir scratch;
  std::string dir;
  // The text of in.vcd, kept in memory to restore the file between cases and to prove that a run
  // left it unchanged.
  std::string capture;
};

struct ClashCase {
  const char* name;
  // Runs once in.vcd exists and before the directory is listed, so the links and files it makes
  // count as present beforehand.
  std::function<void(const std::string& dir)> setUp;
  std::vector<std::string> args; // {dir} stands for the scratch directory
  std::string message;           // the whole of standard error
};

// For cases that need in.vcd alone; an empty std::function would throw when called.
void Nothing(const std::string&) {}

// clang-format off
const ClashCase kClashes[] = {
    {"export over the capture", Nothing,
     {"decode", "{dir}/in.vcd", "--channel", "rx", "--export", "{dir}/in.vcd"},
     "canfd: error: --export would overwrite the capture being decoded: {dir}/in.vcd\n"},
    {"page over the capture, spelled otherwise", Nothing,
     {"decode", "{dir}/in.vcd", "--channel", "rx", "--html", "{dir}/./../d/in.vcd"},
     "canfd: error: --html would overwrite the capture being decoded: {dir}/in.vcd\n"},
    {"pcap over a hard link of the capture", [](const std::string& d) { fs::create_hard_link(d + "/in.vcd", d + "/link.vcd"); },
     {"decode", "{dir}/in.vcd", "--channel", "rx", "--pcap", "{dir}/link.vcd"},
     "canfd: error: --pcap would overwrite the capture being decoded: {dir}/in.vcd\n"},
    {"export through a symbolic link to the capture", [](const std::string& d) { fs::create_symlink("in.vcd", d + "/to-in.vcd"); },
     {"decode", "{dir}/in.vcd", "--channel", "rx", "--export", "{dir}/to-in.vcd"},
     "canfd: error: --export would overwrite the capture being decoded: {dir}/in.vcd\n"},
    {"two outputs, one new file", Nothing,
     {"decode", "{dir}/in.vcd", "--channel", "rx", "--export", "{dir}/a", "--pcap", "{dir}/a"},
     "canfd: error: --export and --pcap name the same file: {dir}/a\n"},
    {"two outputs, one existing file spelled twice", [](const std::string& d) { WriteFile(d + "/a", "keep"); },
     {"demo", "--html", "{dir}/a", "--export", "{dir}/../d/a"},
     "canfd: error: --export and --html name the same file: {dir}/a\n"},
    {"the demo's VCD file and its page", Nothing,
     {"demo", "--write-vcd", "{dir}/x", "--html", "{dir}/x"},
     "canfd: error: --html and --write-vcd name the same file: {dir}/x\n"},
    {"a new file and a link to nothing that would create it", [](const std::string& d) { fs::create_symlink("made.csv", d + "/link.csv"); },
     {"demo", "--export", "{dir}/link.csv", "--pcap", "{dir}/made.csv"},
     "canfd: error: --export and --pcap name the same file: {dir}/made.csv\n"},
};
// clang-format on

TEST_F(OutputPaths, NoOutputOverwritesTheCaptureOrAnotherOutput) {
  for (const ClashCase& c : kClashes) {
    SCOPED_TRACE(c.name);
    // Each case starts from in.vcd alone. A file left by another case, such as "a", would turn a
    // path meant to be new into an existing one.
    fs::remove_all(dir);
    fs::create_directory(dir);
    WriteFile(dir + "/in.vcd", capture);
    c.setUp(dir);
    // One "name=content" string per entry. A link is recorded as "link" without being read, since
    // it may point to nothing; a target created through it would show up as an additional entry.
    std::vector<std::string> before;
    for (const auto& entry : fs::directory_iterator(dir)) {
      before.push_back(entry.path().filename().string() + "=" +
                       (entry.is_symlink() ? "link" : ReadFile(entry.path().string())));
    }

    const RunResult run = Canfd(Args(c.args));
    // A refused command line gives 2, while a decode that fails on its input gives 1.
    EXPECT_EQ(run.status, 2);
    // For two clashing outputs the path shown is that of the option named second in the message:
    // --export link.csv with --pcap made.csv reports made.csv.
    EXPECT_EQ(run.err, Fill(c.message, dir));
    EXPECT_EQ(run.out, "");
    std::vector<std::string> after;
    for (const auto& entry : fs::directory_iterator(dir)) {
      after.push_back(entry.path().filename().string() + "=" +
                      (entry.is_symlink() ? "link" : ReadFile(entry.path().string())));
    }
    // Directory iteration has no specified order, so both lists are sorted before they are
    // compared.
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before) << "nothing written, created or removed";
  }
}

TEST_F(OutputPaths, StandardInputIsTheCaptureToo) {
  // The shell opens in.vcd and the command line calls the capture only "-", so comparing path
  // names could not reveal this clash.
  const RunResult run = CanfdProcess(dir, "decode - --channel rx --export in.vcd < in.vcd");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "canfd: error: --export would overwrite the capture being decoded: <stdin>\n");
  EXPECT_EQ(ReadFile(dir + "/in.vcd"), capture);
}

TEST_F(OutputPaths, DevicesMayTakeSeveralOutputs) {
  // One path given three times would be a clash for a regular file; a device has no content to
  // overwrite.
  const RunResult run = Canfd(Args({"decode", "{dir}/in.vcd", "--channel", "rx", "--export",
                                    "/dev/null", "--pcap", "/dev/null", "--html", "/dev/null"}));
  EXPECT_EQ(run.status, 0) << run.err;
}

// A link to a file still to be made is written through, as the shell's redirection
// does: the link stays and its target receives the file. A failed decode leaves neither
// a new file nor a target behind.
TEST_F(OutputPaths, SymbolicLinkToNothingIsWrittenThroughAndKept) {
  // The relative target resolves against the link's own directory, giving {dir}/target.csv.
  fs::create_symlink("target.csv", dir + "/link.csv");
  // The header is well formed, but time runs back from #10 to #5, so the failure comes while the
  // changes are read.
  WriteFile(dir + "/bad.vcd", "$timescale 1ns $end\n$var wire 1 ! rx $end\n$enddefinitions "
                              "$end\n#10\n1!\n#5\n");
  const RunResult failed = Canfd(
      Args({"decode", "{dir}/bad.vcd", "--export", "{dir}/link.csv", "--pcap", "{dir}/new.pcap"}));
  EXPECT_EQ(failed.status, 1);
  // is_symlink looks at the link itself, whereas exists follows links, so the target is checked
  // under its own name.
  EXPECT_TRUE(fs::is_symlink(dir + "/link.csv"));
  EXPECT_FALSE(fs::exists(dir + "/target.csv")) << "no empty file at the link's target";
  EXPECT_FALSE(fs::exists(dir + "/new.pcap"));

  // The same decode into an ordinary file gives the content to expect through the link.
  const RunResult plain =
      Canfd(Args({"decode", "{dir}/in.vcd", "--channel", "rx", "--export", "{dir}/plain.csv"}));
  ASSERT_EQ(plain.status, 0) << plain.err;
  const RunResult linked =
      Canfd(Args({"decode", "{dir}/in.vcd", "--channel", "rx", "--export", "{dir}/link.csv"}));
  ASSERT_EQ(linked.status, 0) << linked.err;
  EXPECT_TRUE(fs::is_symlink(dir + "/link.csv"));
  EXPECT_EQ(ReadFile(dir + "/target.csv"), ReadFile(dir + "/plain.csv"));
}

// The reader is waiting on the pipe before canfd starts; it must get the whole file,
// and canfd must not wait on a second open of the pipe (bounded by `timeout`).
TEST_F(OutputPaths, NamedPipeGetsTheWholeOutputOnce) {
  for (const char* option : {"--export", "--html", "--pcap"}) {
    SCOPED_TRACE(option);
    const std::string pipe = dir + "/pipe";
    // The pipe of the previous option is still there, and mkfifo fails on an existing name.
    fs::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string common = std::string("decode in.vcd --channel rx ") + option + " ";
    const RunResult plain = CanfdProcess(dir, common + "plain.out");
    ASSERT_EQ(plain.status, 0) << plain.err;
    // cat ends when the writer closes the pipe. A second open for writing would then block with no
    // reader until timeout ends it with a nonzero status. rc is saved first because wait replaces
    // $?, and wait lets cat finish piped.out before it is compared.
    const RunResult piped =
        Shell("cd '" + dir + "' && { cat pipe > piped.out & } && timeout 60 '" +
              CanfdProgramPath() + "' " + common + "pipe >/dev/null; rc=$?; " + "wait; exit $rc");
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(ReadFile(dir + "/piped.out"), ReadFile(dir + "/plain.out"));
  }
}

} // namespace
