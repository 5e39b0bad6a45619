// Decodes one long capture with several analyzers at once, each piece of the line (see
// SplitDecode.h) with an analyzer of its own, and checks the frames of every piece as
// soon as it is decoded.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "AnalyzerChannelData.h"
#include "AnalyzerResults.h"
#include "DecodeDriver.h"
#include "FrameChecker.h"
#include "PluginLoader.h"
#include "SplitDecode.h"

namespace canfdhost {

struct DecodedPiece {
  AnalyzerHandle analyzer;
  AnalyzerResults* results = nullptr;
  std::shared_ptr<const ChannelCapture> line;
  std::vector<FrameVerdict> verdicts;
  U64 samples = 0; // of the whole line, the ones this piece stands for
  // Set once the piece is decoded (clean once it is checked), and kept when the piece's
  // analyzer, store and line were let go after its records were printed (results is
  // null then).
  bool clean = false; // EndsClean, as found when it was checked
  U64 records = 0;
  U64 packets = 0;
};

// Told, on the thread that decoded it, of piece `index` of the first pass as soon as it
// is decoded and checked (null when its decode failed). Returns true when the piece's
// records were printed and are not wanted again: then the piece's analyzer, store, line
// and verdicts are let go at once, so that the next pieces reuse their memory; else the
// piece stays in place and unchanged until DecodePieces returns.
using PieceDecoded = std::function<bool(std::size_t index, const DecodedPiece* piece)>;
// Told, on the thread that decodes it, of piece `index` of the first pass as soon as its
// analysis is done, before its frames are checked: how many records and packets it
// holds.
using PieceCounted = std::function<void(std::size_t index, U64 records, U64 packets)>;

// Decodes and checks each piece with a fresh analyzer of the plug-in set up with
// `settings`, on up to `threads` threads. What the frame checker and the packets make of
// a frame depends on the record after it when the frame was cut short, so pieces after
// a cut behind such a frame are decoded again together with the piece before: the
// pieces returned print and check as one analysis over the whole line. `done` is told
// the samples decoded so far, from the calling thread; `first_pass` and
// `first_pass_counted` of each piece of the first pass. Without `keep_markers` the
// pieces' stores hold no markers (the frames are checked all the same). Throws
// InputError as RunAnalysis does.
std::vector<DecodedPiece> DecodePieces(const Plugin& plugin, const AcceptedSettings& settings,
                                       std::shared_ptr<const ChannelCapture> line,
                                       const std::vector<PieceSpan>& spans, U32 sample_rate,
                                       U64 trigger_sample, unsigned threads, HostReports& reports,
                                       const std::function<void(U64 done, U64 total)>& done,
                                       const PieceDecoded& first_pass = nullptr,
                                       const PieceCounted& first_pass_counted = nullptr,
                                       bool keep_markers = true);

// Whether a piece's last frame and packet are complete, so that the records after it
// print and check alike whether or not the line is cut there. For a piece let go after
// printing: as it was found when it was decoded.
bool EndsClean(const DecodedPiece& piece);

// Frees the pieces' analyzers, stores and lines on up to `threads` threads: freeing
// millions of records and markers takes a while on one.
void ReleasePieces(std::vector<DecodedPiece>& pieces, unsigned threads);

} // namespace canfdhost
