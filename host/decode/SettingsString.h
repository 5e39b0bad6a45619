// The fields of a settings string, checked before the host trusts what the plug-in
// loaded from it: the plug-in keeps a field's previous value when the field is
// malformed, so a typing error would otherwise go unnoticed.
#pragma once

#include <string>

#include "AnalyzerTypes.h"

namespace canfdhost {

// The range of an integer field, and its title for messages.
struct FieldRange {
  S64 min = 0;
  S64 max = 0;
  std::string title;
};

// The string's fields after the plug-in's name: the channel ("device:index:type", one
// of the host's channels 1:N:1), the header and the data rate (whole numbers within
// their ranges) and the inversion (0 or 1), and nothing after them. Throws UsageError
// ("--settings: header rate '-5' is not a whole number from 1 to 8000000 (...)") for
// the first field that is missing or malformed. Returns the channel's index.
U32 CheckSettingsFields(const std::string& text, const FieldRange& header_rate,
                        const FieldRange& data_rate);

} // namespace canfdhost
