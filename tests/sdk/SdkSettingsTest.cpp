// Channels and records, the settings controls and what the settings base keeps.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "AnalyzerSettings.h"
#include "SdkGlobalNew.h"

namespace {

// Each inequality changes a single field of base, so a comparison that skipped that field fails on
// its own line.
TEST(SdkTypes, ChannelsAreEqualOnlyInAllThreeFields) {
  const Channel base(4, 2, DigitalChannel);
  EXPECT_EQ(Channel(), Channel(0, 0, DigitalChannel));
  EXPECT_EQ(base, Channel(4, 2, DigitalChannel));
  EXPECT_NE(base, Channel(5, 2, DigitalChannel));
  EXPECT_NE(base, Channel(4, 3, DigitalChannel));
  EXPECT_NE(base, Channel(4, 2, AnalogChannel));
}

TEST(SdkTypes, FrameStartsZeroedAndTestsFlagBits) {
  Frame frame;
  // The OR of the four fields is zero only when each of them is zero.
  EXPECT_EQ(frame.startSample | frame.endSample | frame.word1 | frame.word2, 0u);
  EXPECT_EQ(frame.type, 0);
  // The mask 0xFF overlaps any of the low eight flag bits, so one left set in a new frame would
  // show here.
  EXPECT_FALSE(frame.HasFlag(0xFF));
  frame.flags = 0x05;
  EXPECT_TRUE(frame.HasFlag(1));
  EXPECT_TRUE(frame.HasFlag(4));
  EXPECT_FALSE(frame.HasFlag(2));
  // 0x05 and 6 share only bit 4. Bit 2 is clear in flags, so a test that wanted every bit of the
  // mask would return false.
  EXPECT_TRUE(frame.HasFlag(6)) << "any common bit";
}

// A control far larger than the library's own, to show the class allocator is
// given the full size of whatever derives from it.
class WideControl : public AnalyzerSettingInterface {
public:
  // Writing the whole payload makes an undersized block visible to a sanitizer, and gives the test
  // a known last byte to read back.
  WideControl() { std::memset(payload, 0xAB, sizeof payload); }
  SettingInterfaceKind GetKind() const override { return SettingInterfaceKind::Boolean; }
  unsigned char payload[4096];
};

// Made with the class allocator and deleted through the base, as a plug-in's settings
// and the host hand controls to each other: neither goes through the global operator
// new or delete, and each control is given a block of its full size. The sanitizer
// builds instead flag any mismatch between allocation and release.
TEST(SdkControls, AreCreatedAndDeletedThroughTheLibrarysAllocator) {
#ifdef CANFD_COUNT_GLOBAL_NEW
  // The count itself works: a plain allocation is seen.
  counting_global_new = true;
  global_news = global_deletes = 0;
  ::operator delete(::operator new(16));
  // Counting stops before the assertions, so that nothing they allocate themselves is added to the
  // counts.
  counting_global_new = false;
  // These two stop the test if the counters do not work, because the zero counts expected further
  // down would then prove nothing.
  ASSERT_EQ(global_news, 1);
  ASSERT_EQ(global_deletes, 1);
  // Clears the trial allocation and its release, so that only the controls are counted from here
  // on.
  global_news = global_deletes = 0;
  counting_global_new = true;
#endif
  // The array itself is on the stack, so the four new expressions are the only allocations asked
  // for while counting is on. The order must match sizes and the indices used below.
  AnalyzerSettingInterface* controls[] = {new AnalyzerSettingInterfaceChannel,
                                          new AnalyzerSettingInterfaceInteger,
                                          new AnalyzerSettingInterfaceBool, new WideControl};
#ifdef CANFD_COUNT_GLOBAL_NEW
  counting_global_new = false;
  EXPECT_EQ(global_news, 0) << "a control came from the global operator new";
#endif
  // The sizes are spelled out by concrete type because sizeof through a base pointer would give
  // only the size of the base.
  const std::size_t sizes[] = {sizeof(AnalyzerSettingInterfaceChannel),
                               sizeof(AnalyzerSettingInterfaceInteger),
                               sizeof(AnalyzerSettingInterfaceBool), sizeof(WideControl)};
  for (std::size_t i = 0; i < 4; ++i) {
    // malloc_usable_size accepts only a pointer that malloc or its relatives returned, so the
    // class allocator must pass such a pointer on unshifted. The usable size may exceed the
    // request, hence the comparison with >=.
    EXPECT_GE(malloc_usable_size(controls[i]), sizes[i]) << "control " << i;
  }
  EXPECT_EQ(controls[0]->GetKind(), SettingInterfaceKind::ChannelChoice);
  EXPECT_EQ(controls[1]->GetKind(), SettingInterfaceKind::Integer);
  EXPECT_EQ(controls[2]->GetKind(), SettingInterfaceKind::Boolean);
  EXPECT_EQ(static_cast<WideControl*>(controls[3])->payload[4095], 0xAB);
  for (AnalyzerSettingInterface* control : controls) {
    EXPECT_STREQ(control->GetTitle(), "");
    EXPECT_STREQ(control->GetTooltip(), "");
#ifdef CANFD_COUNT_GLOBAL_NEW
    counting_global_new = true;
#endif
    // Counting is on for the delete alone. global_deletes is not reset between rounds, so the
    // check after the loop covers all four controls.
    delete control;
#ifdef CANFD_COUNT_GLOBAL_NEW
    counting_global_new = false;
#endif
  }
#ifdef CANFD_COUNT_GLOBAL_NEW
  EXPECT_EQ(global_deletes, 0) << "a control went back to the global operator delete";
#endif
}

TEST(SdkControls, StartWithNeutralValues) {
  std::unique_ptr<AnalyzerSettingInterfaceInteger> integer(new AnalyzerSettingInterfaceInteger);
  EXPECT_EQ(integer->GetInteger(), 0);
  // The default limits span the whole S32 range, so a control whose limits were never set refuses
  // no value that fits an S32.
  EXPECT_EQ(integer->GetMin(), std::numeric_limits<S32>::min());
  EXPECT_EQ(integer->GetMax(), std::numeric_limits<S32>::max());
  std::unique_ptr<AnalyzerSettingInterfaceBool> flag(new AnalyzerSettingInterfaceBool);
  EXPECT_FALSE(flag->GetValue());
  std::unique_ptr<AnalyzerSettingInterfaceChannel> channel(new AnalyzerSettingInterfaceChannel);
  EXPECT_EQ(channel->GetChannel(), Channel());

  // A null tooltip must read back as an empty string, not as a null pointer.
  channel->SetTitleAndTooltip("CAN-FD", nullptr);
  EXPECT_STREQ(channel->GetTitle(), "CAN-FD");
  EXPECT_STREQ(channel->GetTooltip(), "");
}

TEST(SdkControls, UserEntryIsTakenOnlyInsideTheRange) {
  AnalyzerSettingInterfaceInteger rate;
  rate.SetMax(8000000);
  rate.SetMin(1);
  rate.SetInteger(1000000);
  struct Entry {
    S64 value;
    bool taken;
  };
  // Both limits count as inside: 1 and 8000000 are taken, 0 and 8000001 are not.
  const Entry entries[] = {{0, false},      {1, true},
                           {8000000, true}, {8000001, false},
                           {-1, false},     {S64{1} << 40, false},
                           {500000, true},  {-(S64{1} << 40), false}};
  // Follows the last value taken. A refused entry must leave the control as it was: after 8000000,
  // the next three refusals still read 8000000.
  S32 expected = 1000000;
  for (const Entry& e : entries) {
    EXPECT_EQ(rate.SetIntegerFromUser(e.value), e.taken) << e.value;
    if (e.taken) {
      expected = static_cast<S32>(e.value);
    }
    EXPECT_EQ(rate.GetInteger(), expected) << e.value;
  }
  AnalyzerSettingInterfaceInteger unbounded;
  EXPECT_TRUE(unbounded.SetIntegerFromUser(std::numeric_limits<S32>::min()));
  // 2147483648 narrowed to 32 bits would typically become the S32 minimum, which lies inside the
  // range, so the check has to be made on the 64-bit value.
  EXPECT_FALSE(unbounded.SetIntegerFromUser(S64{std::numeric_limits<S32>::max()} + 1));
}

// Exposes the protected registration calls, as a plug-in's settings class does.
class OpenSettings : public AnalyzerSettings {
public:
  bool ApplyInterfaceValues() override { return true; }
  void LoadFromString(const char*) override {}
  // Goes through SetReturnString so that the returned pointer refers to text held by the settings
  // object.
  const char* SaveToString() override { return SetReturnString("saved"); }

