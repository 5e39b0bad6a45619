// Fuzz target: the settings string and the settings controls. Whatever string is
// loaded, saving the result and loading that again must be stable; any member values
// must come back exactly from their own string; and confirmed control entries must
// meet the rules the analyzer relies on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AnalyzerHelpers.h"
#include "AnalyzerSettingInterface.h"
#include "CAN_FDAnalyzerSettings.h"
#include "DecoderInput.h"

namespace {

[[noreturn]] void Violation(const std::string& what) {
  std::fprintf(stderr, "settings invariant violated: %s\n", what.c_str());
  std::abort();
}

// The controls in the order the settings add them: channel, two rates, inversion.
struct Controls {
  // The casts rely on position alone, so the count is checked first; a reordered list would make
  // them wrong. The pointers are borrowed, and the settings must outlive this object.
  explicit Controls(CAN_FDAnalyzerSettings& settings) {
    const auto& list = settings.GetInterfaces();
    if (list.size() != 4) {
      Violation("expected four controls, found " + std::to_string(list.size()));
    }
    channel = static_cast<AnalyzerSettingInterfaceChannel*>(list[0]);
    header = static_cast<AnalyzerSettingInterfaceInteger*>(list[1]);
    data = static_cast<AnalyzerSettingInterfaceInteger*>(list[2]);
    inverted = static_cast<AnalyzerSettingInterfaceBool*>(list[3]);
  }
  AnalyzerSettingInterfaceChannel* channel;
  AnalyzerSettingInterfaceInteger* header;
  AnalyzerSettingInterfaceInteger* data;
  AnalyzerSettingInterfaceBool* inverted;
};

// Checks that controls and channel list agree with the members after a load, so a user opening the
// settings would see what is in force.
void ExpectShown(CAN_FDAnalyzerSettings& s, const char* when) {
  Controls controls(s);
  // The controls hold signed numbers, so the members are converted the same way: a rate of
  // 4294967295 is expected to show as -1.
  if (!(controls.channel->GetChannel() == s.canChannel) ||
      controls.header->GetInteger() != static_cast<S32>(s.headerBitRate) ||
      controls.data->GetInteger() != static_cast<S32>(s.dataBitRate) ||
      controls.inverted->GetValue() != s.inverted) {
    Violation(std::string("the controls do not show the values ") + when);
  }
  const auto& channels = s.GetChannels();
  if (channels.size() != 1 || !(channels[0].channel == s.canChannel) ||
      channels[0].label != "CAN_FD" || !channels[0].isUsed) {
    Violation(std::string("the channel is not registered for decoding ") + when);
  }
}

// Compares the first save with the second, not with the input, because arbitrary text need not be
// a valid settings string. The text also ends at its first zero byte when passed as a C string.
void LoadedStringIsStable(const std::string& text) {
  CAN_FDAnalyzerSettings first;
  first.LoadFromString(text.c_str());
  ExpectShown(first, "after loading any string");
  const std::string saved = first.SaveToString();
  CAN_FDAnalyzerSettings second;
  second.LoadFromString(saved.c_str());
  const std::string saved_again = second.SaveToString();
  if (saved != saved_again) {
    Violation("saving a loaded string is not stable: '" + saved + "' then '" + saved_again + "'");
  }
}

// Fills the members directly, past the controls, so even rates that could not be confirmed must
// survive the string. It takes 22 bytes from the reader; a shorter input supplies zeros for the
// rest.
void MembersComeBack(decoder_input::ByteReader& in) {
  CAN_FDAnalyzerSettings original;
  const U64 device = U64{in.Whole(4)} | (U64{in.Whole(4)} << 32);
  original.canChannel =
      Channel(device, in.Whole(4), (in.Byte() & 1) != 0 ? DigitalChannel : AnalogChannel);
  original.headerBitRate = in.Whole(4);
  original.dataBitRate = in.Whole(4);
  original.inverted = (in.Byte() & 1) != 0;
  const std::string saved = original.SaveToString();

  CAN_FDAnalyzerSettings restored;
  restored.LoadFromString(saved.c_str());
  if (!(restored.canChannel == original.canChannel) ||
      restored.headerBitRate != original.headerBitRate ||
      restored.dataBitRate != original.dataBitRate || restored.inverted != original.inverted) {
    Violation("members do not come back from '" + saved + "'");
  }
  ExpectShown(restored, "after a round trip");
}

// Goes on reading where MembersComeBack stopped, at the 23rd byte. An input that ends before it
// gives no channel, unchecked entry and rates of 0.
void ConfirmedEntriesHoldTheRules(decoder_input::ByteReader& in) {
  CAN_FDAnalyzerSettings s;
  Controls controls(s);
  const Channel none(~U64{0}, 0xFFFFFFFFu, DigitalChannel);
  const U32 choice = in.Byte();
  // One byte serves three uses: below 0x20 it means no channel, otherwise it is the device id, and
  // its lowest bit picks the way the rates are entered.
  controls.channel->SetChannel(choice < 0x20 ? none : Channel(choice, in.Byte(), DigitalChannel));
  // Entries go through the controls' range check, as from a user, or straight in.
  const bool from_user = (choice & 1) != 0;
  for (AnalyzerSettingInterfaceInteger* rate : {controls.header, controls.data}) {
    const S32 entry = static_cast<S32>(in.Whole(4));
    if (from_user) {
      // The result is ignored: a refused entry is a fair case, and the rules are judged after
      // confirming.
      rate->SetIntegerFromUser(entry);
    } else {
      rate->SetInteger(entry);
    }
  }
  controls.inverted->SetValue((in.Byte() & 1) != 0);

  const std::string before = s.SaveToString();
  if (s.ApplyInterfaceValues()) {
    // The test for 0 comes before the remainder and so guards the division. Rates of 500000 and
    // 2000000 pass, 500000 and 750000 do not. The upper limit is required only of entries that
    // went through the range check.
    if (s.canChannel == none || s.headerBitRate == 0 || s.dataBitRate < s.headerBitRate ||
        s.dataBitRate % s.headerBitRate != 0 || (from_user && s.dataBitRate > 8000000)) {
      Violation("accepted entries break the rules: " + std::string(s.SaveToString()));
    }
  } else if (std::strlen(s.GetErrorText()) == 0 || before != s.SaveToString()) {
    Violation("refused entries without an error text, or changed the settings");
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Discards every report, assertions included; in this target only a Violation or a crash fails
  // an input.
  AnalyzerHelpers::SetReportHandler([](HostReportKind, const char*) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  LoadedStringIsStable(std::string(reinterpret_cast<const char*>(data), size));
  // Starts again at the first byte, so the same input serves both as text and as binary values.
  decoder_input::ByteReader in(data, size);
  MembersComeBack(in);
  ConfirmedEntriesHoldTheRules(in);
  return 0;
}
