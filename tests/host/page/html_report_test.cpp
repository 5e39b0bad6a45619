// The waveform page that --html writes: self-contained, with the decode stored once and
// read back here by a decoder of the tests' own, texts that cannot break out of their
// script element, and the command line's option with its errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AnalyzerResults.h"
#include "HostFixtures.h"
#include "HtmlReport.h"

using namespace hostfixtures;
using nlohmann::json;

namespace {

// The text of the page's script element with the given id, empty when there is none.
std::string Block(const std::string& page, const std::string& id) {
  // The search text runs through the closing bracket, so the id must be the element's last
  // attribute; the content begins right after the match.
  const std::string open = "id=\"canfd-" + id + "\">";
  const std::size_t at = page.find(open);
  if (at == std::string::npos) {
    return "";
  }
  const std::size_t begin = at + open.size();
  // The block ends at the first closing tag, so a text carrying a raw one would cut it short here
  // and the JSON would no longer parse.
  return page.substr(begin, page.find("</script>", begin) - begin);
}

std::vector<U8> FromBase64(const std::string& text) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<U8> bytes;
  U32 bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') {
      break;
    }
    // Nothing is skipped: a character outside the alphabet, even a line break, makes find return
    // npos and sets all the low bits, so a block must be unbroken base64.
    bits = bits << 6 | static_cast<U32>(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<U8>(bits >> count));
    }
  }
  return bytes;
}

// A cursor over one block. The bytes carry no field marks, so callers must read values in exactly
// the order and kind they were written; one wrong read shifts all later ones.
class Varints {
public:
  explicit Varints(const std::string& base64) : bytes(FromBase64(base64)) {}
  // Seven bits per byte, lowest group first, with the top bit set while more follow: AC 02 gives
  // 44 + (2 << 7) = 300. Past the end it returns 0 rather than failing, which is why ReadPage
  // checks AtEnd after the records.
  U64 Next() {
    U64 value = 0;
    for (int shift = 0; at < bytes.size(); shift += 7) {
      const U8 byte = bytes[at++];
      value |= static_cast<U64>(byte & 0x7F) << shift;
      if (byte < 0x80) {
        break;
      }
    }
    return value;
  }
  // The writer's signed differences: magnitude in units, shifted left, sign in bit 0.
  S64 Difference(U64 unit) {
    // With a unit of 10, a stored 7 is magnitude 3 with the sign bit set, so the result is -30.
    const U64 v = Next();
    const S64 magnitude = static_cast<S64>((v >> 1) * unit);
    return (v & 1) != 0 ? -magnitude : magnitude;
  }
  bool AtEnd() const { return at == bytes.size(); }

private:
  std::vector<U8> bytes;
  std::size_t at = 0;
};

// Start and end are absolute samples, with differences and units already undone. In the set,
// entries 0 and 1 are plain numbers, while those from 2 on are indexes into the page's text table.
struct PageRecord {
  U64 start;
  U64 end;
  std::vector<U64> set; // kind, value, table text, labels
};

// The page's streams expanded to absolute values. packetOf runs parallel to records and holds -1
// for a record in no packet.
struct PageData {
  json meta;
  std::vector<PageRecord> records;
  std::vector<S64> packetOf;
  std::vector<U64> edges;
  std::vector<U64> markers;
  std::vector<U64> stuff;

  // The reference points into meta, so it must not outlive this object.
  const std::string& Text(U64 index) const {
    return meta["texts"][index].get_ref<const std::string&>();
  }
};

