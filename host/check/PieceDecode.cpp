#include "PieceDecode.h"

#include <algorithm>
#include <atomic>

#include "HostError.h"
#include "WorkerPool.h"

namespace canfdhost {

namespace {

// Decodes and checks every piece that has an analyzer but no results yet, on up to
// `threads` threads.
// The calling thread reports progress: `done` is given the samples decoded so far.
void DecodeEach(std::vector<DecodedPiece>& pieces, const AcceptedSettings& settings,
                U32 sample_rate, U64 trigger_sample, unsigned threads,
                const std::function<void(U64 done)>& done, bool keep_markers,
                const PieceDecoded& decoded_one = nullptr,
                const PieceCounted& counted_one = nullptr) {
  const BitState recessive = settings.inverted ? LowLevel : HighLevel;
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Pieces let go after printing have neither results nor an analyzer.
    if (pieces[i].results == nullptr && pieces[i].analyzer) {
      todo.push_back(i);
    }
  }
  std::atomic<U64> samples_done{0};
  auto decode = [&](std::size_t k) {
    DecodedPiece& piece = pieces[todo[k]];
    try {
      // The frames are checked as the analysis commits them, which runs on this worker.
      FrameCheckStream checks(*piece.line, recessive);
      piece.results =
          &RunAnalysis(*piece.analyzer, settings.channel, piece.line, sample_rate, trigger_sample,
                       nullptr, &checks, keep_markers, AnalysisThread::Calling);
      piece.records = piece.results->GetNumFrames();
      piece.packets = piece.results->GetNumPackets();
      if (counted_one) {
        counted_one(todo[k], piece.records, piece.packets);
      }
      piece.verdicts = checks.Finish();
    } catch (...) {
      if (decoded_one) {
        decoded_one(todo[k], nullptr);
      }
      throw;
    }
    samples_done += piece.samples;
    piece.clean = EndsClean(piece);
    if (decoded_one && decoded_one(todo[k], &piece)) {
      piece.results = nullptr;
      piece.analyzer.reset();
      piece.line.reset();
      piece.verdicts = std::vector<FrameVerdict>();
    }
  };
  WorkerPool(threads).ForEachWatched(todo.size(), decode, [&] {
    if (done) {
      done(samples_done.load());
    }
  });
}

} // namespace

// Whether the records after the end of this piece are printed and checked as in one
// analysis of the whole line: the piece's last frame was read through its ACK delimiter
// (a frame cut short would own an error frame that follows it, and its records join
// the packet of the next frame committed) and no records wait in an open packet.
bool EndsClean(const DecodedPiece& piece) {
  if (piece.results == nullptr) {
    return piece.clean;
  }
  return !piece.verdicts.empty() && piece.verdicts.back().complete &&
         piece.results->GetOpenPacketStart() == piece.results->GetNumFrames();
}

namespace {

// One line over the edges of pieces first to last. The pieces are stretches of one
// line's edges, each following the one before (DecodePieces cuts them so), and the
// stretch from the first's start to the last's end is all of their edges: it is shared,
// not copied.
std::shared_ptr<const ChannelCapture> JoinedLine(const std::vector<DecodedPiece>& decoded,
                                                 std::size_t first, std::size_t last) {
  const ChannelCapture& head = *decoded[first].line;
  std::size_t count = 0;
  for (std::size_t k = first; k <= last; ++k) {
    count += decoded[k].line->EdgeCount();
  }
  return std::make_shared<const ChannelCapture>(ChannelCapture::View(
      decoded[first].line, head.Edges(), count, head.initialState, decoded[last].line->lastSample));
}

// The pieces with each run that does not end clean joined into one fresh piece (made
// by `fresh`, given its samples) over their edges; `redo_samples` counts the samples of
// the joined ones.
template <typename Fresh>
std::vector<DecodedPiece> JoinUnclean(std::vector<DecodedPiece>& decoded, Fresh&& fresh,
                                      U64& redo_samples) {
  std::vector<DecodedPiece> joined;
  for (std::size_t i = 0; i < decoded.size();) {
    std::size_t last = i;
    while (last + 1 < decoded.size() && !EndsClean(decoded[last])) {
      ++last;
    }
    if (last == i) {
      joined.push_back(std::move(decoded[i]));
    } else {
      std::shared_ptr<const ChannelCapture> together = JoinedLine(decoded, i, last);
      U64 samples = 0;
      for (std::size_t k = i; k <= last; ++k) {
        samples += decoded[k].samples;
        decoded[k] = DecodedPiece();
      }
      redo_samples += samples;
      joined.push_back(fresh(samples));
      joined.back().line = std::move(together);
    }
    i = last + 1;
  }
  return joined;
}

} // namespace

std::vector<DecodedPiece> DecodePieces(const Plugin& plugin, const AcceptedSettings& settings,
                                       std::shared_ptr<const ChannelCapture> line,
                                       const std::vector<PieceSpan>& spans, U32 sample_rate,
                                       U64 trigger_sample, unsigned threads, HostReports& reports,
                                       const std::function<void(U64 done, U64 total)>& done,
                                       const PieceDecoded& first_pass,
                                       const PieceCounted& first_pass_counted, bool keep_markers) {
  auto fresh = [&](U64 samples) {
    DecodedPiece piece;
    piece.analyzer = plugin.Create();
    LoadSettingsString(*piece.analyzer, settings.settingsString, reports);
    ApplySettings(*piece.analyzer, settings.channel, DecoderRequest{});
    piece.samples = samples;
    return piece;
  };
  std::vector<DecodedPiece> decoded;
  U64 total = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const U64 first = i == 0 ? 0 : spans[i - 1].lastSample + 1;
    const U64 samples = spans[i].lastSample + 1 - first;
    total += samples;
    decoded.push_back(fresh(samples));
  }
  // The pieces share the line's edges: it lives for as long as any of them.
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    decoded[i].line = std::make_shared<const ChannelCapture>(PieceOf(line, spans[i]));
  }
  line.reset();
  DecodeEach(
      decoded, settings, sample_rate, trigger_sample, threads,
      [&](U64 samples) {
        if (done) {
          done(samples, total);
        }
      },
      keep_markers, first_pass, first_pass_counted);

  // Pieces joined by a cut that does not end clean are decoded again as one.
  U64 redo_total = 0;
  std::vector<DecodedPiece> joined = JoinUnclean(decoded, fresh, redo_total);
  if (redo_total > 0) {
    DecodeEach(
        joined, settings, sample_rate, trigger_sample, threads,
        [&](U64 samples) {
          if (done) {
            done(samples, redo_total);
          }
        },
        keep_markers);
  }
  if (done) {
    done(total, total);
  }
  return joined;
}

void ReleasePieces(std::vector<DecodedPiece>& pieces, unsigned threads) {
  WorkerPool(threads).ForEach(pieces.size(), [&](std::size_t i) { pieces[i] = DecodedPiece(); });
  pieces.clear();
}

} // namespace canfdhost
