// Cuts one long capture into pieces that several analyzers can decode at once: the line
// is cut inside long recessive stretches, where a single analysis over the whole line
// would be waiting for the next start of frame.
// Every piece starts recessive, so its analyzer waits for the same start of frame the
// single analysis would have found next; the pieces' records, one after the other,
// are the records of the single analysis.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "AnalyzerChannelData.h"
#include "AnalyzerTypes.h"

namespace canfdhost {

// A cut lies in a recessive stretch of at least kCutStretchBits header bit times,
// kCutAfterBits after its start. The single analysis ends the capture of a frame after
// seven recessive nominal bits (read at data-rate spacing, so within a quarter bit more
// at a ratio of 4), and a wait after an error frame stops at a rising edge followed by
// more than seven quiet bits: either way it has read nothing after the stretch's first
// 7.25 bits and next jumps to the edge that ends the stretch, the next start of frame.
// The analyzer of the piece before the cut reads the same samples and then meets the
// end of its piece instead; the one after it starts recessive and jumps to that same
// edge. The eleven recessive bits between two frames on a busy bus are enough.
constexpr double kCutStretchBits = 10;
constexpr double kCutAfterBits = 9;

// Where a piece of a line begins and ends: its edges [firstEdge, endEdge) of the line,
// its last sample (one before the next cut) and its level at sample 0 (the line's for
// the first piece, recessive for the others).
struct PieceSpan {
  std::size_t firstEdge = 0;
  std::size_t endEdge = 0;
  U64 lastSample = 0;
  BitState initialState = LowLevel;
};

// Cuts the line into about `wanted` pieces of similar edge counts, fewer when there are
// fewer such stretches; one piece, the whole line, when there is none.
std::vector<PieceSpan> FindCuts(const ChannelCapture& line, BitState recessive,
                                double samples_per_header_bit, std::size_t wanted);
// A piece shares the line's edges rather than copying them: it keeps the line alive.
ChannelCapture PieceOf(const std::shared_ptr<const ChannelCapture>& line, const PieceSpan& span);
// The pieces themselves.
std::vector<ChannelCapture> CutAtIdle(const std::shared_ptr<const ChannelCapture>& line,
                                      BitState recessive, double samples_per_header_bit,
                                      std::size_t wanted);

} // namespace canfdhost
