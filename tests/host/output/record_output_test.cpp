// JSON lines of records whose table texts need escaping, the numbering of records and
// packets of a stretch printed after others, the packet and check of each record where
// frames and packets begin and end apart, the records' texts in both formats held
// against the plug-in's own, and JSON lines with each frame's check written once.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AnalyzerResults.h"
#include "CAN_FDAnalyzer.h"
#include "FrameFilter.h"
#include "HostFixtures.h"
#include "MixedTraffic.h"
#include "RecordOutput.h"

namespace {

// A store whose table text for record k is kTexts[word1] (two pieces for the last).
const std::vector<std::string> kTexts = {
    "Data Field Byte: 0x12",        // plain
    "say \"hi\"",                   // quotes
    "back \\ slash",                // backslash
    std::string("a\x01") + "\t\nb", // control characters
    "del\x7F",                      // DEL
    "Gr\xC3\xBC\xC3\x9F"
    "e",             // UTF-8
    "bad \xFF byte", // not UTF-8
};

class TextStore : public AnalyzerResults {
public:
  void BuildBubbleText(U64, Channel&, DisplayBase) override {}
  void WriteExportFile(const char*, DisplayBase, U32) override {}
  void BuildFrameTabularText(U64 frame_index, DisplayBase) override {
    ClearTabularText();
    const U64 which = GetFrame(frame_index).word1;
    if (which < kTexts.size()) {
      AddTabularText(kTexts[which].c_str());
    } else {
      AddTabularText("first");
      AddTabularText("second");
    }
  }
  void BuildPacketTabularText(U64, DisplayBase) override {}
  void BuildTransactionTabularText(U64, DisplayBase) override {}
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

TEST(JsonLines, TextsAreEscapedAndRecordsNumberedOn) {
  TextStore store;
  for (U64 k = 0; k <= kTexts.size(); ++k) {
    Frame frame;
    frame.type = static_cast<U8>(k % 9);
    frame.startSample = 10 * k + 4000000000ull * (k % 2); // some beyond 32 bits
    frame.endSample = frame.startSample + 9;
    frame.word1 = k;
    store.AddFrame(frame);
    if (k == 1 || k == 5) {
      store.CommitPacketAndStartNewPacket(); // packets: records 0-1 and 2-5
    }
  }
  store.CommitResults();

  canfdhost::OutputOptions options;
  options.format = canfdhost::OutputFormat::Jsonl;
  canfdhost::LineText text("earlier\n");
  canfdhost::AppendJsonLines(text, canfdhost::RecordSegment{&store, nullptr}, 100, 7, options);
  const std::vector<std::string> lines = Lines(std::string(text.View()));
  ASSERT_EQ(lines.size(), kTexts.size() + 2);
  EXPECT_EQ(lines[0], "earlier");

  // Bytes that are not UTF-8 become U+FFFD; the pieces of a text are joined by two blanks.
  std::vector<std::string> shown(kTexts.begin(), kTexts.end() - 1);
  shown.push_back("bad \xEF\xBF\xBD byte");
  shown.push_back("first  second");
  for (std::size_t k = 0; k < shown.size(); ++k) {
    SCOPED_TRACE("record " + std::to_string(k));
    const nlohmann::json record = nlohmann::json::parse(lines[k + 1]);
    EXPECT_EQ(record["text"], shown[k]);
    EXPECT_EQ(record["index"], 100 + k);
    EXPECT_EQ(record["type"], k % 9);
    EXPECT_EQ(record["kind"], canfdhost::RecordKindName(static_cast<U8>(k % 9)));
    EXPECT_EQ(record["start"], 10 * k + 4000000000ull * (k % 2));
    EXPECT_EQ(record["end"], 10 * k + 4000000000ull * (k % 2) + 9);
    EXPECT_EQ(record["word1"], k);
    if (k <= 1) {
      EXPECT_EQ(record["packet"], 7);
    } else if (k <= 5) {
      EXPECT_EQ(record["packet"], 8);
    } else {
      EXPECT_TRUE(record["packet"].is_null());
    }
    EXPECT_FALSE(record.contains("check"));
  }
  // Control characters (tab and line end too) and DEL are written as \u escapes.
  EXPECT_NE(lines[4].find("a\\u0001\\u0009\\u000ab"), std::string::npos) << lines[4];
  EXPECT_NE(lines[5].find("del\\u007f"), std::string::npos) << lines[5];
}

// Index, packet, start and end where their digits carry into the next power of ten, in
// 32 and beyond 32 bits and up to the largest numbers, for stretches numbered on from
// there: two records to a packet, each record a few samples after the one before.
TEST(JsonLines, NumbersWhereTheirDigitsCarry) {
  struct Start {
    U64 record;
    U64 packet;
    U64 sample;
  };
  const Start starts[] = {{0, 0, 0},
                          {9995, 99997, 9990},
                          {999999995, 999999998, 99999990},
                          {4294967290ull, 4294967291ull, 4294967280ull},
                          {9999999999999999995ull, 9999999999999999997ull, ~0ull - 40}};
  for (const Start& start : starts) {
    SCOPED_TRACE("from record " + std::to_string(start.record));
    TextStore store;
    constexpr U64 kRecords = 12;
    for (U64 k = 0; k < kRecords; ++k) {
      Frame frame;
      frame.startSample = start.sample + 3 * k;
      frame.endSample = frame.startSample + 2;
      store.AddFrame(frame);
      if (k % 2 == 1) {
        store.CommitPacketAndStartNewPacket();
      }
    }
    store.CommitResults();
    canfdhost::OutputOptions options;
    options.format = canfdhost::OutputFormat::Jsonl;
    canfdhost::LineText text;
    canfdhost::AppendJsonLines(text, canfdhost::RecordSegment{&store, nullptr}, start.record,
                               start.packet, options);
    const std::vector<std::string> lines = Lines(std::string(text.View()));
    ASSERT_EQ(lines.size(), kRecords);
    for (U64 k = 0; k < kRecords; ++k) {
      const nlohmann::json record = nlohmann::json::parse(lines[k]);
      EXPECT_EQ(record["index"].get<U64>(), start.record + k) << lines[k];
      EXPECT_EQ(record["packet"].get<U64>(), start.packet + k / 2) << lines[k];
      EXPECT_EQ(record["start"].get<U64>(), start.sample + 3 * k) << lines[k];
      EXPECT_EQ(record["end"].get<U64>(), start.sample + 3 * k + 2) << lines[k];
    }
  }
}

// Lines written to a stream as they are composed, in several pieces (the text is some
// megabytes), are the lines collected in memory.
TEST(JsonLines, WrittenAsComposedAreThoseCollected) {
  TextStore store;
  for (U64 k = 0; k < 20000; ++k) {
    Frame frame;
    frame.type = static_cast<U8>(k % 9);
    frame.startSample = 1000 * k;
    frame.endSample = frame.startSample + 900;
    frame.word1 = k % (kTexts.size() + 1);
    store.AddFrame(frame);
    if (k % 7 == 6) {
      store.CommitPacketAndStartNewPacket();
    }
  }
  store.CommitResults();
  canfdhost::OutputOptions options;
  options.format = canfdhost::OutputFormat::Jsonl;
  canfdhost::LineText collected;
  canfdhost::AppendJsonLines(collected, canfdhost::RecordSegment{&store, nullptr}, 5, 3, options);
  std::ostringstream written;
  canfdhost::WriteJsonLines(written, canfdhost::RecordSegment{&store, nullptr}, 5, 3, options);
  ASSERT_GT(collected.Size(), 2000000u);
  EXPECT_EQ(written.str(), std::string(collected.View()));
}

// Records whose frames and packets begin and end at different records: a frame across
// two packets and the records of no packet between them, packets that hold records of
// no frame, a frame of one record, records of neither. Record k starts at sample 1000 k.
class ApartFramesAndPackets {
public:
  struct Span {
    U64 first;
    U64 last;
    bool fails;
  };

