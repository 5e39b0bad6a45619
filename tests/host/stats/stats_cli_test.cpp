// The statistics and filter options of canfd: each filter form leaves the frames it does
// not keep out of every output (table, JSON lines with their markers, candump log read
// back by python-can, pcap file read back by tshark), bad forms are usage errors, and the
// statistics are the same whether the line is decoded in pieces or whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "HostFixtures.h"
#include "LogReaders.h"
#include "MixedTraffic.h"

using namespace hostfixtures;

namespace {

// Runs canfd on a generated capture and compares what it prints and writes with the list of frames
// that were put on the line. The fixture writes the traffic to a VCD file, Decode builds a command
// line that names that file, and the tests add options and run it. Expected results come from
// traffic.frames, so the generator is the reference and not an earlier output. Outputs in log
// formats are read back by other programs when these are installed, and IdentifiersOf reduces them
// to sets that can be compared.
std::string Seconds(U64 sample) {
  char text[32];
  // Eight decimals step in 10 ns, the tick of the VCD file that SetUp writes, so a frame's
  // boundary does not move to a coarser grid when it becomes an option's text.
  std::snprintf(text, sizeof text, "%.8f", double(sample) / kReferenceRate);
  return text;
}

// The identifiers of the frames a reader gave, error frames left aside.
std::set<U32> IdentifiersOf(const std::vector<ReadFrame>& frames) {
  std::set<U32> ids;
  for (const ReadFrame& read : frames) {
    if (read.frame != "error") {
      // The identifier is the hexadecimal text before the first blank. Without a blank, find gives
      // npos and the whole text is parsed.
      ids.insert(
          static_cast<U32>(std::stoul(read.frame.substr(0, read.frame.find(' ')), nullptr, 16)));
    }
  }
  return ids;
}

class StatsCli : public ::testing::Test {
protected:
  // Runs anew for each test, so a test may overwrite the VCD file without disturbing the others.
  void SetUp() override {
    traffic = MixedLine(false);
    vcd = dir.Path("mixed.vcd");
    WriteFile(vcd, VcdText(traffic.line, "10 ns", 1));
  }
  std::vector<std::string> Decode(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"decode", vcd, "--channel", "rx", "--data-rate", "4M"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  TempDir dir;
  // What was sent, in order; the tests take their expected identifiers, times and counts from it.
  MixedTraffic traffic;
  std::string vcd;
};

TEST_F(StatsCli, FiltersLeaveOtherFramesOutOfEveryOutput) {
  const std::vector<SentFrame>& sent = traffic.frames;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::size_t> kept; // indices into the frames sent
  };
  // The rows fit together: leaving out 0x0-0x7FF keeps frames 1, 3 and 6, so those have larger
  // identifiers. The time row ends at the last sample of frame 4's SOF, and frame 4 is still kept,
  // although the rest of it lies after the window.
  const std::vector<Case> cases = {
      {{"--id", "0x123"}, {0}},
      {{"--id", "0x100-0x3FF"}, {0, 2, 5}},
      {{"--id", "0x1ABCDE0/0x1FFFFFF0"}, {1}},
      {{"--id", "0x0AB", "--id", "1110"}, {4, 7}}, // 1110 is 0x456
      {{"--not-id", "0x0-0x7FF"}, {1, 3, 6}},
      {{"--id", "0x0-0x7FF", "--not-id", "0x2F0", "--not-id", "0x000"}, {0, 2, 4, 7}},
      {{"--from", Seconds(sent[2].sofFirstSample), "--to", Seconds(sent[4].sofLastSample)},
       {2, 3, 4}},
      {{"--from", Seconds(sent[6].sofFirstSample), "--id", "0x456"}, {7}},
  };
  const bool python = HavePythonCan();
  const bool tshark = HaveProgram("tshark");
  // A missing reader does not skip the test: the checks on the JSON lines, the table and the exit
  // status still run.
  if (!python || !tshark) {
    std::cout << "python-can or tshark missing: the logs are not read back\n";
  }
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) {
      name += a + " ";
    }
    SCOPED_TRACE(name);
    std::set<U32> expected;
    std::set<U32> expected_logged; // the log leaves out the frame that fails its CRC
    std::set<U32> expected_trc;    // python-can reads a trace's classic data frames alone
    for (std::size_t k : c.kept) {
      const cantest::FrameSpec& spec = sent[k].spec;
      expected.insert(spec.id);
      // The frame with the flipped CRC stays in the expected set for the table and JSON lines, but
      // not in the sets for the logs.
      if (!sent[k].crcFlipped) {
        expected_logged.insert(spec.id);
        if (!spec.fd && !spec.remote) {
          expected_trc.insert(spec.id);
        }
      }
    }