// The meta block comes first because it holds the counts and units without which the other streams
// cannot be read. If it is missing, Block returns an empty string and the parse throws, which
// fails the calling test.
PageData ReadPage(const std::string& page) {
  PageData data;
  data.meta = json::parse(Block(page, "meta"));
  const json& sets = data.meta["sets"];
  Varints records(Block(page, "records"));
  U64 start = 0;
  for (U64 i = 0; i < data.meta["records"]["count"].get<U64>(); ++i) {
    // Each start is relative to the previous record's start. A negative difference wraps when
    // added to the unsigned sum and so still subtracts correctly.
    start += records.Difference(data.meta["records"]["startUnit"]);
    const U64 end = start + records.Difference(data.meta["records"]["lengthUnit"]);
    // A record stores just an index into the shared table of sets; at() throws if the index lies
    // beyond it.
    data.records.push_back({start, end, sets.at(records.Next()).get<std::vector<U64>>()});
  }
  // Bytes left over would mean that the count in meta and the stream disagree.
  EXPECT_TRUE(records.AtEnd());

  data.packetOf.assign(data.records.size(), -1);
  Varints packets(Block(page, "packets"));
  U64 next = 0;
  for (S64 p = 0; p < data.meta["packets"]["count"].get<S64>(); ++p) {
    // A packet is stored as the gap after the previous packet's last record, then the number of
    // records beyond its first. From next = 0, a gap of 2 and an extra 3 cover records 2 to 5, and
    // the following gap counts from 6.
    const U64 first = next + packets.Difference(1);
    const U64 last = first + packets.Next();
    for (U64 i = first; i <= last && i < data.packetOf.size(); ++i) {
      data.packetOf[i] = p;
    }
    next = last + 1;
  }

  Varints edges(Block(page, "edges"));
  U64 at = 0;
  for (U64 i = 0; i < data.meta["edges"]["count"].get<U64>(); ++i) {
    at += edges.Difference(data.meta["edges"]["unit"]);
    data.edges.push_back(at);
  }

  Varints runs(Block(page, "markers"));
  at = 0;
  // Markers are run-length coded as a step and a repeat count, continuing from the last marker of
  // the run before. From 0, a step of 4 with unit 10 repeated 3 times gives 40, 80 and 120.
  for (U64 r = 0; r < data.meta["markers"]["runs"].get<U64>(); ++r) {
    const U64 step = runs.Next() * data.meta["markers"]["unit"].get<U64>();
    for (U64 n = runs.Next(); n > 0; --n) {
      at += step;
      data.markers.push_back(at);
    }
  }

  Varints stuff(Block(page, "stuff"));
  at = 0;
  for (U64 i = 0; i < data.meta["stuff"]["count"].get<U64>(); ++i) {
    // Stuff positions form a stream of their own, each relative to the previous stuff position and
    // not to the marker list.
    at += stuff.Difference(data.meta["stuff"]["unit"]);
    data.stuff.push_back(at);
  }
  return data;
}

std::vector<std::string> Labels(const PageData& data, const PageRecord& record) {
  std::vector<std::string> labels;
  for (std::size_t n = 3; n < record.set.size(); ++n) {
    labels.push_back(data.Text(record.set[n]));
  }
  return labels;
}

