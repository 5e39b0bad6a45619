#include "SplitDecode.h"

#include <cmath>
#include <cstddef>

namespace canfdhost {

std::vector<PieceSpan> FindCuts(const ChannelCapture& line, BitState recessive,
                                double samples_per_header_bit, std::size_t wanted) {
  const U64* edges = line.Edges();
  const std::size_t count = line.EdgeCount();
  const U64 min_stretch = static_cast<U64>(std::ceil(kCutStretchBits * samples_per_header_bit));
  const U64 cut_after = static_cast<U64>(std::ceil(kCutAfterBits * samples_per_header_bit));
  const std::size_t per_piece = wanted > 1 ? count / wanted : count;
  // After edge i the level is the initial one flipped i + 1 times.
  const bool even_recessive = line.initialState != recessive;
  std::vector<PieceSpan> spans;
  PieceSpan open{0, 0, 0, line.initialState};
  if (wanted > 1 && per_piece > 0) {
    // A piece holds at least per_piece edges and ends at the first stretch after them:
    // the search for each cut starts there, so the edges before it are never visited.
    for (std::size_t i = per_piece - 1; i + 1 < count; ++i) {
      const bool recessive_after = (i % 2 == 0) == even_recessive;
      if (recessive_after && edges[i + 1] - edges[i] >= min_stretch) {
        open.endEdge = i + 1;
        open.lastSample = edges[i] + cut_after - 1;
        spans.push_back(open);
        open = PieceSpan{i + 1, 0, 0, recessive};
        // With the loop's step, the search goes on at the new piece's first edge plus
        // per_piece - 1.
        i += per_piece - 1;
      }
    }
  }
  open.endEdge = count;
  open.lastSample = line.lastSample;
  spans.push_back(open);
  return spans;
}

ChannelCapture PieceOf(const std::shared_ptr<const ChannelCapture>& line, const PieceSpan& span) {
  return ChannelCapture::View(line, line->Edges() + span.firstEdge, span.endEdge - span.firstEdge,
                              span.initialState, span.lastSample);
}

std::vector<ChannelCapture> CutAtIdle(const std::shared_ptr<const ChannelCapture>& line,
                                      BitState recessive, double samples_per_header_bit,
                                      std::size_t wanted) {
  std::vector<ChannelCapture> pieces;
  for (const PieceSpan& span : FindCuts(*line, recessive, samples_per_header_bit, wanted)) {
    pieces.push_back(PieceOf(line, span));
  }
  return pieces;
}

} // namespace canfdhost
