// One bit read by the decoder, as it will be marked on the waveform.
#pragma once

#include "AnalyzerTypes.h"

struct CanMarker {
  U64 sampleNumber; // sample at which the bit was read
  U32 stuffBit;     // nonzero for a stuff bit (dynamic, or fixed in the FD CRC field)
  // The frame checks' view of the bit: bit 0 its level (1 recessive), bits 1-2 its kind
  // (a data bit, a dynamic or fixed stuff bit, or a fixed-form bit). In the padding.
  U8 log;
};
