// One bit read by the decoder, as it will be marked on the waveform.
#pragma once

#include "AnalyzerTypes.h"

struct CanMarker {
  // Left unset: a list grown to make room for markers written in place costs nothing.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init,modernize-use-equals-default)
  CanMarker() noexcept {}
  CanMarker(U64 sample_number, U32 stuff_bit, U8 log_entry) noexcept
      : sampleNumber(sample_number), stuffBit(stuff_bit), log(log_entry) {}

  U64 sampleNumber; // sample at which the bit was read
  U32 stuffBit;     // nonzero for a stuff bit (dynamic, or fixed in the FD CRC field)
  // The frame checks' view of the bit: bit 0 its level (1 recessive), bits 1-2 its kind
  // (a data bit, a dynamic or fixed stuff bit, or a fixed-form bit). In the padding.
  U8 log;
};