// One run both prints JSON lines and writes the page, so the two outputs describe the same decode
// and can be compared item by item.
TEST(HtmlReport, PageHoldsTheDecodeOnceAndNeedsNothingFromOutside) {
  TempDir dir;
  const ReferenceTraffic reference = ReferenceLine(false);
  WriteFile(dir.Path("ref.vcd"), VcdText(reference.line, "10 ns", 1));
  const RunResult run =
      Canfd({"decode", dir.Path("ref.vcd"), "--channel", "rx", "--header-rate", "1M", "--data-rate",
             "4M", "--format", "jsonl", "--markers", "--html", dir.Path("page.html")});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string page = ReadFile(dir.Path("page.html"));

  for (const char* outside : {"http://", "https://", "src=", "<link", "url(", "@import"}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
  EXPECT_NE(page.find("Content-Security-Policy\" content=\"default-src 'none'"), std::string::npos);

  std::vector<json> records;
  std::vector<U64> markers;
  std::vector<U64> stuff;
  // The output mixes record lines and marker lines, told apart by the "marker" key. A stuff marker
  // goes into both lists, as it does in the page.
  for (const std::string& line : Lines(run.out)) {
    const json object = json::parse(line);
    if (object.contains("marker")) {
      markers.push_back(object["marker"]);
      if (object["stuff"].get<bool>()) {
        stuff.push_back(object["marker"]);
      }
    } else {
      records.push_back(object);
    }
  }

  const PageData data = ReadPage(page);
  // The loop below indexes both lists, so a difference in length has to stop the test here.
  ASSERT_EQ(data.records.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(data.records[i].start, records[i]["start"].get<U64>());
    EXPECT_EQ(data.records[i].end, records[i]["end"].get<U64>());
    EXPECT_EQ(data.records[i].set[0], records[i]["type"].get<U64>());
    EXPECT_EQ(data.Text(data.records[i].set[2]), records[i]["text"].get<std::string>());
    EXPECT_EQ(data.packetOf[i],
              records[i]["packet"].is_null() ? -1 : records[i]["packet"].get<S64>());
  }
  EXPECT_EQ(Labels(data, data.records[0]),
            (std::vector<std::string>{"Id", "Id: " + Number(0x123, Hexadecimal, 12),
                                      "Identifier: " + Number(0x123, Hexadecimal, 12),
                                      "11-bit CAN Identifier: " + Number(0x123, Hexadecimal, 12)}));
  EXPECT_EQ(data.records[0].set[1], 0x123u);

  const json& texts = data.meta["texts"];
  // A set drops duplicates, so equal sizes prove that no text is stored twice.
  EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), texts.size());
  EXPECT_LT(data.meta["sets"].size(), records.size());

  EXPECT_EQ(data.edges, EdgesOf(reference.line));
  EXPECT_GE(data.meta["lastSample"].get<U64>(), reference.line.lastSample);
  EXPECT_EQ(data.markers, markers);
  EXPECT_EQ(data.stuff, stuff);
  // Keeps the comparison above from passing on two empty lists.
  EXPECT_FALSE(stuff.empty());
}

// A results object whose texts try to end the page's script element early.
class HostileResults : public AnalyzerResults {
public:
  void BuildBubbleText(U64, Channel&, DisplayBase) override {
    ClearResultStrings();
    AddResultString("<");
    AddResultString("</script><script>alert(1)</script>");
    AddResultString("<!-- \xFF");
  }
  void WriteExportFile(const char*, DisplayBase, U32) override {}
  void BuildFrameTabularText(U64, DisplayBase) override {
    ClearTabularText();
    // Upper case because HTML ignores case in tag names. The entity must come back unchanged,
    // since script content is not entity-decoded.
    AddTabularText("</SCRIPT>&amp;");
  }
  void BuildPacketTabularText(U64, DisplayBase) override {}
  void BuildTransactionTabularText(U64, DisplayBase) override {}
};

TEST(HtmlReport, TextsThatCouldEndTheScriptStayInsideIt) {
  HostileResults results;
  Channel channel(1, 0, DigitalChannel);
  Frame frame;
  frame.startSample = 10;
  frame.endSample = 20;
  results.AddFrame(frame);
  results.AddMarker(15, HighlightedBit, channel);
  results.CommitResults();
  ChannelCapture line;
  line.lastSample = 30;

  canfdhost::HtmlReportInfo info;
  info.title = "</title><script>x</script>";
  info.sampleRate = 1000;
  std::ostringstream out;
  canfdhost::WriteHtmlReport(out, results, channel, line, info);
  std::string page = out.str();

  std::string lower = page;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  std::size_t opened = 0;
  std::size_t closed = 0;
  // Stepping by one moves past the match just found; otherwise the search would find it again
  // forever.
  for (std::size_t at = 0; (at = lower.find("<script", at)) != std::string::npos; ++at) {
    ++opened;
  }
  for (std::size_t at = 0; (at = lower.find("</script", at)) != std::string::npos; ++at) {
    ++closed;
  }
  EXPECT_EQ(opened, closed);
  // Equal counts are not enough: the title holds one opening and one closing tag, so leaking it
  // raw would keep them equal. The fixed total catches that.
  EXPECT_EQ(opened, 7u); // five data streams, the texts, the page's script
  EXPECT_NE(page.find("<h1>&lt;/title&gt;&lt;script&gt;x&lt;/script&gt;</h1>"), std::string::npos);

  const PageData data = ReadPage(page);
  ASSERT_EQ(data.records.size(), 1u);
  EXPECT_EQ(data.Text(data.records[0].set[2]), "</SCRIPT>&amp;");
  EXPECT_EQ(
      Labels(data, data.records[0]),
      (std::vector<std::string>{"<", "</script><script>alert(1)</script>", "<!-- \xEF\xBF\xBD"}));
  // The marker was added as a HighlightedBit, the type that belongs in the stuff stream.
  EXPECT_EQ(data.stuff, std::vector<U64>{15});
}