    // JSON lines with markers: every record and marker lies in a kept frame.
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--format", "jsonl", "--markers"});
    const RunResult jsonl = Canfd(Decode(args));
    ASSERT_EQ(jsonl.status, 0) << jsonl.err;
    std::set<U32> ids;
    std::vector<std::pair<U64, U64>> spans;
    std::size_t markers = 0;
    for (const nlohmann::json& line : ParseJsonLines(jsonl.out)) {
      if (line.contains("marker")) {
        const U64 at = line["marker"];
        // Only the spans seen so far are searched, so this also requires that a marker is printed
        // after the records of its frame.
        EXPECT_TRUE(std::any_of(spans.begin(), spans.end(),
                                [at](const auto& s) { return at >= s.first && at <= s.second; }))
            << "marker " << at;
        ++markers;
      } else if (line["type"].get<int>() <= 3) {
        // Types up to 3 open a frame and hold its identifier in word1. Their own extent starts a
        // new span, which the records that follow lengthen.
        ids.insert(line["word1"].get<U32>());
        spans.emplace_back(line["start"].get<U64>(), line["end"].get<U64>());
      } else {
        // A field record before any identifier would be left over from a frame that was filtered
        // out. Stopping here also keeps back() from being called on an empty vector.
        ASSERT_FALSE(spans.empty());
        spans.back().second = line["end"].get<U64>();
      }
    }
    EXPECT_EQ(ids, expected);
    // With no markers at all, the check inside the loop would pass without testing anything.
    EXPECT_GT(markers, 0u);

    // The table names the same identifiers.
    const RunResult table = Canfd(Decode(c.args));
    ASSERT_EQ(table.status, 0) << table.err;
    std::size_t identifier_lines = 0;
    for (const std::string& line : Lines(table.out)) {
      // Lines are counted rather than collected in a set, which works because the frames sent have
      // different identifiers; a frame printed twice would show up here.
      identifier_lines += line.find("Identifier: ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(identifier_lines, expected.size());

    // The candump log, the pcap file and the ASC, BLF and TRC logs, read by the peers.
    const std::string log = dir.Path("bus.log");
    const std::string pcap = dir.Path("bus.pcap");
    // Starts again from the case's own options, as args still holds the ones for JSON lines.
    args = c.args;
    args.insert(args.end(),
                {"--format", "candump", "--pcap", pcap, "--asc", dir.Path("bus.asc"), "--blf",
                 dir.Path("bus.blf"), "--trc", dir.Path("bus.trc"), "--log-errors"});
    const RunResult candump = Canfd(Decode(args));
    ASSERT_EQ(candump.status, 0) << candump.err;
    // The candump log comes on standard output, unlike the other logs, so it is saved to a file
    // for the reader.
    WriteFile(log, candump.out);
    if (python) {
      EXPECT_EQ(IdentifiersOf(ReadWithPythonCan("candump", log, "can0")), expected_logged);
      EXPECT_EQ(IdentifiersOf(ReadWithPythonCan("asc", dir.Path("bus.asc"), "0")), expected_logged);
      EXPECT_EQ(IdentifiersOf(ReadWithPythonCan("blf", dir.Path("bus.blf"), "0")), expected_logged);
      EXPECT_EQ(IdentifiersOf(ReadWithPythonCan("trc", dir.Path("bus.trc"), "1")), expected_trc);
    }
    if (tshark) {
      EXPECT_EQ(IdentifiersOf(ReadPcapWithTshark(pcap)), expected_logged);
    }
  }
}

TEST_F(StatsCli, BadFilterFormsAreUsageErrors) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--id", "zz"}, "--id: 'zz': 'zz' is not a number"},
      {{"--id", "/0x1FFF0000"}, "a mask needs a value before the '/'"},
      {{"--id", "0x1FF-0x100"}, "the range ends below its start"},
      {{"--id", "0x20000000"}, "is above 29 bits"},
      {{"--not-id", "0x1-"}, "--not-id: '0x1-': a range needs both its ends"},
      {{"--from", "1h"}, "--from: '1h' is not a time"},
      {{"--from", "2s", "--to", "1s"}, "--to lies before --from"},
      {{"--window", "0ms", "--stats"}, "--window: '0ms' is not a duration above zero"},
      {{"--stats", "--format", "candump"}, "a candump log cannot hold"},
      {{"--sort", "name", "--stats"}, "--sort"},
  };
  for (const auto& [extra, message] : cases) {
    // Both commands must refuse the same options with the same message. Decode puts in its own
    // command word and file, so args with "demo" in front serves the demo run alone.
    for (const bool demo : {false, true}) {
      std::vector<std::string> args = extra;
      args.insert(args.begin(), "demo");
      const RunResult run = Canfd(demo ? args : Decode(extra));
      EXPECT_EQ(run.status, 2) << extra.front() << " " << extra.back();
      EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
      // Empty output shows that the options are rejected before anything is printed.
      EXPECT_EQ(run.out, "");
    }
  }
}

