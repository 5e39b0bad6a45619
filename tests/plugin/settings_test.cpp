// The settings: controls, validation and its messages, channel registration, the
// export option and the settings string.
#include <gtest/gtest.h>

#include <string>

#include "AnalyzerHelpers.h"
#include "CAN_FDAnalyzerSettings.h"
#include "DecodeHarness.h"

using namespace decode_harness;

namespace {

// The value the tests treat as "nothing selected": device id and channel index with all bits set.
// A fresh settings object holds it in both the member and the control, and setting it on the
// control makes ApplyInterfaceValues refuse the entries.
Channel NoChannel() {
  return Channel(~U64{0}, 0xFFFFFFFFu, DigitalChannel);
}

// Exposes the owned controls for checks of their ranges and contents.
class SettingsUnderTest : public CAN_FDAnalyzerSettings {
public:
  // These accessors return references into controls that the settings object holds, so a reference
  // must not be used after that object is gone.
  AnalyzerSettingInterfaceChannel& ChannelControl() { return *canChannelInterface; }
  AnalyzerSettingInterfaceInteger& HeaderControl() { return *headerBitRateInterface; }
  AnalyzerSettingInterfaceInteger& DataControl() { return *dataBitRateInterface; }
  AnalyzerSettingInterfaceBool& InvertedControl() { return *invertedInterface; }
};

TEST(Settings, DefaultsControlsAndRegistration) {
  SettingsUnderTest settings;
  EXPECT_EQ(settings.headerBitRate, 1000000u);
  EXPECT_EQ(settings.dataBitRate, 1000000u);
  EXPECT_FALSE(settings.inverted);
  EXPECT_TRUE(settings.canChannel == NoChannel());
  EXPECT_EQ(settings.Recessive(), HighLevel);
  EXPECT_EQ(settings.Dominant(), LowLevel);

  // The order of the controls is part of what is checked, because the loop below pairs them with
  // the table by index. The size assertion stops the test before an index could run past the end.
  const auto& controls = settings.GetInterfaces();
  ASSERT_EQ(controls.size(), 4u);
  struct Expected {
    SettingInterfaceKind kind;
    const char* title;
    const char* tooltip;
  } expected[] = {
      {SettingInterfaceKind::ChannelChoice, "CAN-FD",
       "Controller Area Network (Flexible Data Rate) - Input"},
      {SettingInterfaceKind::Integer, "Header Bit Rate (Bits/S)",
       "Specify the header bit rate in bits per second."},
      {SettingInterfaceKind::Integer, "Data Bit Rate (Bits/S)",
       "Specify the data bit rate in bits per second."},
      {SettingInterfaceKind::Boolean, "Inverted (CAN High)",
       "Use this option when recording CAN High directly"},
  };
  // Titles and tooltips are compared as text, not as pointers. The streamed index names the
  // failing control.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(controls[i]->GetKind(), expected[i].kind) << i;
    EXPECT_STREQ(controls[i]->GetTitle(), expected[i].title) << i;
    EXPECT_STREQ(controls[i]->GetTooltip(), expected[i].tooltip) << i;
  }
  // Both rate controls share the range 1 to 8000000. The default has to be read before the user
  // entries are tried, since the last one, 8000000, is accepted and replaces it. The two refused
  // values lie one step outside each end.
  for (AnalyzerSettingInterfaceInteger* rate :
       {&settings.HeaderControl(), &settings.DataControl()}) {
    EXPECT_EQ(rate->GetMin(), 1);
    EXPECT_EQ(rate->GetMax(), 8000000);
    EXPECT_EQ(rate->GetInteger(), 1000000);
    EXPECT_FALSE(rate->SetIntegerFromUser(8000001));
    EXPECT_FALSE(rate->SetIntegerFromUser(0));
    EXPECT_TRUE(rate->SetIntegerFromUser(8000000));
  }
  EXPECT_TRUE(settings.ChannelControl().GetChannel() == NoChannel());
  EXPECT_FALSE(settings.InvertedControl().GetValue());

  // Before anything is applied or loaded, the channel is registered under the label "Serial" and
  // marked unused. Applying accepted entries or loading a string changes the label to "CAN_FD",
  // which the tests below use to tell whether a new registration took place.
  ASSERT_EQ(settings.GetChannels().size(), 1u);
  EXPECT_EQ(settings.GetChannels()[0].label, "Serial");
  EXPECT_FALSE(settings.GetChannels()[0].isUsed);

