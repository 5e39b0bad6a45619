/*
 * Ties the host's record codes to the plug-in's enumeration at compile time and gives each code
 * its output name. If the plug-in renumbers a kind, the build stops instead of records being
 * misread.
 */
#include "RecordKinds.h"

#include "CanFieldKind.h"

namespace canfdhost::record {

static_assert(kStandardId == ::StandardId && kExtendedId == ::ExtendedId &&
                  kFdStandardId == ::FdStandardId && kFdExtendedId == ::FdExtendedId &&
                  kControlField == ::ControlField && kDataByteField == ::DataByteField &&
                  kCrcField == ::CrcField && kAckField == ::AckField &&
                  kErrorFrame == ::ErrorFrame && kKinds == ::ErrorFrame + 1,
              "the host reads the plug-in's record kinds by these codes");
static_assert(kRemoteFlag == ::RemoteFlag, "the plug-in marks remote frames by this flag");

// The names are indexed by code, so 4 gives "ControlField". The assertions do not cover their
// order: a renumbered kind must be moved here too.
const char* KindName(U8 type) {
  static const char* const kNames[kKinds] = {"StandardId",   "ExtendedId",   "FdStandardId",
                                             "FdExtendedId", "ControlField", "DataByteField",
                                             "CrcField",     "AckField",     "ErrorFrame"};
  return type < kKinds ? kNames[type] : "Unknown";
}

} // namespace canfdhost::record
