// Bubble labels and tabular text built from small hand-made result stores.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AnalyzerHelpers.h"
#include "CAN_FDAnalyzer.h"
#include "CAN_FDAnalyzerResults.h"
#include "CanFieldKind.h"

namespace {

using Labels = std::vector<std::string>;

// Each test runs against its own analyzer and result store, because googletest builds a new
// fixture for every TEST_F. Tests add records with Store, then render them by index with Bubbles
// or Table, which also read the strings back.
class ResultsRendering : public ::testing::Test {
protected:
  // The results pointer is fetched only after SetupResults has run. A null pointer is a fatal
  // failure here, and googletest then skips the test body, so Store and the render helpers can use
  // the pointer without checking it.
  void SetUp() override {
    analyzer.SetupResults();
    results = analyzer.GetAnalyzerResults();
    ASSERT_NE(results, nullptr);
  }

  // Stores one record in a packet of its own and returns its index.
  U64 Store(U8 type, U64 word1, U8 flags = 0) {
    Frame frame;
    // Sample ranges follow from the index, so they ascend and never overlap: record 0 spans 100 to
    // 150, record 1 spans 200 to 250.
    frame.startSample = 100 * (next_index + 1);
    frame.endSample = frame.startSample + 50;
    frame.type = type;
    frame.word1 = word1;
    frame.flags = flags;
    results->AddFrame(frame);
    results->CommitPacketAndStartNewPacket();
    results->CommitResults();
    // The value before the increment is returned, which is the index of the frame just added. This
    // relies on frames being numbered from 0 in the order they are added.
    return next_index++;
  }

  // Renders and reads back in one step. The labels are returned by value, so a list kept by a test
  // does not change when another record is rendered.
  Labels Bubbles(U64 index, DisplayBase base) {
    results->BuildBubbleText(index, channel, base);
    return results->GetResultStrings();
  }

  // Reads a different output list from the one Bubbles reads. PacketAndTransactionTextNotSupported
  // depends on the two staying apart.
  Labels Table(U64 index, DisplayBase base) {
    results->BuildFrameTabularText(index, base);
    return results->GetTabularText();
  }

