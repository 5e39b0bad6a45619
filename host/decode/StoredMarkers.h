// The markers of a channel as the result store holds them, read in blocks.
#pragma once

#include <algorithm>
#include <vector>

#include "AnalyzerResults.h"
#include "AnalyzerTypes.h"

namespace canfdhost {

// Calls visit(sample, stuff) for each marker of `channel`, in the store's order; `stuff`
// for a stuff bit's marker.
template <typename Visit>
void ForEachStoredMarker(const AnalyzerResults& results, const Channel& channel, Visit&& visit) {
  constexpr U64 kBlock = U64{1} << 16;
  const U64 count = results.GetNumMarkers(channel);
  std::vector<U64> samples(static_cast<std::size_t>(std::min(count, kBlock)));
  std::vector<MarkerType> types(samples.size());
  for (U64 first = 0; first < count;) {
    const U64 got = results.GetMarkers(channel, first, std::min(kBlock, count - first),
                                       samples.data(), types.data());
    if (got == 0) {
      break;
    }
    for (U64 i = 0; i < got; ++i) {
      visit(samples[i], types[i] == HighlightedBit);
    }
    first += got;
  }
}

} // namespace canfdhost