  using AnalyzerSettings::AddChannel;
  using AnalyzerSettings::AddExportExtension;
  using AnalyzerSettings::AddExportOption;
  using AnalyzerSettings::AddInterface;
  using AnalyzerSettings::ClearChannels;
  using AnalyzerSettings::SetErrorText;
  using AnalyzerSettings::SetReturnString;
};

TEST(SdkSettings, ExportOptionsCollectTheirExtensions) {
  OpenSettings settings;
  settings.AddExportOption(0, "Export as text/csv file");
  settings.AddExportExtension(0, "text", "txt");
  settings.AddExportExtension(0, "csv", "csv");
  settings.AddExportExtension(5, "raw", "bin"); // no such option yet: it is made

  const auto& options = settings.GetExportOptions();
  // The size is asserted, not just expected, because the lines below index into the vector.
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].id, 0u);
  EXPECT_EQ(options[0].text, "Export as text/csv file");
  ASSERT_EQ(options[0].extensions.size(), 2u);
  EXPECT_EQ(options[0].extensions[0].name, "text");
  EXPECT_EQ(options[0].extensions[0].extension, "txt");
  EXPECT_EQ(options[0].extensions[1].name, "csv");
  EXPECT_EQ(options[0].extensions[1].extension, "csv");
  // An id is not a position: option 5 sits at index 1, in the order of adding.
  EXPECT_EQ(options[1].id, 5u);
  ASSERT_EQ(options[1].extensions.size(), 1u);
  EXPECT_EQ(options[1].extensions[0].extension, "bin");
}