  ASSERT_EQ(settings.GetExportOptions().size(), 1u);
  const auto& option = settings.GetExportOptions()[0];
  EXPECT_EQ(option.id, 0u);
  EXPECT_EQ(option.text, "Export as text/csv file");
  ASSERT_EQ(option.extensions.size(), 2u);
  EXPECT_EQ(option.extensions[0].name, "text");
  EXPECT_EQ(option.extensions[0].extension, "txt");
  EXPECT_EQ(option.extensions[1].name, "csv");
  EXPECT_EQ(option.extensions[1].extension, "csv");
}

// The member is set directly, without going through a control or ApplyInterfaceValues, so the two
// levels have to follow the current value of the member.
TEST(Settings, InvertedSwapsTheLevels) {
  CAN_FDAnalyzerSettings settings;
  settings.inverted = true;
  EXPECT_EQ(settings.Recessive(), LowLevel);
  EXPECT_EQ(settings.Dominant(), HighLevel);
}

// Several rows break more than one rule, and the expected message then shows which check comes
// first. With header 8000000 and data 1000000 the data rate is both too low and no multiple, yet
// "below" is reported. In the row 3 and 8000000 the division leaves 2, so "multiple" is reported.
TEST(Settings, ApplyChecksInOrderAndStoresOnlyAcceptedEntries) {
  const char* no_channel = "Please select a valid input channel for the CAN-FD interface.";
  const char* below = "Data rate must be greater than or equal to header rate.";
  const char* multiple = "Data rate must be an integer multiple of header rate.";
  struct Case {
    bool with_channel;
    S32 header, data;
    const char* error; // null: accepted
    const char* why;
  } cases[] = {
      {false, 1000000, 1000000, no_channel, "no channel"},
      {false, 8000000, 1000000, no_channel, "the channel is checked first"},
      {true, 8000000, 1000000, below, "data below header"},
      {true, 1000000, 1500000, multiple, "one and a half times"},
      {true, 3, 8000000, multiple, "8000000 is no multiple of 3"},
      {true, 1000000, 8000000, nullptr, "ratio 8"},
      {true, 1000000, 1000000, nullptr, "ratio 1"},
      {true, 1, 8000000, nullptr, "the extremes of the range"},
  };
  for (const Case& c : cases) {
    // A fresh object for each row keeps the defaults known, so an unchanged member can be
    // recognised after a refusal.
    SettingsUnderTest settings;
    settings.ChannelControl().SetChannel(c.with_channel ? TestChannel() : NoChannel());
    settings.HeaderControl().SetInteger(c.header);
    settings.DataControl().SetInteger(c.data);
    // True is the opposite of the default, so the member shows whether the entry was stored or
    // left alone.
    settings.InvertedControl().SetValue(true);
    const bool accepted = settings.ApplyInterfaceValues();
    EXPECT_EQ(accepted, c.error == nullptr) << c.why;
    if (c.error != nullptr) {
      EXPECT_STREQ(settings.GetErrorText(), c.error) << c.why;
      // Nothing stored, nothing re-registered, and the controls keep the entries.
      EXPECT_EQ(settings.headerBitRate, 1000000u) << c.why;
      EXPECT_EQ(settings.dataBitRate, 1000000u) << c.why;
      EXPECT_FALSE(settings.inverted) << c.why;
      EXPECT_EQ(settings.GetChannels()[0].label, "Serial") << c.why;
      // A refused entry stays in its control although the member keeps the default: the two differ
      // on purpose until a later apply succeeds.
      EXPECT_EQ(settings.HeaderControl().GetInteger(), c.header) << c.why;
    } else {
      EXPECT_EQ(settings.headerBitRate, static_cast<U32>(c.header)) << c.why;
      EXPECT_EQ(settings.dataBitRate, static_cast<U32>(c.data)) << c.why;
      EXPECT_TRUE(settings.inverted) << c.why;
      EXPECT_TRUE(settings.canChannel == TestChannel()) << c.why;
      // Applying must replace the registration, not add a second one beside "Serial", so the count
      // stays at one.
      ASSERT_EQ(settings.GetChannels().size(), 1u);
      EXPECT_EQ(settings.GetChannels()[0].label, "CAN_FD") << c.why;
      EXPECT_TRUE(settings.GetChannels()[0].isUsed) << c.why;
      EXPECT_TRUE(settings.GetChannels()[0].channel == TestChannel()) << c.why;
    }
  }
}

