// The settings archive: every item type round trips, bad items are refused without
// side effects, and no input can make it misbehave.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "SimpleArchive.h"

namespace {

TEST(SdkArchive, EveryItemTypeRoundTrips) {
  const std::vector<std::string> texts = {"CAN-FD Analyser",
                                          "",
                                          "two  blanks and a trailing one ",
                                          "say \"hi\"",
                                          "back\\slash\\",
                                          std::string("\x01\t\n\x1F\x7F", 5),
                                          "caf\xC3\xA9 \xFF\x80",
                                          "\\x41 is not an escape here"};
  const double doubles[] = {0.1,      -1e-300,       1.7976931348623157e308,
                            4.9e-324, 123456789.125, std::numeric_limits<double>::infinity()};
  Channel none(~U64{0}, 0xFFFFFFFFu, DigitalChannel);
  Channel analog(3, 17, AnalogChannel);

  SimpleArchive out;
  for (const std::string& t : texts) {
    EXPECT_TRUE(out << t.c_str());
  }
  EXPECT_TRUE(out << none);
  EXPECT_TRUE(out << analog);
  EXPECT_TRUE(out << std::numeric_limits<U64>::max());
  EXPECT_TRUE(out << U32{4294967295u});
  EXPECT_TRUE(out << std::numeric_limits<S64>::min());
  EXPECT_TRUE(out << std::numeric_limits<S32>::min());
  EXPECT_TRUE(out << S32{0});
  for (double d : doubles) {
    EXPECT_TRUE(out << d);
  }
  EXPECT_TRUE(out << true);
  EXPECT_TRUE(out << false);

  // The written text is plain printable ASCII, whatever bytes the texts held.
  for (const char* p = out.GetString(); *p != '\0'; ++p) {
    ASSERT_TRUE(*p >= 0x20 && *p <= 0x7E) << "raw byte " << static_cast<int>(*p);
  }

  SimpleArchive in;
  in.SetString(out.GetString());
  for (const std::string& t : texts) {
    const char* read = nullptr;
    ASSERT_TRUE(in >> &read) << t;
    // Texts are NUL-terminated, so the comparison covers the whole text.
    EXPECT_EQ(std::string(read), t);
  }
  Channel channel;
  ASSERT_TRUE(in >> channel);
  EXPECT_EQ(channel, none);
  ASSERT_TRUE(in >> channel);
  EXPECT_EQ(channel, analog);
  U64 u64 = 0;
  U32 u32 = 0;
  S64 s64 = 0;
  S32 s32 = 1;
  ASSERT_TRUE(in >> u64);
  EXPECT_EQ(u64, std::numeric_limits<U64>::max());
  ASSERT_TRUE(in >> u32);
  EXPECT_EQ(u32, 4294967295u);
  ASSERT_TRUE(in >> s64);
  EXPECT_EQ(s64, std::numeric_limits<S64>::min());
  ASSERT_TRUE(in >> s32);
  EXPECT_EQ(s32, std::numeric_limits<S32>::min());
  ASSERT_TRUE(in >> s32);
  EXPECT_EQ(s32, 0);
  for (double d : doubles) {
    double read = 0.0;
    ASSERT_TRUE(in >> read);
    EXPECT_EQ(std::memcmp(&read, &d, sizeof d), 0) << d << " came back as " << read;
  }
  bool flag = false;
  ASSERT_TRUE(in >> flag);
  EXPECT_TRUE(flag);
  ASSERT_TRUE(in >> flag);
  EXPECT_FALSE(flag);
  EXPECT_FALSE(in >> flag) << "nothing left";
}

TEST(SdkArchive, ReadTextsStayValidForTheArchivesLifetime) {
  SimpleArchive archive;
  archive.SetString("\"first\" \"second\" \"third\"");
  const char* first = nullptr;
  const char* later = nullptr;
  ASSERT_TRUE(archive >> &first);
  ASSERT_TRUE(archive >> &later);
  ASSERT_TRUE(archive >> &later);
  archive.SetString("\"other\"");
  ASSERT_TRUE(archive >> &later);
  EXPECT_STREQ(first, "first");
  EXPECT_STREQ(later, "other");
}

TEST(SdkArchive, NullOrEmptyStringHasNoItems) {
  SimpleArchive archive;
  archive.SetString(nullptr);
  EXPECT_STREQ(archive.GetString(), "");
  U32 value = 5;
  EXPECT_FALSE(archive >> value);
  EXPECT_EQ(value, 5u);
  const char* text = "unchanged";
  EXPECT_FALSE(archive >> &text);
  EXPECT_STREQ(text, "unchanged");
}

enum class Kind { U64Item, U32Item, S64Item, S32Item, DoubleItem, BoolItem, TextItem, ChannelItem };

// Tries one read of the given kind; `changed` tells whether the target was touched.
bool TryRead(SimpleArchive& archive, Kind kind, bool& changed) {
  bool ok = false;
  switch (kind) {
  case Kind::U64Item: {
    U64 v = 777;
    ok = archive >> v;
    changed = v != 777;
    break;
  }
  case Kind::U32Item: {
    U32 v = 777;
    ok = archive >> v;
    changed = v != 777;
    break;
  }
  case Kind::S64Item: {
    S64 v = 777;
    ok = archive >> v;
    changed = v != 777;
    break;
  }
  case Kind::S32Item: {
    S32 v = 777;
    ok = archive >> v;
    changed = v != 777;
    break;
  }
  case Kind::DoubleItem: {
    double v = 777.0;
    ok = archive >> v;
    changed = v != 777.0;
    break;
  }
  case Kind::BoolItem: {
    bool v = true;
    ok = archive >> v;
    changed = !v;
    break;
  }
  case Kind::TextItem: {
    const char* sentinel = "sentinel";
    const char* v = sentinel;
    ok = archive >> &v;
    changed = v != sentinel;
    break;
  }
  case Kind::ChannelItem: {
    Channel v(9, 9, AnalogChannel);
    ok = archive >> v;
    changed = v != Channel(9, 9, AnalogChannel);
    break;
  }
  }
  return ok;
}

struct BadItem {
  const char* text;
  Kind kind;
  const char* why;
};

std::ostream& operator<<(std::ostream& os, const BadItem& item) {
  return os << '\'' << item.text << "' (" << item.why << ')';
}

class SdkArchiveBadItem : public ::testing::TestWithParam<BadItem> {};

TEST_P(SdkArchiveBadItem, IsRefusedWithoutTouchingTheTargetOrTheText) {
  const BadItem& item = GetParam();
  SimpleArchive archive;
  archive.SetString(item.text);
  bool changed = false;
  EXPECT_FALSE(TryRead(archive, item.kind, changed)) << item.why;
  EXPECT_FALSE(changed) << item.why;
  // The refused item is still there: reading it again gives the same answer.
  EXPECT_FALSE(TryRead(archive, item.kind, changed)) << item.why;
}

INSTANTIATE_TEST_SUITE_P(
    Sdk, SdkArchiveBadItem,
    ::testing::Values(BadItem{"", Kind::U32Item, "missing"},
                      BadItem{"   ", Kind::TextItem, "only blanks"},
                      BadItem{"-1", Kind::U32Item, "negative for unsigned"},
                      BadItem{"-1", Kind::U64Item, "negative for unsigned"},
                      BadItem{"4294967296", Kind::U32Item, "out of range"},
                      BadItem{"18446744073709551616", Kind::U64Item, "out of range"},
                      BadItem{"2147483648", Kind::S32Item, "out of range"},
                      BadItem{"-9223372036854775809", Kind::S64Item, "out of range"},
                      BadItem{"12x", Kind::U32Item, "trailing junk"},
                      BadItem{"+5", Kind::S32Item, "sign not written by the archive"},
                      BadItem{"1.5", Kind::U64Item, "a double is not an integer"},
                      BadItem{"\"12\"", Kind::U32Item, "a text is not a number"},
                      BadItem{"1e999", Kind::DoubleItem, "out of range"},
                      BadItem{"0x10", Kind::DoubleItem, "trailing junk"},
                      BadItem{"abc", Kind::DoubleItem, "not a number"},
                      BadItem{"2", Kind::BoolItem, "bools are 1 or 0"},
                      BadItem{"true", Kind::BoolItem, "bools are 1 or 0"},
                      BadItem{"12", Kind::TextItem, "a number is not a text"},
                      BadItem{"\"abc", Kind::TextItem, "unterminated"},
                      BadItem{"\"abc\\\"", Kind::TextItem, "escaped quote leaves it open"},
                      BadItem{"\"a\\qb\"", Kind::TextItem, "unknown escape"},
                      BadItem{"\"a\\x4\"", Kind::TextItem, "short hex escape"},
                      BadItem{"\"a\\xG1\"", Kind::TextItem, "bad hex digit"},
                      BadItem{"\"a\"b", Kind::TextItem, "junk after the quote"},
                      BadItem{"\"", Kind::TextItem, "a lone quote"},
                      BadItem{"1:2", Kind::ChannelItem, "too few fields"},
                      BadItem{"1:2:1:0", Kind::ChannelItem, "too many fields"},
                      BadItem{"1:2:7", Kind::ChannelItem, "no such channel type"},
                      BadItem{"-1:0:1", Kind::ChannelItem, "negative device"},
                      BadItem{"1:4294967296:1", Kind::ChannelItem, "index out of range"},
                      BadItem{"1::1", Kind::ChannelItem, "empty field"}));

TEST(SdkArchive, RefusedItemCanBeReadAsAnotherType) {
  SimpleArchive archive;
  archive.SetString("-1 \"12\" 1.5 5");
  U32 u32 = 0;
  EXPECT_FALSE(archive >> u32);
  S32 s32 = 0;
  ASSERT_TRUE(archive >> s32);
  EXPECT_EQ(s32, -1);
  EXPECT_FALSE(archive >> u32);
  const char* text = nullptr;
  ASSERT_TRUE(archive >> &text);
  EXPECT_STREQ(text, "12");
  U64 u64 = 0;
  EXPECT_FALSE(archive >> u64);
  double d = 0.0;
  ASSERT_TRUE(archive >> d);
  EXPECT_EQ(d, 1.5);
  ASSERT_TRUE(archive >> u32);
  EXPECT_EQ(u32, 5u);
}

// Arbitrary bytes, weighted towards the archive's own syntax, read with every type in
// turn: nothing may crash or read out of bounds (the sanitizer build checks that), and
// whatever is accepted must survive a write and a second read unchanged.
TEST(SdkArchive, GarbageNeverBreaksItAndAcceptedItemsRoundTrip) {
  const std::string alphabet = "\"\\x:- .0123456789eE+AFaf\t\n";
  std::mt19937 random(12345);
  const Kind kinds[] = {Kind::U64Item,    Kind::U32Item,  Kind::S64Item,  Kind::S32Item,
                        Kind::DoubleItem, Kind::BoolItem, Kind::TextItem, Kind::ChannelItem};
  for (int round = 0; round < 3000; ++round) {
    std::string garbage(random() % 40, ' ');
    for (char& c : garbage) {
      c = (random() % 4 == 0) ? static_cast<char>(random() % 256)
                              : alphabet[random() % alphabet.size()];
    }
    SimpleArchive archive;
    archive.SetString(garbage.c_str());
    for (int attempt = 0; attempt < 24; ++attempt) {
      const Kind kind = kinds[random() % 8];
      SimpleArchive copy;
      bool ok = false;
      switch (kind) {
      case Kind::TextItem: {
        const char* text = nullptr;
        ok = archive >> &text;
        if (ok) {
          const std::string value = text;
          copy << text;
          SimpleArchive again;
          again.SetString(copy.GetString());
          const char* back = nullptr;
          ASSERT_TRUE(again >> &back) << copy.GetString();
          EXPECT_EQ(std::string(back), value);
        }
        break;
      }
      case Kind::ChannelItem: {
        Channel channel;
        ok = archive >> channel;
        if (ok) {
          copy << channel;
          SimpleArchive again;
          again.SetString(copy.GetString());
          Channel back(9, 9, AnalogChannel);
          ASSERT_TRUE(again >> back);
          EXPECT_EQ(back, channel);
        }
        break;
      }
      case Kind::DoubleItem: {
        double value = 0.0;
        ok = archive >> value;
        if (ok) {
          copy << value;
          SimpleArchive again;
          again.SetString(copy.GetString());
          double back = 1.0;
          ASSERT_TRUE(again >> back);
          EXPECT_TRUE(back == value || (std::isnan(back) && std::isnan(value)));
        }
        break;
      }
      default: {
        S64 value = 0;
        ok = archive >> value;
        if (ok) {
          copy << value;
          SimpleArchive again;
          again.SetString(copy.GetString());
          S64 back = 1;
          ASSERT_TRUE(again >> back);
          EXPECT_EQ(back, value);
        }
        break;
      }
      }
    }
  }
}

} // namespace
