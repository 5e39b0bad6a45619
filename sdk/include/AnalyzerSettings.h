// Base of an analyzer's settings: the controls it shows, the channels it decodes,
// the export formats it offers, and the settings string the host keeps.
#pragma once

#include <string>
#include <vector>

#include "AnalyzerSettingInterface.h"
#include "AnalyzerTypes.h"

class SDK_API AnalyzerSettings {
public:
  struct ChannelUse {
    Channel channel;
    std::string label;
    bool isUsed;
  };
  struct ExportExtension {
    std::string name;
    std::string extension;
  };
  struct ExportOption {
    U32 id;
    std::string text;
    std::vector<ExportExtension> extensions;
  };

  AnalyzerSettings();
  virtual ~AnalyzerSettings();
  AnalyzerSettings(const AnalyzerSettings&) = delete;
  AnalyzerSettings& operator=(const AnalyzerSettings&) = delete;

  // Takes the user's entries from the controls; false (with an error text) refuses them.
  virtual bool ApplyInterfaceValues() = 0;
  virtual void LoadFromString(const char* settings) = 0;
  virtual const char* SaveToString() = 0;

  // Host side.
  const std::vector<AnalyzerSettingInterface*>& GetInterfaces() const { return interfaces; }
  const std::vector<ChannelUse>& GetChannels() const { return channels; }
  const std::vector<ExportOption>& GetExportOptions() const { return exportOptions; }
  const char* GetErrorText() const { return errorText.c_str(); }

protected:
  void ClearChannels();
  void AddChannel(Channel& channel, const char* channel_label, bool is_used);
  void SetErrorText(const char* error_text);
  // The settings keep ownership of the control; the host only refers to it.
  void AddInterface(AnalyzerSettingInterface* analyzer_setting_interface);
  void AddExportOption(U32 user_id, const char* menu_text);
  void AddExportExtension(U32 user_id, const char* extension_description, const char* extension);
  // Keeps a copy of the text and returns it; valid until the next call.
  const char* SetReturnString(const char* return_string);

private:
  std::vector<AnalyzerSettingInterface*> interfaces;
  std::vector<ChannelUse> channels;
  std::vector<ExportOption> exportOptions;
  std::string errorText;
  std::string returnString;
};
