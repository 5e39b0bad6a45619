// The analyzer's four settings, their controls, and the settings string.
#pragma once

#include <memory>

#include "AnalyzerSettingInterface.h"
#include "AnalyzerSettings.h"
#include "AnalyzerTypes.h"

class CAN_FDAnalyzerSettings : public AnalyzerSettings {
public:
  CAN_FDAnalyzerSettings();
  ~CAN_FDAnalyzerSettings() override;

  bool ApplyInterfaceValues() override;
  void LoadFromString(const char* settings) override;
  const char* SaveToString() override;

  void RefreshInterfaces();
  // The line level of a recessive bit, and of a dominant one, after inversion.
  BitState Recessive() const { return inverted ? LowLevel : HighLevel; }
  BitState Dominant() const { return inverted ? HighLevel : LowLevel; }

  Channel canChannel;
  U32 headerBitRate;
  U32 dataBitRate;
  bool inverted;

protected:
  std::unique_ptr<AnalyzerSettingInterfaceChannel> canChannelInterface;
  std::unique_ptr<AnalyzerSettingInterfaceInteger> headerBitRateInterface;
  std::unique_ptr<AnalyzerSettingInterfaceInteger> dataBitRateInterface;
  std::unique_ptr<AnalyzerSettingInterfaceBool> invertedInterface;
};