// A file or signal name that is not UTF-8 (or holds control bytes) is shown with
// replacement characters; well-formed text stays as it is.
TEST(HtmlReport, NamesThatAreNotUtf8AreRepaired) {
  HostileResults results;
  Channel channel(1, 0, DigitalChannel);
  ChannelCapture line;
  line.lastSample = 30;
  // Each bad byte gets its own replacement character: two for the overlong C0 AF, three for the
  // surrogate ED A0 80, one for the escape byte. The literals are split before "b" because a hex
  // escape would otherwise take it in as another digit.
  const struct {
    std::string title;
    std::string shown;
  } names[] = {
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x9A\x97", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x9A\x97"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"cut\xC3", "cut\xEF\xBF\xBD"},
      {"\xC0\xAF over", "\xEF\xBF\xBD\xEF\xBF\xBD over"},
      {"\xED\xA0\x80 half", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD half"},
      {"esc\x1B[2J", "esc\xEF\xBF\xBD[2J"},
  };
  for (const auto& name : names) {
    canfdhost::HtmlReportInfo info;
    info.title = name.title;
    info.sampleRate = 1000;
    std::ostringstream out;
    canfdhost::WriteHtmlReport(out, results, channel, line, info);
    EXPECT_NE(out.str().find("<h1>" + name.shown + "</h1>"), std::string::npos) << name.shown;
  }
}

TEST(HtmlReport, CommandLineWritesThePageOrSaysWhyNot) {
  TempDir dir;
  const RunResult demo = Canfd({"demo", "--base", "dec", "--html", dir.Path("demo.html")});
  ASSERT_EQ(demo.status, 0) << demo.err;
  const std::string page = ReadFile(dir.Path("demo.html"));
  // Searching backwards from position 0 can match only at the very start of the page.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  const PageData data = ReadPage(page);
  EXPECT_EQ(data.records.size(), 43u);
  EXPECT_EQ(Labels(data, data.records[0])[1], "Id: 123");
  EXPECT_EQ(data.meta["base"], "dec");

  const std::string missing = dir.Path("no-such-folder/page.html");
  const RunResult refused = Canfd({"demo", "--html", missing});
  EXPECT_EQ(refused.status, 1);
  // A page that cannot be written must leave standard output empty, with the reason on the error
  // stream; the decode command below is held to the same rule.
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "canfd: error: " + missing +
                             ": cannot write the HTML page: No such file or directory\n");

  const RunResult folder = Canfd({"demo", "--html", dir.Path("")});
  EXPECT_EQ(folder.status, 1);
  EXPECT_NE(folder.err.find("cannot write the HTML page: is a directory"), std::string::npos)
      << folder.err;

  const ReferenceTraffic reference = ReferenceLine(false);
  WriteFile(dir.Path("ref.vcd"), VcdText(reference.line, "10 ns", 1));
  const RunResult decode =
      Canfd({"decode", dir.Path("ref.vcd"), "--channel", "rx", "--html", missing});
  EXPECT_EQ(decode.status, 1);
  EXPECT_EQ(decode.out, "");
  EXPECT_NE(decode.err.find("cannot write the HTML page"), std::string::npos) << decode.err;
  EXPECT_FALSE(std::filesystem::exists(missing));
}

} // namespace
