// JSON lines of records whose table texts need escaping, and the numbering of records
// and packets of a stretch printed after others.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AnalyzerResults.h"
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
  std::string text = "earlier\n";
  canfdhost::AppendJsonLines(text, canfdhost::RecordSegment{&store, nullptr}, 100, 7, options);
  const std::vector<std::string> lines = Lines(text);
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

} // namespace
