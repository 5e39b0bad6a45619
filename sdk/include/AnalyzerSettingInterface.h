// The settings controls that an analyzer shows to the user through the host.
#pragma once

#include <cstddef>
#include <string>

#include "AnalyzerTypes.h"

enum class SettingInterfaceKind : U8 { ChannelChoice, Integer, Boolean };

class SDK_API AnalyzerSettingInterface {
public:
  // Controls are allocated and freed by the host library itself, so that a control
  // made by a plug-in can be released by the host and the other way round.
  static void* operator new(std::size_t size);
  static void operator delete(void* pointer);

  AnalyzerSettingInterface();
  virtual ~AnalyzerSettingInterface();
  virtual SettingInterfaceKind GetKind() const = 0;

  void SetTitleAndTooltip(const char* title, const char* tooltip);
  const char* GetTitle() const { return title.c_str(); }
  const char* GetTooltip() const { return tooltip.c_str(); }

private:
  std::string title;
  std::string tooltip;
};

class SDK_API AnalyzerSettingInterfaceChannel : public AnalyzerSettingInterface {
public:
  AnalyzerSettingInterfaceChannel();
  ~AnalyzerSettingInterfaceChannel() override;
  SettingInterfaceKind GetKind() const override { return SettingInterfaceKind::ChannelChoice; }
  Channel GetChannel() const { return channel; }
  void SetChannel(const Channel& new_channel) { channel = new_channel; }

private:
  Channel channel;
};

class SDK_API AnalyzerSettingInterfaceInteger : public AnalyzerSettingInterface {
public:
  AnalyzerSettingInterfaceInteger();
  ~AnalyzerSettingInterfaceInteger() override;
  SettingInterfaceKind GetKind() const override { return SettingInterfaceKind::Integer; }
  S32 GetInteger() const { return value; }
  void SetInteger(S32 new_value) { value = new_value; }
  void SetMin(S32 new_min) { minimum = new_min; }
  void SetMax(S32 new_max) { maximum = new_max; }
  S32 GetMin() const { return minimum; }
  S32 GetMax() const { return maximum; }
  // Host side: takes a user's entry only when it lies within the control's range.
  bool SetIntegerFromUser(S64 entry);

private:
  S32 value;
  S32 minimum;
  S32 maximum;
};

class SDK_API AnalyzerSettingInterfaceBool : public AnalyzerSettingInterface {
public:
  AnalyzerSettingInterfaceBool();
  ~AnalyzerSettingInterfaceBool() override;
  SettingInterfaceKind GetKind() const override { return SettingInterfaceKind::Boolean; }
  bool GetValue() const { return value; }
  void SetValue(bool new_value) { value = new_value; }

private:
  bool value;
};
