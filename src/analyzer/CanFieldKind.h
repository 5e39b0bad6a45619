// Kinds of the records the decoder hands to the host, and their one flag.
#pragma once

#include "AnalyzerTypes.h"

// Stored in a record's `type`.
enum CanFieldKind : U8 {
  StandardId = 0,
  ExtendedId = 1,
  FdStandardId = 2,
  FdExtendedId = 3,
  ControlField = 4,
  DataByteField = 5,
  CrcField = 6,
  AckField = 7,
  ErrorFrame = 8,
};

// Set in `flags` of a classic identifier record of a remote frame.
constexpr U8 RemoteFlag = 1;
