/*
 * Keeps four settings in two places, the public fields and the host's controls, and moves values
 * between them. Applying goes from the controls to the fields, once the checks pass; loading goes
 * from the settings string to the fields and from there to the controls. Both then register the
 * channel anew. The string is a tag followed by the values in a fixed order, so saving and loading
 * have to agree on it.
 */
#include "CAN_FDAnalyzerSettings.h"

#include <cstring>

#include "AnalyzerHelpers.h"
#include "SimpleArchive.h"

namespace {

const char* const kSettingsTag = "CAN-FD Analyser";
constexpr S32 kMaxBitRate = 8000000;

// The channel value that means the user has chosen no channel yet.
Channel NoChannel() {
  // The constructor's default and the check in ApplyInterfaceValues both use this value, so an
  // untouched channel control is refused.
  return Channel(~U64{0}, 0xFFFFFFFFu, DigitalChannel);
}

} // namespace

CAN_FDAnalyzerSettings::CAN_FDAnalyzerSettings()
    : canChannel(NoChannel()), headerBitRate(1000000), dataBitRate(1000000), inverted(false),
      canChannelInterface(), headerBitRateInterface(), dataBitRateInterface(), invertedInterface() {
  canChannelInterface.reset(new AnalyzerSettingInterfaceChannel());
  canChannelInterface->SetTitleAndTooltip("CAN-FD",
                                          "Controller Area Network (Flexible Data Rate) - Input");
  canChannelInterface->SetChannel(canChannel);

  headerBitRateInterface.reset(new AnalyzerSettingInterfaceInteger());
  headerBitRateInterface->SetTitleAndTooltip("Header Bit Rate (Bits/S)",
                                             "Specify the header bit rate in bits per second.");
  headerBitRateInterface->SetMax(kMaxBitRate);
  headerBitRateInterface->SetMin(1);
  headerBitRateInterface->SetInteger(static_cast<S32>(headerBitRate));

  dataBitRateInterface.reset(new AnalyzerSettingInterfaceInteger());
  dataBitRateInterface->SetTitleAndTooltip("Data Bit Rate (Bits/S)",
                                           "Specify the data bit rate in bits per second.");
  dataBitRateInterface->SetMax(kMaxBitRate);
  dataBitRateInterface->SetMin(1);
  dataBitRateInterface->SetInteger(static_cast<S32>(dataBitRate));

  invertedInterface.reset(new AnalyzerSettingInterfaceBool());
  invertedInterface->SetTitleAndTooltip("Inverted (CAN High)",
                                        "Use this option when recording CAN High directly");
  invertedInterface->SetValue(inverted);

  // The base class gets plain pointers; the unique_ptr members keep ownership of the controls.
  AddInterface(canChannelInterface.get());
  AddInterface(headerBitRateInterface.get());
  AddInterface(dataBitRateInterface.get());
  AddInterface(invertedInterface.get());

  AddExportOption(0, "Export as text/csv file");
  AddExportExtension(0, "text", "txt");
  AddExportExtension(0, "csv", "csv");

  ClearChannels();
  // Registered as not in use, since no channel is chosen yet; applying or loading registers it
  // again as used.
  AddChannel(canChannel, "Serial", false);
}

CAN_FDAnalyzerSettings::~CAN_FDAnalyzerSettings() {
  invertedInterface.reset();
  dataBitRateInterface.reset();
  headerBitRateInterface.reset();
  canChannelInterface.reset();
}

// Works on local copies until every check has passed, so a refused entry leaves the fields and the
// channel list as they were.
bool CAN_FDAnalyzerSettings::ApplyInterfaceValues() {
  const Channel channel = canChannelInterface->GetChannel();
  const U32 header_rate = static_cast<U32>(headerBitRateInterface->GetInteger());
  const U32 data_rate = static_cast<U32>(dataBitRateInterface->GetInteger());

  if (channel == NoChannel()) {
    SetErrorText("Please select a valid input channel for the CAN-FD interface.");
    return false;
  }
  if (data_rate < header_rate) {
    SetErrorText("Data rate must be greater than or equal to header rate.");
    return false;
  }
  // A header rate of 0 cannot come from the control, whose minimum is 1; refusing it
  // here keeps the multiple test below from dividing by zero.
  if (header_rate == 0 || data_rate % header_rate != 0) {
    // With a header rate of 500000, a data rate of 2000000 leaves remainder 0 and passes, while
    // 1250000 leaves 250000 and ends here. Equal rates pass too.
    SetErrorText("Data rate must be an integer multiple of header rate.");
    return false;
  }

  canChannel = channel;
  headerBitRate = header_rate;
  dataBitRate = data_rate;
  inverted = invertedInterface->GetValue();
  ClearChannels();
  AddChannel(canChannel, "CAN_FD", true);
  return true;
}

void CAN_FDAnalyzerSettings::LoadFromString(const char* settings) {
  SimpleArchive text_archive;
  text_archive.SetString(settings);

  const char* name_string = nullptr;
  // The tests run left to right, so strcmp is not reached with a null name.
  if (!(text_archive >> &name_string) || name_string == nullptr ||
      std::strcmp(name_string, kSettingsTag) != 0) {
    AnalyzerHelpers::Assert("CAN-FD Analyser: Settings string does not belong to...");
  }

  // Read in the order SaveToString writes them; the values carry no names that could reveal a
  // swap.
  text_archive >> canChannel;
  text_archive >> headerBitRate;
  text_archive >> dataBitRate;
  text_archive >> inverted;

  ClearChannels();
  AddChannel(canChannel, "CAN_FD", true);
  // Without this the controls would keep their old values, and the next apply would write those
  // over the loaded ones.
  RefreshInterfaces();
}

const char* CAN_FDAnalyzerSettings::SaveToString() {
  SimpleArchive text_archive;
  text_archive << kSettingsTag;
  text_archive << canChannel;
  text_archive << headerBitRate;
  text_archive << dataBitRate;
  text_archive << inverted;
  // The archive is local and ends with this call, so its text is not returned directly.
  return SetReturnString(text_archive.GetString());
}

void CAN_FDAnalyzerSettings::RefreshInterfaces() {
  canChannelInterface->SetChannel(canChannel);
  headerBitRateInterface->SetInteger(static_cast<S32>(headerBitRate));
  dataBitRateInterface->SetInteger(static_cast<S32>(dataBitRate));
  invertedInterface->SetValue(inverted);
}
