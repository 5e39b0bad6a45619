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

// Writes values to a SimpleArchive, reads them back and checks that they are equal and that unfit
// text is refused. Items are read in the order written: an accepted read moves on to the next
// item, while a refused one leaves both position and target alone, so another type can be tried.
// Fixed cases and a table of bad items come first. A seeded random test then passes items through
// RandomItem, WriteItem, sometimes Damage, and ReadItem, and compares them with SameItem. TryRead
// and ReadItem notice a write on refusal because the target holds a known value beforehand.
TEST(SdkArchive, EveryItemTypeRoundTrips) {
  // These cover what a quoted format can trip over: no text at all, blanks, quotes, backslashes,
  // control bytes, bytes above 0x7E, and a text that already looks like a hex escape.
  const std::vector<std::string> texts = {"CAN-FD Analyser",
                                          "",
                                          "two  blanks and a trailing one ",
                                          "say \"hi\"",
                                          "back\\slash\\",
                                          std::string("\x01\t\n\x1F\x7F", 5),
                                          "caf\xC3\xA9 \xFF\x80",
                                          "\\x41 is not an escape here"};
  // 0.1 has no exact binary form, 4.9e-324 is the smallest positive double and
  // 1.7976931348623157e308 the largest. Infinity needs a written form too.
  const double doubles[] = {0.1,      -1e-300,       1.7976931348623157e308,
                            4.9e-324, 123456789.125, std::numeric_limits<double>::infinity()};
  // Both numbers have every bit set, so a field read through a narrower or signed type would come
  // back changed.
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
  // The lowest signed values have no positive counterpart, so reading the digits first and
  // negating afterwards would overflow.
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

  // A second archive gets nothing but the text, so no value can come back from state kept by the
  // writer.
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
    // Comparing bytes demands the exact double: a lost last digit shows, and so would a lost sign
    // on zero, which == does not see.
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
  // Replaces the text that first was read from. The pointer must stay good, so texts handed out
  // have to be kept apart from the string being parsed.
  archive.SetString("\"other\"");
  ASSERT_TRUE(archive >> &later);
  EXPECT_STREQ(first, "first");
  EXPECT_STREQ(later, "other");
}

TEST(SdkArchive, NullOrEmptyStringHasNoItems) {
  SimpleArchive archive;
  // Null counts as an empty archive, and GetString must then give an empty string, not null.
  archive.SetString(nullptr);
  EXPECT_STREQ(archive.GetString(), "");
  U32 value = 5;
  EXPECT_FALSE(archive >> value);
  EXPECT_EQ(value, 5u);
  const char* text = "unchanged";
  EXPECT_FALSE(archive >> &text);
  EXPECT_STREQ(text, "unchanged");
}

// The values double as indices: the random test counts reads per kind in arrays of kKinds, 8, and
// casts random numbers below 8 back to Kind. A new kind needs that constant, the kinds table in
// RandomItem and each switch extended.
enum class Kind { U64Item, U32Item, S64Item, S32Item, DoubleItem, BoolItem, TextItem, ChannelItem };