TEST(SdkSettings, ChannelsInterfacesAndTextsAreKept) {
  OpenSettings settings;
  // Uses the largest id and index the types hold. ClearChannels must drop this entry, or the size
  // check below sees two channels.
  Channel serial(~U64{0}, 0xFFFFFFFFu, DigitalChannel);
  settings.AddChannel(serial, "Serial", false);
  settings.ClearChannels();
  Channel line(1, 3, DigitalChannel);
  settings.AddChannel(line, "CAN_FD", true);
  ASSERT_EQ(settings.GetChannels().size(), 1u);
  EXPECT_EQ(settings.GetChannels()[0].channel, line);
  EXPECT_EQ(settings.GetChannels()[0].label, "CAN_FD");
  EXPECT_TRUE(settings.GetChannels()[0].isUsed);

  std::unique_ptr<AnalyzerSettingInterfaceBool> control(new AnalyzerSettingInterfaceBool);
  // The unique_ptr goes on owning the control, so this works only as long as the settings do not
  // delete what is registered with them.
  settings.AddInterface(control.get());
  ASSERT_EQ(settings.GetInterfaces().size(), 1u);
  EXPECT_EQ(settings.GetInterfaces()[0], control.get());

  settings.SetErrorText("Data rate must be greater than or equal to header rate.");
  EXPECT_STREQ(settings.GetErrorText(), "Data rate must be greater than or equal to header rate.");

  char source[] = "CAN-FD Analyser 1:0:1";
  const char* kept = settings.SetReturnString(source);
  // Overwrites the source but keeps its terminating zero. Had the settings stored only the
  // pointer, kept would now read as a row of x.
  std::memset(source, 'x', sizeof source - 1);
  EXPECT_STREQ(kept, "CAN-FD Analyser 1:0:1") << "the settings keep their own copy";
}

} // namespace