  ApartFramesAndPackets() {
    // Packets 0 to 3: records 0-4, 7-12, 13 and 20-30.
    const std::vector<std::pair<U64, bool>> groups = {{5, true},  {2, false}, {6, true}, {1, true},
                                                      {6, false}, {11, true}, {9, false}};
    for (const auto& [n, in_packet] : groups) {
      for (U64 j = 0; j < n; ++j) {
        Frame frame;
        frame.type = 5;
        frame.startSample = 1000 * (count + j);
        frame.endSample = frame.startSample + 900;
        store.AddFrame(frame);
      }
      if (in_packet) {
        packets.emplace_back(count, count + n - 1);
        store.CommitPacketAndStartNewPacket();
      } else {
        store.CancelPacketAndStartNewPacket();
      }
      count += n;
    }
    store.CommitResults();
    for (std::size_t v = 0; v < spans.size(); ++v) {
      canfdhost::FrameVerdict verdict;
      verdict.firstRecord = spans[v].first;
      verdict.lastRecord = spans[v].last;
      verdict.startSample = 1000 * spans[v].first;
      verdict.endSample = 1000 * spans[v].last + 900;
      verdict.identifier = 0x100;
      verdict.complete = true;
      verdict.crcComputed = static_cast<U32>(100 + v); // tells the frames' checks apart
      verdict.crcReceived = spans[v].fails ? 1u : static_cast<U32>(100 + v);
      if (spans[v].fails) {
        verdict.failures.push_back({canfdhost::FrameCheck::Crc, verdict.endSample});
      }
      verdicts.push_back(verdict);
    }
  }

