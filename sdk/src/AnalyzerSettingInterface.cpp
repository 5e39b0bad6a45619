/*
 * Implements settings that a user can edit: a common base holding title and tooltip, and channel,
 * integer and bool variants. Integer settings start at 0 with the full S32 range allowed, bools
 * start false.
 */
#include "AnalyzerSettingInterface.h"

#include <cstdlib>
#include <limits>
#include <new>

void* AnalyzerSettingInterface::operator new(std::size_t size) {
  // malloc(0) may return null without having failed, so one byte is requested and null can only
  // mean exhaustion.
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  return memory;
}

void AnalyzerSettingInterface::operator delete(void* pointer) {
  std::free(pointer);
}

AnalyzerSettingInterface::AnalyzerSettingInterface() = default;

AnalyzerSettingInterface::~AnalyzerSettingInterface() = default;

void AnalyzerSettingInterface::SetTitleAndTooltip(const char* new_title, const char* new_tooltip) {
  title = new_title != nullptr ? new_title : "";
  tooltip = new_tooltip != nullptr ? new_tooltip : "";
}

AnalyzerSettingInterfaceChannel::AnalyzerSettingInterfaceChannel() = default;

AnalyzerSettingInterfaceChannel::~AnalyzerSettingInterfaceChannel() = default;

AnalyzerSettingInterfaceInteger::AnalyzerSettingInterfaceInteger()
    : value(0), minimum(std::numeric_limits<S32>::min()), maximum(std::numeric_limits<S32>::max()) {
}

AnalyzerSettingInterfaceInteger::~AnalyzerSettingInterfaceInteger() = default;

bool AnalyzerSettingInterfaceInteger::SetIntegerFromUser(S64 entry) {
  // Both bounds are allowed values. Comparing before narrowing matters: 3000000000 is refused,
  // where the cast alone would store -1294967296. A refused entry leaves value as it was.
  if (entry < minimum || entry > maximum) {
    return false;
  }
  value = static_cast<S32>(entry);
  return true;
}

AnalyzerSettingInterfaceBool::AnalyzerSettingInterfaceBool() : value(false) {}

AnalyzerSettingInterfaceBool::~AnalyzerSettingInterfaceBool() = default;