TEST(Settings, HeaderRateOfZeroIsRefusedWithoutDividing) {
  SettingsUnderTest settings;
  settings.ChannelControl().SetChannel(TestChannel());
  // The control refuses 0 from the user, so the test places it with SetInteger. A data rate of
  // 1000000 is not below 0, which lets the entry pass the comparison and reach the multiple check.
  // That check has to catch zero before taking a remainder, because integer division by zero is
  // undefined.
  settings.HeaderControl().SetInteger(0);
  settings.DataControl().SetInteger(1000000);
  EXPECT_FALSE(settings.ApplyInterfaceValues());
  EXPECT_STREQ(settings.GetErrorText(), "Data rate must be an integer multiple of header rate.");
}

TEST(Settings, SaveAndLoadRestoreEveryMember) {
  SettingsUnderTest original;
  // Every member gets a value other than its default, so one that is not restored shows up. The
  // device id needs more than 32 bits, which would reveal a truncated id.
  original.canChannel = Channel(0x1234567890ULL, 3, DigitalChannel);
  original.headerBitRate = 500000;
  original.dataBitRate = 4000000;
  original.inverted = true;
  const std::string saved = original.SaveToString();

  // The recorder has to exist before the load, or a message raised during it would be missed.
  AssertionRecorder recorder;
  SettingsUnderTest restored;
  restored.LoadFromString(saved.c_str());
  EXPECT_TRUE(recorder.Messages().empty());
  EXPECT_TRUE(restored.canChannel == original.canChannel);
  EXPECT_EQ(restored.headerBitRate, 500000u);
  EXPECT_EQ(restored.dataBitRate, 4000000u);
  EXPECT_TRUE(restored.inverted);
  // Loading must update the controls as well as the members. Otherwise a later
  // ApplyInterfaceValues would store the old control entries over the loaded values.
  EXPECT_TRUE(restored.ChannelControl().GetChannel() == original.canChannel);
  EXPECT_EQ(restored.HeaderControl().GetInteger(), 500000);
  EXPECT_EQ(restored.DataControl().GetInteger(), 4000000);
  EXPECT_TRUE(restored.InvertedControl().GetValue());
  ASSERT_EQ(restored.GetChannels().size(), 1u);
  EXPECT_EQ(restored.GetChannels()[0].label, "CAN_FD");
  EXPECT_TRUE(restored.GetChannels()[0].isUsed);
  // Saving the restored object must give the same text again, which also covers anything in the
  // string that the checks above do not compare.
  EXPECT_EQ(std::string(restored.SaveToString()), saved);
}

TEST(Settings, ForeignOrBrokenStringsAreReportedAndSurvived) {
  CAN_FDAnalyzerSettings source;
  source.headerBitRate = 250000;
  const std::string good = source.SaveToString();
  // The assertions field is the number of messages expected from one load. The truncated row
  // expects none, because the half that remains still begins with the right tag; missing values
  // after the tag are not reported.
  struct Case {
    std::string text;
    size_t assertions;
    const char* why;
  } cases[] = {
      {"\"Other Analyser\" 1:2:1 5 6 1", 1, "foreign tag"},
      {"", 1, "empty"},
      {"garbage \x01\xff\"", 1, "bytes that are no archive"},
      {good.substr(0, good.size() / 2), 0, "truncated after the tag"},
  };
  for (const Case& c : cases) {
    AssertionRecorder recorder;
    SettingsUnderTest settings;
    settings.LoadFromString(c.text.c_str());
    const auto messages = recorder.Messages();
    // This must be a fatal assertion, since messages[0] is read next and would be out of range if
    // nothing was recorded.
    ASSERT_EQ(messages.size(), c.assertions) << c.why;
    if (c.assertions == 1) {
      EXPECT_EQ(messages[0], "CAN-FD Analyser: Settings string does not belong to...") << c.why;
    }
    // The registration and the controls follow whatever the members now hold.
    ASSERT_EQ(settings.GetChannels().size(), 1u) << c.why;
    EXPECT_EQ(settings.GetChannels()[0].label, "CAN_FD") << c.why;
    // The row does not say which rate results from a broken string, only that control and member
    // agree on it.
    EXPECT_EQ(settings.HeaderControl().GetInteger(), static_cast<S32>(settings.headerBitRate))
        << c.why;
  }
  // A null pointer is handled like a string with a foreign tag: one message and no crash. The
  // settings are built before the recorder, so only messages from the load are counted.
  SettingsUnderTest null_string;
  AssertionRecorder recorder;
  null_string.LoadFromString(nullptr);
  EXPECT_EQ(recorder.Messages().size(), 1u);
}

} // namespace