  // The packet of record i as its line numbers it (packets numbered from `first`).
  nlohmann::json PacketOf(U64 i, U64 first) const {
    for (std::size_t p = 0; p < packets.size(); ++p) {
      if (packets[p].first <= i && i <= packets[p].second) {
        return first + p;
      }
    }
    return nullptr;
  }
  // The frame of record i, or -1.
  int FrameOf(U64 i) const {
    for (std::size_t v = 0; v < spans.size(); ++v) {
      if (spans[v].first <= i && i <= spans[v].last) {
        return static_cast<int>(v);
      }
    }
    return -1;
  }

  TextStore store;
  U64 count = 0;
  std::vector<std::pair<U64, U64>> packets;
  const std::vector<Span> spans = {
      {2, 9, true}, {10, 10, false}, {13, 16, true}, {20, 25, false}, {27, 35, false}};
  std::vector<canfdhost::FrameVerdict> verdicts;
};

// The line of record i, numbered from 50 with packets from 7: its own packet and its own
// frame's check (null for a record of no frame; with checkOnce only in the line of the
// frame's first record).
void ExpectOwnPacketAndCheck(const ApartFramesAndPackets& records, U64 i,
                             const nlohmann::json& line, bool once) {
  SCOPED_TRACE(::testing::Message() << "record " << i << ": " << line.dump());
  EXPECT_EQ(line["index"], 50 + i);
  EXPECT_EQ(line["packet"], records.PacketOf(i, 7));
  const int v = records.FrameOf(i);
  if (v < 0) {
    EXPECT_TRUE(line.contains("check") && line["check"].is_null());
  } else if (once && i != records.spans[static_cast<std::size_t>(v)].first) {
    EXPECT_FALSE(line.contains("check"));
  } else {
    ASSERT_TRUE(line.contains("check"));
    EXPECT_EQ(line["check"]["computed"], 100 + v);
    EXPECT_EQ(line["check"]["crc"],
              records.spans[static_cast<std::size_t>(v)].fails ? "mismatch" : "ok");
  }
}

// Each line carries its own record's packet and its own frame's check, with each way of
// leaving lines or checks out; which lines there are is found here record by record.
TEST(JsonLines, EachRecordCarriesItsOwnPacketAndCheck) {
  ApartFramesAndPackets records;
  ASSERT_EQ(records.store.GetNumPackets(), records.packets.size());
  canfdhost::FrameFilter window; // 1 kHz: record k starts at k s
  window.SetFrom("8");
  window.SetTo("28");
  const canfdhost::FrameSelection selection(window, 1000, 0);
  for (const bool once : {false, true}) {
    for (const bool only_errors : {false, true}) {
      for (const canfdhost::FrameSelection* kept :
           {static_cast<const canfdhost::FrameSelection*>(nullptr), &selection}) {
        SCOPED_TRACE(::testing::Message() << "check once " << once << ", only errors "
                                          << only_errors << ", window " << (kept != nullptr));
        canfdhost::OutputOptions options;
        options.format = canfdhost::OutputFormat::Jsonl;
        options.checkOnce = once;
        options.onlyErrors = only_errors;
        options.selection = kept;
        canfdhost::LineText text;
        canfdhost::AppendJsonLines(
            text, canfdhost::RecordSegment{&records.store, &records.verdicts}, 50, 7, options);
        const std::vector<std::string> lines = Lines(std::string(text.View()));
        std::size_t line = 0;
        for (U64 i = 0; i < records.count; ++i) {
          const int v = records.FrameOf(i);
          const auto* verdict = v < 0 ? nullptr : &records.verdicts[static_cast<std::size_t>(v)];
          const bool shown =
              (!only_errors || verdict == nullptr || !verdict->Ok()) &&
              (kept == nullptr ||
               (verdict != nullptr ? kept->Keeps(*verdict) : kept->KeepsUnidentified(1000 * i)));
          if (shown) {
            ASSERT_LT(line, lines.size()) << "record " << i;
            ExpectOwnPacketAndCheck(records, i, nlohmann::json::parse(lines[line++]), once);
          }
        }
        EXPECT_EQ(line, lines.size());
        EXPECT_GT(line, 0u);
      }
    }
  }
}

// Records of every kind (and one type the plug-in does not write) with the values that
// matter to their texts: every data byte and data length, identifiers at their edges and
// with the remote flag (and a flag the plug-in does not set), identifiers whose values
// land where data bytes do, CRCs of every width. Each comes twice, the second time at other samples
// and with another word2, so that texts kept from the first are read back.
std::vector<Frame> EveryKindTwice() {
  std::vector<std::pair<U8, U64>> values;
  for (U64 byte = 0; byte < 256; ++byte) {
    values.emplace_back(U8{5}, byte);
    values.emplace_back(U8{0}, 0x100 + byte); // an identifier between the bytes
  }
  for (U64 length = 0; length <= 64; ++length) {
    values.emplace_back(U8{4}, length);
  }
  for (const U64 id : {0ull, 1ull, 0x7FFull, 0x555ull, 0x1FFFFFFFull, 0x12345678ull, 0x800ull}) {
    for (U8 type = 0; type < 4; ++type) {
      values.emplace_back(type, id);
    }
  }
  for (const U64 crc : {0ull, 0x4599ull, 0x7FFFull, 0x1FFFFull, 0x1FFFFFull, 0x1ull << 40, ~0ull}) {
    values.emplace_back(U8{6}, crc);
  }
  for (const U64 ack : {0ull, 1ull}) {
    values.emplace_back(U8{7}, ack);
  }
  values.emplace_back(U8{8}, 0);
  values.emplace_back(U8{9}, 5);
  values.emplace_back(U8{200}, 0); // no text, where an error frame's might be kept
  std::vector<Frame> frames;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [type, word1] : values) {
      for (const U8 flags : {U8{0}, U8{1}, U8{16}}) {
        Frame frame;
        frame.type = type;
        frame.word1 = word1;
        frame.flags = flags;
        frame.word2 = pass == 0 ? 0 : 0xABCDEF;
        frame.startSample = 100 * frames.size() + (pass == 0 ? 0 : 7);
        frame.endSample = frame.startSample + 50;
        frames.push_back(frame);
      }
    }
  }
  return frames;
}

