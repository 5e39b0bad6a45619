/*
 * Collects what an analyzer declares about itself: channels, setting interfaces, export options
 * with their file extensions, and an error text. Texts pass through OrEmpty, so a null pointer is
 * stored as an empty string.
 */
#include "AnalyzerSettings.h"

namespace {

const char* OrEmpty(const char* text) {
  return text != nullptr ? text : "";
}

} // namespace

AnalyzerSettings::AnalyzerSettings() = default;

AnalyzerSettings::~AnalyzerSettings() = default;

void AnalyzerSettings::ClearChannels() {
  channels.clear();
}

void AnalyzerSettings::AddChannel(Channel& channel, const char* channel_label, bool is_used) {
  channels.push_back(ChannelUse{channel, OrEmpty(channel_label), is_used});
}

void AnalyzerSettings::SetErrorText(const char* error_text) {
  errorText = OrEmpty(error_text);
}

// Only the pointer is kept and nothing here deletes it, so the setting must outlive its use
// through this list. Null is dropped.
void AnalyzerSettings::AddInterface(AnalyzerSettingInterface* analyzer_setting_interface) {
  if (analyzer_setting_interface != nullptr) {
    interfaces.push_back(analyzer_setting_interface);
  }
}

void AnalyzerSettings::AddExportOption(U32 user_id, const char* menu_text) {
  exportOptions.push_back(ExportOption{user_id, OrEmpty(menu_text), {}});
}

void AnalyzerSettings::AddExportExtension(U32 user_id, const char* extension_description,
                                          const char* extension) {
  ExportOption* option = nullptr;
  for (ExportOption& candidate : exportOptions) {
    if (candidate.id == user_id) {
      option = &candidate;
      break;
    }
  }
  if (option == nullptr) {
    exportOptions.push_back(ExportOption{user_id, "", {}});
    // Taken after the push_back, since growing the list may move its elements.
    option = &exportOptions.back();
  }
  option->extensions.push_back(ExportExtension{OrEmpty(extension_description), OrEmpty(extension)});
}

// The result points into returnString and holds only until the next call or the object's end.
const char* AnalyzerSettings::SetReturnString(const char* return_string) {
  returnString = OrEmpty(return_string);
  return returnString.c_str();
}
