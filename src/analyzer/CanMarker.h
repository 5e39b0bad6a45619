// One bit read by the decoder, as it will be marked on the waveform.
#pragma once

#include "AnalyzerTypes.h"

struct CanMarker {
  U64 sampleNumber; // sample at which the bit was read
  U32 stuffBit;     // nonzero for a stuff bit (dynamic, or fixed in the FD CRC field)
};