  CAN_FDAnalyzer analyzer;
  // Borrowed from the analyzer and not deleted here.
  AnalyzerResults* results = nullptr;
  Channel channel{0, 0, DigitalChannel};
  // Mirrors the number of frames in the store. Adding a frame other than through Store would make
  // every later index wrong.
  U64 next_index = 0;
};

// The expected labels run from shortest to longest and are compared as a whole list, so a missing,
// extra or reordered label fails the row. An empty list means the kind must yield no label at all.
// Hexadecimal alone cannot tell close widths apart: 11 and 12 bits both give three digits, 29 and
// 32 both give eight, and 15 and 16 both give four. The Binary rows settle those cases, as with
// 0x005 showing 12 digits for StandardId.
struct BubbleCase {
  U8 type;
  U64 word1;
  U8 flags;
  DisplayBase base;
  Labels expected;
  const char* reason;
};

// Hexadecimal pads to the bit width, so these rows also pin the width per kind.
// clang-format off
const BubbleCase kBubbleCases[] = {
    {StandardId, 0x123, 0, Hexadecimal, {"Id", "Id: 0x123", "Identifier: 0x123", "11-bit CAN Identifier: 0x123"}, "12-bit width: three digits"},
    {StandardId, 0x123, RemoteFlag, Hexadecimal, {"Id", "Id: 0x123", "Identifier: 0x123", "11-bit CAN Identifier: 0x123 (RTR)"}, "remote changes the longest label only"},
    {StandardId, 0x005, 0, Hexadecimal, {"Id", "Id: 0x005", "Identifier: 0x005", "11-bit CAN Identifier: 0x005"}, "12 bits, not 11: still three digits"},
    {StandardId, 0x7F0, 0x02, Hexadecimal, {"Id", "Id: 0x7F0", "Identifier: 0x7F0", "11-bit CAN Identifier: 0x7F0"}, "a flag other than RemoteFlag is ignored"},
    {StandardId, 0x123, 0x03, Decimal, {"Id", "Id: 291", "Identifier: 291", "11-bit CAN Identifier: 291 (RTR)"}, "RemoteFlag among other flags"},
    {StandardId, 0x005, 0, Binary, {"Id", "Id: 0b000000000101", "Identifier: 0b000000000101", "11-bit CAN Identifier: 0b000000000101"}, "binary pads to 12 digits"},
    {ExtendedId, 0x048C0001, 0, Hexadecimal, {"Id", "Id: 0x048C0001", "Identifier: 0x048C0001", "29-bit CAN Identifier: 0x048C0001"}, "32-bit width: eight digits"},
    {ExtendedId, 3, 0, Binary, {"Id", "Id: 0b00000000000000000000000000000011", "Identifier: 0b00000000000000000000000000000011", "29-bit CAN Identifier: 0b00000000000000000000000000000011"}, "32 digits, not 29"},
    {ExtendedId, 0x1FFFFFFF, RemoteFlag, Hexadecimal, {"Id", "Id: 0x1FFFFFFF", "Identifier: 0x1FFFFFFF", "29-bit CAN Identifier: 0x1FFFFFFF (RTR)"}, "extended remote frame"},
    {FdStandardId, 0x0AB, 0, Hexadecimal, {"Id", "FD-Id: 0x0AB", "FD-Identifier: 0x0AB", "11-bit CAN-FD Identifier: 0x0AB"}, "FD wording from the second label on"},
    {FdStandardId, 0x0AB, 0, Binary, {"Id", "FD-Id: 0b000010101011", "FD-Identifier: 0b000010101011", "11-bit CAN-FD Identifier: 0b000010101011"}, "FD 11-bit: 12 digits"},
    {FdStandardId, 0x0AB, RemoteFlag, Hexadecimal, {"Id", "FD-Id: 0x0AB", "FD-Identifier: 0x0AB", "11-bit CAN-FD Identifier: 0x0AB (RTR)"}, "the flag is tested for FD kinds too"},
    {FdExtendedId, 0x01ABCDEF, 0, Hexadecimal, {"Id", "FD-Id: 0x01ABCDEF", "FD-Identifier: 0x01ABCDEF", "29-bit CAN-FD Identifier: 0x01ABCDEF"}, "FD 29-bit, 32-bit width"},
    {FdExtendedId, 5, RemoteFlag, Binary, {"Id", "FD-Id: 0b00000000000000000000000000000101", "FD-Identifier: 0b00000000000000000000000000000101", "29-bit CAN-FD Identifier: 0b00000000000000000000000000000101 (RTR)"}, "binary pads to 32 digits"},
    {ControlField, 8, 0, Binary, {"Ctrl", "Ctrl: 0b1000", "Control Field: 0b1000", "Control Field: 0b1000 bytes"}, "4-bit width, fourth label extends the third"},
    {ControlField, 2, 0, Hexadecimal, {"Ctrl", "Ctrl: 0x2", "Control Field: 0x2", "Control Field: 0x2 bytes"}, "4 bits: one digit"},
    {ControlField, 64, 0, Hexadecimal, {"Ctrl", "Ctrl: 0x40", "Control Field: 0x40", "Control Field: 0x40 bytes"}, "FD byte count beyond 4 bits is not cut"},
    {DataByteField, 0x0A, 0, Hexadecimal, {"0x0A", "Data: 0x0A", "Data Field Byte: 0x0A"}, "first label is the number alone"},
    {DataByteField, 0x41, 0, ASCII, {"A", "Data: A", "Data Field Byte: A"}, "ASCII shows the character"},
    {DataByteField, 0x41, 0, AsciiHex, {"'A' (0x41)", "Data: 'A' (0x41)", "Data Field Byte: 'A' (0x41)"}, "ASCII with hex"},
    {DataByteField, 3, 0, Binary, {"0b00000011", "Data: 0b00000011", "Data Field Byte: 0b00000011"}, "8 digits"},
    {DataByteField, 200, 0, Decimal, {"200", "Data: 200", "Data Field Byte: 200"}, "decimal byte"},
    {CrcField, 0x1A2B, 0, Hexadecimal, {"CRC", "CRC: 0x1A2B", "CRC value: 0x1A2B"}, "15-bit CRC"},
    {CrcField, 0x0005, 0, Hexadecimal, {"CRC", "CRC: 0x0005", "CRC value: 0x0005"}, "15-bit width: four digits"},
    {CrcField, 0x0005, 0, Binary, {"CRC", "CRC: 0b000000000000101", "CRC value: 0b000000000000101"}, "15 digits, not 16"},
    {CrcField, 0x1ABCD, 0, Hexadecimal, {"CRC", "CRC: 0x1ABCD", "CRC value: 0x1ABCD"}, "17-bit FD CRC still formatted with 15 bits, not cut"},
    {AckField, 1, 0, Hexadecimal, {"ACK"}, "dominant ACK slot"},
    {AckField, 0, 0, Hexadecimal, {"NAK"}, "recessive ACK slot"},
    {AckField, 7, 0, Decimal, {"ACK"}, "any non-zero value acknowledges"},
    {ErrorFrame, 0x55, 0, Hexadecimal, {"E", "Error"}, "error frame ignores word1"},
    {9, 0x123, 0, Hexadecimal, {}, "unknown kind: no label"},
    {255, 0x123, RemoteFlag, Hexadecimal, {}, "highest kind: no label"},
};
// clang-format on

TEST_F(ResultsRendering, BubbleLabelsPerKind) {
  // All rows share one store, so row i is rendered from index i while the earlier records are
  // still present. Output left over from the previous row would also fail the comparison.
  for (const BubbleCase& c : kBubbleCases) {
    U64 index = Store(c.type, c.word1, c.flags);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The kind is cast to
    // int because a U8 would be streamed as a character.
    EXPECT_EQ(Bubbles(index, c.base), c.expected) << "kind " << int(c.type) << ": " << c.reason;
  }
}

// Same layout as BubbleCase, but a row expects at most one string. The identifier wording differs
// from the bubbles, so expectations cannot be copied between the two tables.
struct TableCase {
  U8 type;
  U64 word1;
  U8 flags;
  DisplayBase base;
  Labels expected;
  const char* reason;
};

// clang-format off
const TableCase kTableCases[] = {
    {StandardId, 0x123, 0, Hexadecimal, {"Standard CAN Identifier: 0x123"}, "classic 11-bit worded by format"},
    {StandardId, 0x005, RemoteFlag, Hexadecimal, {"Standard CAN Identifier: 0x005 (RTR)"}, "12-bit width, remote"},
    {StandardId, 0x123, 0x02, Decimal, {"Standard CAN Identifier: 291"}, "a flag other than RemoteFlag is ignored"},
    {StandardId, 0x005, 0, Binary, {"Standard CAN Identifier: 0b000000000101"}, "12 digits, not 11"},
    {ExtendedId, 0x048C0001, RemoteFlag, Hexadecimal, {"Extended CAN Identifier: 0x048C0001 (RTR)"}, "classic 29-bit, 32-bit width"},
    {ExtendedId, 0x048C0001, 0, Decimal, {"Extended CAN Identifier: 76283905"}, "decimal"},
    {ExtendedId, 1, 0, Binary, {"Extended CAN Identifier: 0b00000000000000000000000000000001"}, "32 digits, not 29"},
    {FdStandardId, 0x0AB, 0, Hexadecimal, {"11-bit FD-CAN Identifier: 0x0AB"}, "FD-CAN, not CAN-FD"},
    {FdStandardId, 0x0AB, RemoteFlag, Hexadecimal, {"11-bit FD-CAN Identifier: 0x0AB (RTR)"}, "the flag is tested for FD kinds too"},
    {FdStandardId, 1, 0, Binary, {"11-bit FD-CAN Identifier: 0b000000000001"}, "FD 11-bit: 12 digits"},
    {FdExtendedId, 0x01ABCDEF, 0, Hexadecimal, {"29-bit FD-CAN Identifier: 0x01ABCDEF"}, "FD 29-bit"},
    {FdExtendedId, 2, RemoteFlag, Binary, {"29-bit FD-CAN Identifier: 0b00000000000000000000000000000010 (RTR)"}, "FD 29-bit: 32 digits"},
    {ControlField, 3, 0, Binary, {"Control Field: 0b0011 bytes"}, "4-bit width"},
    {ControlField, 48, 0, Decimal, {"Control Field: 48 bytes"}, "FD byte count"},
    {DataByteField, 0x7E, 0, Hexadecimal, {"Data Field Byte: 0x7E"}, "data byte"},
    {DataByteField, 0x01, 0, Binary, {"Data Field Byte: 0b00000001"}, "8-bit width"},
    {CrcField, 0x0042, 0, Hexadecimal, {"CRC value: 0x0042"}, "15-bit width"},
    {CrcField, 0x0042, 0, Binary, {"CRC value: 0b000000001000010"}, "15 digits, not 16"},
    {CrcField, 0x12345, 0, Hexadecimal, {"CRC value: 0x12345"}, "21-bit FD CRC not cut"},
    {AckField, 1, 0, Hexadecimal, {"ACK"}, "acknowledged"},
    {AckField, 0, 0, Hexadecimal, {"NAK"}, "not acknowledged"},
    {AckField, 0xFF, 0, Hexadecimal, {"ACK"}, "any non-zero value acknowledges"},
    {ErrorFrame, 0, 0, Hexadecimal, {"Error"}, "no short form in the table"},
    {9, 1, 0, Hexadecimal, {}, "unknown kind: no text"},
    {200, 1, 0, Decimal, {}, "unknown kind: no text"},
};
// clang-format on

TEST_F(ResultsRendering, TabularTextPerKind) {
  for (const TableCase& c : kTableCases) {
    U64 index = Store(c.type, c.word1, c.flags);
    EXPECT_EQ(Table(index, c.base), c.expected) << "kind " << int(c.type) << ": " << c.reason;
  }
}

// The host's own formatter stands in for N: a base must change the number text and
// leave every other character of every label alone.
TEST_F(ResultsRendering, DisplayBaseChangesOnlyTheNumber) {
  // The bits value has to equal the width the renderer uses for that kind. Otherwise the hex text
  // searched for, or the number put in its place, would have a different count of digits.
  struct KindWidth {
    U8 type;
    U64 word1;
    U32 bits;
  };
  // AckField and ErrorFrame are left out because their labels contain no number. 0x41 is the
  // printable character A, which gives the two ASCII bases a visible result, while the control
  // value 0x05 fits in its 4 bits.
  const KindWidth kinds[] = {{StandardId, 0x41, 12},   {ExtendedId, 0x41, 32},
                             {FdStandardId, 0x41, 12}, {FdExtendedId, 0x41, 32},
                             {ControlField, 0x05, 4},  {DataByteField, 0x41, 8},
                             {CrcField, 0x41, 15}};
  const DisplayBase bases[] = {Binary, Decimal, Hexadecimal, ASCII, AsciiHex};
  auto number = [](U64 value, DisplayBase base, U32 bits) {
    // The longest text requested is Binary at 32 bits: the 0b prefix, 32 digits and the
    // terminator, 35 characters in total.
    char text[128];
    AnalyzerHelpers::GetNumberString(value, base, bits, text, sizeof text);
    return std::string(text);
  };
  // Takes the labels by value and edits that copy, so the hex template can be reused for every
  // base.
  auto substituted = [](Labels labels, const std::string& from, const std::string& to) {
    for (std::string& label : labels) {
      // The search resumes after the inserted text. For Hexadecimal the old and new text are
      // equal, and searching again from the same position would find the same match forever.
      for (std::size_t at = label.find(from); at != std::string::npos;
           at = label.find(from, at + to.size())) {
        label.replace(at, from.size(), to);
      }
    }
    return labels;
  };

  for (const KindWidth& k : kinds) {
    // RemoteFlag is set so that the identifier labels carry the (RTR) suffix, which must also
    // survive a change of base.
    U64 index = Store(k.type, k.word1, RemoteFlag);
    // Hex serves as the template because its 0x prefix does not occur in the fixed wording. Bare
    // decimal digits could collide with text such as "11-bit".
    const std::string hex = number(k.word1, Hexadecimal, k.bits);
    const Labels bubble_hex = Bubbles(index, Hexadecimal);
    const Labels table_hex = Table(index, Hexadecimal);
    // Without this check, labels that lost their number would stay the same under every base and
    // the comparisons below would still pass.
    ASSERT_NE(bubble_hex.back().find(hex), std::string::npos) << "kind " << int(k.type);
    for (DisplayBase base : bases) {
      const std::string n = number(k.word1, base, k.bits);
      // For StandardId in Decimal, "Id: 0x041" must become "Id: 65", while the first label, "Id",
      // has nothing to replace and must stay as it is.
      EXPECT_EQ(Bubbles(index, base), substituted(bubble_hex, hex, n))
          << "kind " << int(k.type) << " base " << int(base);
      EXPECT_EQ(Table(index, base), substituted(table_hex, hex, n))
          << "kind " << int(k.type) << " base " << int(base);
    }
  }
}

TEST_F(ResultsRendering, SameRecordSameLabelsWhateverTheChannel) {
  U64 index = Store(FdExtendedId, 0x1234567);
  const Labels first = Bubbles(index, Hexadecimal);
  ASSERT_EQ(first.size(), 4u);
  // Rendering again must replace the labels. If they were appended, the list would hold eight
  // entries instead of four.
  EXPECT_EQ(Bubbles(index, Hexadecimal), first);
  Channel other{99, 7, DigitalChannel};
  // Called directly because Bubbles passes the fixture's channel, and this one differs from it in
  // both numbers.
  results->BuildBubbleText(index, other, Hexadecimal);
  EXPECT_EQ(results->GetResultStrings(), first);
}

TEST_F(ResultsRendering, UnknownKindClearsEarlierOutput) {
  U64 known = Store(CrcField, 0x1234);
  U64 unknown9 = Store(9, 0x1234);
  U64 unknown255 = Store(255, 0x1234);
  // The known record is rendered before each unknown one, so both lists hold text beforehand. An
  // empty result then shows that the old text was cleared, not merely that nothing was added.
  for (U64 unknown : {unknown9, unknown255}) {
    ASSERT_EQ(Bubbles(known, Hexadecimal).size(), 3u);
    EXPECT_TRUE(Bubbles(unknown, Hexadecimal).empty());
    ASSERT_EQ(Table(known, Hexadecimal).size(), 1u);
    EXPECT_TRUE(Table(unknown, Hexadecimal).empty());
  }
}

TEST_F(ResultsRendering, PacketAndTransactionTextNotSupported) {
  U64 index = Store(DataByteField, 0x5A);
  const Labels table = Table(index, Hexadecimal);
  ASSERT_EQ(table, Labels{"Data Field Byte: 0x5A"});
  const Labels not_supported{"not supported"};

  // Only one record is stored, so the ids reach far beyond the content, up to the largest U64
  // value. The answer must not depend on the id or the base.
  for (U64 id : {U64{0}, U64{1}, ~U64{0}}) {
    for (DisplayBase base : {Binary, Decimal, Hexadecimal, ASCII, AsciiHex}) {
      // Refills the result strings with the three data byte labels, so the message has to replace
      // them and cannot be left over from an earlier pass.
      Bubbles(index, Hexadecimal);
      results->BuildPacketTabularText(id, base);
      EXPECT_EQ(results->GetResultStrings(), not_supported) << "packet " << id;
      // The tabular text was filled once, before the loops, and is not rendered again. It must
      // therefore survive all 30 calls: three ids, five bases and two methods.
      EXPECT_EQ(results->GetTabularText(), table) << "packet " << id;

      // Needed again here, since the packet call has just left the same message in the result
      // strings and the transaction check would pass on it.
      Bubbles(index, Hexadecimal);
      results->BuildTransactionTabularText(id, base);
      EXPECT_EQ(results->GetResultStrings(), not_supported) << "transaction " << id;
      EXPECT_EQ(results->GetTabularText(), table) << "transaction " << id;
    }
  }
}

} // namespace