// Tries one read of the given kind; `changed` tells whether the target was touched.
bool TryRead(SimpleArchive& archive, Kind kind, bool& changed) {
  bool ok = false;
  switch (kind) {
  case Kind::U64Item: {
    // A successful read of 777 would look like no change, so this value must not appear among the
    // items tried.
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
    // Starts as true, so only a written false can be noticed.
    bool v = true;
    ok = archive >> v;
    changed = !v;
    break;
  }
  case Kind::TextItem: {
    // The check compares addresses, so any pointer the archive stores counts as a change, even one
    // to an equal text.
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

// One raw archive string, the type to read it as, and a reason that appears only in messages.
struct BadItem {
  const char* text;
  Kind kind;
  const char* why;
};

// GoogleTest prints parameters with this operator. It must stay in the namespace of BadItem for
// argument-dependent lookup to find it.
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

// The range cases sit one step outside the limit: 4294967296 is one above the largest U32,
// 2147483648 one above the largest S32 and -9223372036854775809 one below the smallest S64. Others
// are forms a C library parser would take: strtod reads 0x10 as hexadecimal, and strtol accepts +5
// and stops quietly at the x of 12x. In the text cases the doubled backslashes are C++ escapes, so
// the archive sees a single backslash, which in the open text hides the closing quote.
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
  // Three items are refused once before the fitting type takes them: -1 as U32 and then S32, the
  // quoted 12 as U32 and then text, 1.5 as U64 and then double. The final 5 shows that no refusal
  // shifted the position.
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

// One item of any kind: written, read back with its own type and compared.
struct Item {
  // Says which field counts. SameItem, WriteItem and the printing operator look only at that one,
  // so the others may hold anything.
  Kind kind = Kind::U64Item;
  U64 u64 = 0;
  U32 u32 = 0;
  S64 s64 = 0;
  S32 s32 = 0;
  double d = 0.0;
  bool b = false;
  // An own copy, unlike the pointer a read gives, so an item can outlive the archive it came from.
  std::string text;
  Channel channel;
};

bool SameItem(const Item& a, const Item& b) {
  if (a.kind != b.kind) {
    return false;
  }
  switch (a.kind) {
  case Kind::U64Item:
    return a.u64 == b.u64;
  case Kind::U32Item:
    return a.u32 == b.u32;
  case Kind::S64Item:
    return a.s64 == b.s64;
  case Kind::S32Item:
    return a.s32 == b.s32;
  case Kind::DoubleItem:
    // All NaNs count as equal, whatever their payload bits. Other doubles must match bit for bit,
    // so 0.0 and -0.0 differ.
    return (std::isnan(a.d) && std::isnan(b.d)) || std::memcmp(&a.d, &b.d, sizeof a.d) == 0;
  case Kind::BoolItem:
    return a.b == b.b;
  case Kind::TextItem:
    return a.text == b.text;
  case Kind::ChannelItem:
    return a.channel == b.channel;
  }
  // No named kind gets here; the line gives a result for a value outside the enumeration.
  return false;
}

std::ostream& operator<<(std::ostream& os, const Item& item) {
  switch (item.kind) {
  case Kind::U64Item:
    return os << "U64 " << item.u64;
  case Kind::U32Item:
    return os << "U32 " << item.u32;
  case Kind::S64Item:
    return os << "S64 " << item.s64;
  case Kind::S32Item:
    return os << "S32 " << item.s32;
  case Kind::DoubleItem:
    return os << "double " << item.d;
  case Kind::BoolItem:
    return os << "bool " << item.b;
  case Kind::TextItem:
    // Only the length is printed, since a random text may hold control bytes that would garble the
    // output.
    return os << "text of " << item.text.size() << " bytes";
  case Kind::ChannelItem:
    return os << "channel " << item.channel.deviceId << ':' << item.channel.channelIndex << ':'
              << static_cast<int>(item.channel.dataType);
  }
  return os;
}

void WriteItem(SimpleArchive& archive, Item item) {
  switch (item.kind) {
  case Kind::U64Item:
    archive << item.u64;
    break;
  case Kind::U32Item:
    archive << item.u32;
    break;
  case Kind::S64Item:
    archive << item.s64;
    break;
  case Kind::S32Item:
    archive << item.s32;
    break;
  case Kind::DoubleItem:
    archive << item.d;
    break;
  case Kind::BoolItem:
    archive << item.b;
    break;
  case Kind::TextItem:
    // The archive sees the text up to its first NUL. RandomItem makes no NUL bytes, so nothing is
    // cut off.
    archive << item.text.c_str();
    break;
  case Kind::ChannelItem:
    archive << item.channel;
    break;
  }
}

// Reads one item of the kind into a copy of `before`; `touched` tells whether the
// target changed.
bool ReadItem(SimpleArchive& archive, const Item& before, Item& read, bool& touched) {
  // Also copies the kind, without which the comparison at the end would look at the wrong field or
  // find the kinds unequal.
  read = before;
  bool ok = false;
  switch (before.kind) {
  case Kind::U64Item:
    ok = archive >> read.u64;
    break;
  case Kind::U32Item:
    ok = archive >> read.u32;
    break;
  case Kind::S64Item:
    ok = archive >> read.s64;
    break;
  case Kind::S32Item:
    ok = archive >> read.s32;
    break;
  case Kind::DoubleItem:
    ok = archive >> read.d;
    break;
  case Kind::BoolItem:
    ok = archive >> read.b;
    break;
  case Kind::TextItem: {
    const char* sentinel = "sentinel";
    const char* text = sentinel;
    ok = archive >> &text;
    // With the pointer unmoved, read.text keeps what before held and is not overwritten with this
    // local sentinel.
    if (text != sentinel) {
      read.text = text;
    }
    // Judged by address and returned from here: comparing contents would miss a stored text that
    // happens to read the same as the one in before.
    touched = text != sentinel;
    return ok;
  }
  case Kind::ChannelItem:
    ok = archive >> read.channel;
    break;
  }
  // An accepted value equal to before gives false as well, so touched says something only about a
  // refused read.
  touched = !SameItem(read, before);
  return ok;
}

// What a read target holds before the read: a value no generated item is likely to
// have, so that a refused read that wrote anyway shows.
Item Sentinel(Kind kind) {
  Item item;
  item.kind = kind;
  item.u64 = 777;
  item.u32 = 777;
  item.s64 = 777;
  item.s32 = 777;
  item.d = 777.0;
  // As in TryRead, a refused read that stores true goes unseen and only false shows.
  item.b = true;
  item.text = "sentinel";
  item.channel = Channel(9, 9, AnalogChannel);
  return item;
}

// Integers of every magnitude, and the ends of the range now and then.
U64 RandomBits(std::mt19937_64& random) {
  // Zero and all ones come up one time in eight each, beyond what the shifted values add; the
  // other six cases take the default.
  switch (random() % 8) {
  case 0:
    return 0;
  case 1:
    return ~U64{0};
  default:
    // Shifting by 0 to 63 spreads the values over all bit lengths. Without it half of them would
    // have the top bit set and short numbers would hardly occur.
    return random() >> (random() % 64);
  }
}

Item RandomItem(std::mt19937_64& random) {
  // Must list as many kinds as the modulus below, or some would never be drawn.
  static const Kind kinds[] = {Kind::U64Item,    Kind::U32Item,  Kind::S64Item,  Kind::S32Item,
                               Kind::DoubleItem, Kind::BoolItem, Kind::TextItem, Kind::ChannelItem};
  static const double specials[] = {0.0,
                                    -0.0,
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::denorm_min(),
                                    std::numeric_limits<double>::max(),
                                    std::numeric_limits<double>::lowest()};
  // The characters of the archive's own syntax, together with hex digits, so that quotes,
  // backslashes and false escapes turn up often in texts.
  static const std::string text_bytes = "\"\\x :0123456789abcdefABCDEF";
  Item item;
  item.kind = kinds[random() % 8];
  const U64 bits = RandomBits(random);
  // Doubles as a coin toss: the sign of a double, the value of a bool or the type of a channel.
  const bool negative = random() % 2 == 0;
  switch (item.kind) {
  case Kind::U64Item:
    item.u64 = bits;
    break;
  case Kind::U32Item:
    // Uses the upper half, so all ones gives 4294967295 and any shift of 32 or more gives 0.
    item.u32 = static_cast<U32>(bits >> 32);
    break;
  case Kind::S64Item:
    item.s64 = static_cast<S64>(bits);
    break;
  case Kind::S32Item:
    // Going through U32 keeps the bit pattern, so the top bit becomes the sign and all ones turns
    // into -1.
    item.s32 = static_cast<S32>(static_cast<U32>(bits >> 32));
    break;
  case Kind::DoubleItem:
    // A third of the doubles are special values, a third raw bit patterns, which may be NaN or
    // subnormal, and a third ordinary quotients.
    if (random() % 3 == 0) {
      item.d = specials[random() % 8];
    } else if (random() % 2 == 0) {
      std::memcpy(&item.d, &bits, sizeof item.d);
    } else {
      // The divisor runs from 1 to 1000, so it is never zero.
      item.d = static_cast<double>(bits) / static_cast<double>(random() % 1000 + 1);
      item.d = negative ? -item.d : item.d;
    }
    break;
  case Kind::BoolItem:
    item.b = negative;
    break;
  case Kind::TextItem:
    item.text.resize(random() % 12);
    for (char& c : item.text) {
      // Half the bytes come from the syntax characters and the rest from 1 to 255. Zero is left
      // out because it would end the text early.
      c = random() % 2 == 0 ? text_bytes[random() % text_bytes.size()]
                            : static_cast<char>(random() % 255 + 1);
    }
    break;
  case Kind::ChannelItem:
    item.channel =
        Channel(bits, static_cast<U32>(random()), negative ? AnalogChannel : DigitalChannel);
    break;
  }
  return item;
}

// One to three changes to a written archive: a byte replaced, added or dropped, or
// the rest cut off; the bytes weighted towards the archive's own syntax.
std::string Damage(std::string text, std::mt19937_64& random) {
  const std::string alphabet = "\"\\x:- .0123456789eE+AFafn\t";
  const int changes = static_cast<int>(random() % 3) + 1;
  for (int i = 0; i < changes; ++i) {
    // The position may equal the length: for five characters it runs from 0 to 5. An insert then
    // appends, while replacing and erasing need the checks below to stay in range.
    const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
    // Never a NUL, because SetString takes a C string and would see nothing after it.
    const char byte = random() % 4 == 0 ? static_cast<char>(random() % 255 + 1)
                                        : alphabet[random() % alphabet.size()];
    switch (random() % 4) {
    case 0:
      if (at < text.size()) {
        text[at] = byte;
      }
      break;
    case 1:
      text.insert(at, 1, byte);
      break;
    case 2:
      if (at < text.size()) {
        text.erase(at, 1);
      }
      break;
    default:
      // Position 0 empties the text, and a position equal to the length changes nothing. A damaged
      // text can thus be the same as before.
      text.resize(at);
      break;
    }
  }
  return text;
}

// Archives of a few items of every type, a third of them damaged, each item read with
// its own type. Undamaged items come back exactly. A read that refuses leaves its
// target alone; whatever is accepted, damaged or not, survives a write and a second
// read unchanged. Nothing may crash or read out of bounds (the sanitizer build checks
// that), and most reads must succeed, so that the round trips are what is tested.
TEST(SdkArchive, DamagedItemsNeverBreakItAndAcceptedItemsRoundTrip) {
  // The fixed seed gives the same draws on each run, so a failure can be repeated. Adding or
  // removing a draw changes all the cases after it.
  std::mt19937_64 random(12345);
  constexpr int kKinds = 8;
  int reads[kKinds] = {};
  int accepted[kKinds] = {};
  int damaged_accepted[kKinds] = {};
  int damaged_refused = 0;
  for (int round = 0; round < 4000; ++round) {
    std::vector<Item> items(random() % 4 + 1);
    SimpleArchive writer;
    for (Item& item : items) {
      item = RandomItem(random);
      WriteItem(writer, item);
    }
    const bool damaged = random() % 3 == 0;
    const std::string text = damaged ? Damage(writer.GetString(), random) : writer.GetString();
    SimpleArchive archive;
    archive.SetString(text.c_str());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Kind kind = items[i].kind;
      const int k = static_cast<int>(kind);
      ++reads[k];
      Item read;
      bool touched = false;
      const bool ok = ReadItem(archive, Sentinel(kind), read, touched);
      if (!damaged) {
        // Stops the test at once, since after a refusal the remaining items would be read from the
        // wrong place.
        ASSERT_TRUE(ok) << "item " << i << " (" << items[i] << ") of '" << text << "'";
        EXPECT_TRUE(SameItem(read, items[i]))
            << items[i] << " came back as " << read << " from '" << text << "'";
      }
      if (!ok) {
        EXPECT_FALSE(touched) << "a refused " << read << " from '" << text << "'";
        // Only damaged archives come this far, because the assertion above has already ended the
        // test for an intact one.
        ++damaged_refused;
        // The refused item stays at the front, so the following items can no longer be matched to
        // their own text.
        break;
      }
      ++accepted[k];
      damaged_accepted[k] += damaged ? 1 : 0;
      // The value is checked against its own second reading, not against the item written, since
      // damage may turn one valid item into another, such as 12 into 112.
      SimpleArchive copy;
      WriteItem(copy, read);
      SimpleArchive again;
      again.SetString(copy.GetString());
      Item back;
      bool touched_again = false;
      ASSERT_TRUE(ReadItem(again, Sentinel(kind), back, touched_again))
          << read << " written as '" << copy.GetString() << "'";
      EXPECT_TRUE(SameItem(back, read)) << read << " came back as " << back;
    }
    if (!damaged) {
      // All items have been read, so even a text read must fail; anything still there would be
      // surplus output from the writer.
      Item rest;
      bool touched = false;
      EXPECT_FALSE(ReadItem(archive, Sentinel(Kind::TextItem), rest, touched)) << text;
    }
    // Whatever a damaged archive still holds is read with other types: nothing may crash.
    for (int attempt = 0; damaged && attempt < 4; ++attempt) {
      Item read;
      bool touched = false;
      ReadItem(archive, Sentinel(static_cast<Kind>(random() % kKinds)), read, touched);
    }
  }
  for (int k = 0; k < kKinds; ++k) {
    SCOPED_TRACE("kind " + std::to_string(k));
    // At least three quarters of the reads of each kind must succeed, so 1000 reads need 750.
    // Multiplying both sides avoids a rounding division.
    EXPECT_GE(accepted[k] * 4, reads[k] * 3) << accepted[k] << " of " << reads[k];
    // Guards the test itself: each kind must also have been accepted from damaged archives often
    // enough for those round trips to mean something.
    EXPECT_GE(damaged_accepted[k], 40);
  }
  // About a third of the 4000 rounds, some 1333, are damaged, and each adds at most one refusal
  // because the loop breaks there.
  EXPECT_GE(damaged_refused, 400);
}

} // namespace