// The plug-in's text of record i as the table shows it: its pieces joined by two blanks.
std::string DirectText(AnalyzerResults& results, U64 i, DisplayBase base) {
  results.BuildFrameTabularText(i, base);
  const std::vector<std::string>& pieces = results.GetTabularText();
  std::string text;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    text += k == 0 ? "" : "  ";
    text += pieces[k];
  }
  return text;
}

class RecordTextsTest : public ::testing::TestWithParam<DisplayBase> {
protected:
  void SetUp() override {
    analyzer.SetupResults();
    results = analyzer.GetAnalyzerResults();
    ASSERT_NE(results, nullptr);
    for (const Frame& frame : EveryKindTwice()) {
      results->AddFrame(frame);
    }
    results->CommitResults();
  }
  CAN_FDAnalyzer analyzer;
  AnalyzerResults* results = nullptr;
};

// Every record's JSON text is the plug-in's text for it, as a JSON string (bytes that
// are not UTF-8 replaced), whether the text was composed for it or kept from an earlier
// record of the same kind, value and flags.
TEST_P(RecordTextsTest, JsonTextIsThePluginsOwn) {
  const DisplayBase base = GetParam();
  canfdhost::OutputOptions options;
  options.format = canfdhost::OutputFormat::Jsonl;
  options.base = base;
  canfdhost::LineText text;
  canfdhost::AppendJsonLines(text, canfdhost::RecordSegment{results, nullptr}, 0, 0, options);
  const std::vector<std::string> lines = Lines(std::string(text.View()));
  ASSERT_EQ(lines.size(), results->GetNumFrames());
  for (U64 i = 0; i < lines.size(); ++i) {
    const Frame frame = results->GetFrame(i);
    const std::string direct = DirectText(*results, i, base);
    const nlohmann::json expected = nlohmann::json::parse(
        nlohmann::json(direct).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    const nlohmann::json record = nlohmann::json::parse(lines[i]);
    ASSERT_EQ(record["text"], expected)
        << "record " << i << " type " << int{frame.type} << " word1 " << frame.word1 << " flags "
        << int{frame.flags};
    // The fields kept with a text are those of this record too.
    ASSERT_EQ(record["word1"], frame.word1) << "record " << i;
    ASSERT_EQ(record["flags"], frame.flags) << "record " << i;
    ASSERT_EQ(record["type"], frame.type) << "record " << i;
    ASSERT_EQ(record["kind"], canfdhost::RecordKindName(frame.type)) << "record " << i;
    ASSERT_EQ(record["start"], frame.startSample);
    ASSERT_EQ(record["end"], frame.endSample);
    ASSERT_EQ(record["index"], i); // counted on across 9, 99 and 999
  }
}

// One cache of texts kept over several stretches, as the pieces of a decode share it:
// the texts kept from a stretch in one base are the plug-in's in that base, and a
// stretch in another base after it gets that base's texts, not those kept before.
TEST_P(RecordTextsTest, TextsKeptAcrossStretchesFollowTheBase) {
  const DisplayBase first = GetParam();
  const DisplayBase second = first == Hexadecimal ? Decimal : Hexadecimal;
  canfdhost::RecordTextCache kept;
  for (const DisplayBase base : {first, first, second, first}) {
    canfdhost::OutputOptions options;
    options.format = canfdhost::OutputFormat::Jsonl;
    options.base = base;
    canfdhost::LineText text;
    canfdhost::AppendJsonLines(text, canfdhost::RecordSegment{results, nullptr}, 0, 0, options,
                               &kept);
    const std::vector<std::string> lines = Lines(std::string(text.View()));
    ASSERT_EQ(lines.size(), results->GetNumFrames());
    for (U64 i = 0; i < lines.size(); ++i) {
      const nlohmann::json expected = nlohmann::json::parse(
          nlohmann::json(DirectText(*results, i, base))
              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      ASSERT_EQ(nlohmann::json::parse(lines[i])["text"], expected)
          << "record " << i << " base " << base;
    }
  }
}

// The same for the table, whose last column is the text as it is.
TEST_P(RecordTextsTest, TableTextIsThePluginsOwn) {
  const DisplayBase base = GetParam();
  canfdhost::OutputOptions options;
  options.format = canfdhost::OutputFormat::Table;
  options.base = base;
  std::ostringstream out;
  const Channel channel{0, 0, DigitalChannel};
  canfdhost::WriteRecords(out, *results, channel, canfdhost::RecordClock{1000000, 0}, options);
  const std::vector<std::string> lines = Lines(out.str());
  ASSERT_EQ(lines.size(), results->GetNumFrames() + 1); // and the summary
  for (U64 i = 0; i < results->GetNumFrames(); ++i) {
    const std::string tail = "  " + DirectText(*results, i, base);
    ASSERT_GE(lines[i].size(), tail.size());
    ASSERT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail)
        << "record " << i << " type " << int{results->GetFrame(i).type} << " word1 "
        << results->GetFrame(i).word1;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryBase, RecordTextsTest,
                         ::testing::Values(Binary, Decimal, Hexadecimal, ASCII, AsciiHex));

// --check-once: the check object stands in the line of a frame's identifier record and
// of each record of no frame (null), and nowhere else; carried forward to the lines
// after it, it gives back the default output, with one analyzer and with several.
TEST(JsonLinesCheckOnce, CarriedForwardGivesTheFullLines) {
  hostfixtures::TempDir dir;
  hostfixtures::WriteFile(dir.Path("mixed.vcd"),
                          hostfixtures::VcdText(hostfixtures::MixedLine(false).line, "10 ns", 1));
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("--threads ") + threads);
    const std::vector<std::string> args = {"decode",        dir.Path("mixed.vcd"),
                                           "--channel",     "rx",
                                           "--header-rate", "1M",
                                           "--data-rate",   "4M",
                                           "--format",      "jsonl",
                                           "--threads",     threads};
    const hostfixtures::RunResult full = hostfixtures::Canfd(args);
    std::vector<std::string> once_args = args;
    once_args.push_back("--check-once");
    const hostfixtures::RunResult once = hostfixtures::Canfd(once_args);
    ASSERT_EQ(full.status, 0) << full.err;
    ASSERT_EQ(once.status, 0) << once.err;
    const std::vector<nlohmann::json> expected = hostfixtures::ParseJsonLines(full.out);
    std::vector<nlohmann::json> shortened = hostfixtures::ParseJsonLines(once.out);
    ASSERT_EQ(shortened.size(), expected.size());
    bool failing_frame = false;
    nlohmann::json carried;
    for (std::size_t k = 0; k < shortened.size(); ++k) {
      nlohmann::json& record = shortened[k];
      const std::string kind = record["kind"];
      const bool starts_frame = kind.size() > 2 && kind.compare(kind.size() - 2, 2, "Id") == 0;
      ASSERT_EQ(record.contains("check"), starts_frame || expected[k]["check"].is_null())
          << "line " << k << ": " << record.dump();
      if (record.contains("check")) {
        carried = record["check"];
      } else {
        record["check"] = carried;
      }
      EXPECT_EQ(record, expected[k]) << "line " << k;
      failing_frame = failing_frame || (!carried.is_null() && carried["crc"] == "mismatch");
    }
    EXPECT_TRUE(failing_frame) << "the traffic holds a frame that fails its CRC check";
    EXPECT_LT(once.out.size() * 2, full.out.size());
  }
}

TEST(JsonLinesCheckOnce, OnlyForJsonLines) {
  hostfixtures::TempDir dir;
  hostfixtures::WriteFile(dir.Path("mixed.vcd"),
                          hostfixtures::VcdText(hostfixtures::MixedLine(false).line, "10 ns", 1));
  const hostfixtures::RunResult run =
      hostfixtures::Canfd({"decode", dir.Path("mixed.vcd"), "--channel", "rx", "--check-once"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err,
            "canfd: error: --check-once shortens JSON lines; use it with --format jsonl\n");
  EXPECT_EQ(run.out, "");
}

} // namespace
