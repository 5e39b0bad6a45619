// What the plug-in's records mean to the host: their kinds (a record's `type`), the one
// flag of an identifier record, and the data bytes a data length code stands for. The
// host's only copy: RecordKinds.cpp checks it against the plug-in's own at build time.
#pragma once

#include "AnalyzerTypes.h"

namespace canfdhost::record {

constexpr U8 kStandardId = 0; // 11-bit classic identifier
constexpr U8 kExtendedId = 1; // 29-bit classic identifier
constexpr U8 kFdStandardId = 2;
constexpr U8 kFdExtendedId = 3;
constexpr U8 kControlField = 4; // word1: the data byte count the DLC stands for
constexpr U8 kDataByteField = 5;
constexpr U8 kCrcField = 6;
constexpr U8 kAckField = 7;
constexpr U8 kErrorFrame = 8;
constexpr U8 kKinds = 9;

// Set in `flags` of a classic identifier record of a remote frame.
constexpr U8 kRemoteFlag = 1;

// An identifier record starts every frame.
constexpr bool IsIdentifier(U8 type) {
  return type <= kFdExtendedId;
}
constexpr bool IsFdIdentifier(U8 type) {
  return type == kFdStandardId || type == kFdExtendedId;
}
constexpr bool IsExtendedIdentifier(U8 type) {
  return type == kExtendedId || type == kFdExtendedId;
}

// The data bytes of a frame with this data length code (its low four bits).
constexpr U32 DataLength(U32 dlc, bool fd) {
  constexpr U32 kFdLengths[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
  dlc &= 0xF;
  return fd ? kFdLengths[dlc] : (dlc > 8 ? 8 : dlc);
}
constexpr U32 kMaxClassicLength = 8;
constexpr U32 kMaxFdLength = 64;

// The kind's name in JSON lines: "StandardId" ... "ErrorFrame", "Unknown" for a type
// the plug-in does not write.
const char* KindName(U8 type);

} // namespace canfdhost::record