TEST_F(StatsCli, StatisticsAreTheSameDecodedInPiecesOrWhole) {
  // Ten copies of the mixed traffic, long enough to be cut into pieces.
  ChannelCapture line = traffic.line;
  U64 offset = 0;
  for (int copy = 1; copy < 10; ++copy) {
    // lastSample is an index, so a copy is one sample longer than it: with lastSample 999, the
    // copies start at 1000, 2000 and so on. The edges carry no level, so the line must end each
    // copy at the level it began with.
    offset += traffic.line.lastSample + 1;
    for (U64 edge : traffic.line.transitions) {
      line.transitions.push_back(edge + offset);
    }
  }
  // After the loop, offset is the start of the tenth copy; in the same example 9000 + 999 = 9999.
  line.lastSample = offset + traffic.line.lastSample;
  WriteFile(vcd, VcdText(line, "10 ns", 1));
  // Keeps the JSON statistics of the single-threaded pass, which comes first, for the pass with
  // four threads to be compared with.
  std::string whole_stats;
  for (const char* threads : {"1", "4"}) {
    for (const char* format : {"table", "jsonl"}) {
      SCOPED_TRACE(std::string(threads) + " threads, " + format);
      const RunResult with = Canfd(Decode({"--threads", threads, "--format", format, "--stats",
                                           "--window", "200us", "--sort", "count"}));
      const RunResult without = Canfd(Decode({"--threads", threads, "--format", format}));
      const RunResult alone =
          Canfd(Decode({"--threads", threads, "--format", format, "--stats-only", "--window",
                        "200us", "--sort", "count"}));
      ASSERT_EQ(with.status, 0) << with.err;
      ASSERT_EQ(alone.status, 0) << alone.err;
      // The records first, as without --stats; then the statistics, as --stats-only prints.
      ASSERT_EQ(with.out.substr(0, without.out.size()), without.out);
      const std::string stats = with.out.substr(without.out.size());
      // The table puts an empty line between the records and the statistics; JSON lines follow
      // each other directly.
      EXPECT_EQ(std::string(format) == "table" ? "\n" + alone.out : alone.out, stats);
      if (std::string(format) == "jsonl") {
        const nlohmann::json json = nlohmann::json::parse(alone.out)["stats"];
        // Ten copies of nine frames make 90, and the one frame with a bad CRC in each copy makes
        // 10.
        EXPECT_EQ(json["totals"]["frames"], 90);
        EXPECT_EQ(json["totals"]["crcErrors"], 10);
        ASSERT_EQ(json["identifiers"].size(), traffic.frames.size());
        for (const nlohmann::json& row : json["identifiers"]) {
          EXPECT_EQ(row["frames"], 10);
          // Each identifier occurs once per copy, so its period is the length of a copy.
          EXPECT_NEAR(row["period"]["mean"].get<double>(),
                      double(traffic.line.lastSample + 1) / kReferenceRate, 1e-9);
        }
        if (whole_stats.empty()) {
          whole_stats = alone.out;
        }
        EXPECT_EQ(alone.out, whole_stats);
      }
    }
  }
}

TEST_F(StatsCli, FilteredStatisticsCountOnlyWhatIsKept) {
  // Here --id narrows what is printed but not what is counted; --stats-filtered in the second run
  // makes the statistics follow the filter.
  const RunResult all = Canfd(Decode({"--stats-only", "--format", "jsonl", "--id", "0x123"}));
  const RunResult kept =
      Canfd(Decode({"--stats-only", "--format", "jsonl", "--id", "0x123", "--stats-filtered"}));
  ASSERT_EQ(all.status, 0) << all.err;
  ASSERT_EQ(kept.status, 0) << kept.err;
  const nlohmann::json a = nlohmann::json::parse(all.out)["stats"];
  const nlohmann::json k = nlohmann::json::parse(kept.out)["stats"];
  EXPECT_EQ(a["totals"]["frames"], traffic.frames.size()); // the whole bus
  EXPECT_EQ(k["totals"]["frames"], 1);
  ASSERT_EQ(k["identifiers"].size(), 1u);
  EXPECT_EQ(k["identifiers"][0]["id"], 0x123);
  // The busy time of the dropped frames must go too, not just their rows and counts.
  EXPECT_LT(k["load"]["total"].get<double>(), a["load"]["total"].get<double>());
}

} // namespace
