// The cursor over one recorded digital channel, as the host hands it to an analyzer.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "AnalyzerTypes.h"

// A recorded digital line: its level at sample 0, the sample numbers at which the
// level changes (strictly ascending, each the first sample with the new level), and
// the last sample of the recording.
//
// The edges are either held in `transitions` or, for a view, a stretch of edges held
// elsewhere (another capture's, say) that the view shares instead of copying; a view's
// `transitions` stays empty. Readers go through Edges() and EdgeCount(), which serve
// both.
struct SDK_API ChannelCapture {
  BitState initialState = LowLevel;
  std::vector<U64> transitions;
  U64 lastSample = 0;

  // A capture of the `count` edges at `edges`, which `owner` keeps alive for as long
  // as the view or a copy of it lives.
  static ChannelCapture View(std::shared_ptr<const void> owner, const U64* edges, std::size_t count,
                             BitState initial_state, U64 last_sample);

  const U64* Edges() const { return viewOwner ? viewEdges : transitions.data(); }
  std::size_t EdgeCount() const { return viewOwner ? viewCount : transitions.size(); }
  bool IsView() const { return viewOwner != nullptr; }

  BitState StateAt(U64 sample) const;
  // Removes transitions that are not strictly ascending or lie after lastSample;
  // returns false if anything had to be removed. A view first becomes a copy of its
  // edges.
  bool Normalize();

private:
  std::shared_ptr<const void> viewOwner;
  const U64* viewEdges = nullptr;
  std::size_t viewCount = 0;
};

// Moves forward only. A move beyond the last sample, or a search for an edge when
// none is left, ends the analysis: the host unwinds the worker thread from here.
class SDK_API AnalyzerChannelData {
public:
  // stop_requested (may be null) is polled on edge moves, so that a host that
  // stops the analysis is obeyed even inside a long walk over edges.
  AnalyzerChannelData(std::shared_ptr<const ChannelCapture> capture,
                      const std::atomic<bool>* stop_requested);
  ~AnalyzerChannelData();
  AnalyzerChannelData(const AnalyzerChannelData&) = delete;
  AnalyzerChannelData& operator=(const AnalyzerChannelData&) = delete;

  U64 GetSampleNumber() const { return currentSample; }
  BitState GetBitState() const { return currentState; }

  // Moves to the given sample; returns the number of edges crossed. A target
  // before the current sample leaves the cursor where it is. The move that crosses
  // no edge, the most common one, is inline; the rest is in the library.
  U32 AdvanceToAbsPosition(U64 sample) {
    if (!StopPending() && sample >= currentSample && sample <= lastSample &&
        (nextEdge >= edgeCount || edges[nextEdge] > sample)) {
      currentSample = sample;
      return 0;
    }
    return AdvanceToAbsPositionPast(sample);
  }
  // Moves onto the first sample of the next level.
  void AdvanceToNextEdge() {
    if (!StopPending() && nextEdge < edgeCount) {
      currentSample = edges[nextEdge++];
      currentState = InvertBitState(currentState);
      return;
    }
    StopOrEnd();
  }
  // Whether an edge lies within the next num_samples samples (after the current one,
  // up to and including current + num_samples). Only edges inside the capture count.
  bool WouldAdvancingCauseTransition(U32 num_samples) const {
    // Edges still ahead lie after currentSample, so the difference cannot wrap.
    return nextEdge < edgeCount && edges[nextEdge] - currentSample <= num_samples;
  }

  // Host side: the sample number of the next edge, or the last sample + 1 when none.
  U64 GetNextEdgeSample() const;
  U64 GetLastSample() const { return lastSample; }

private:
  bool StopPending() const {
    return stopRequested != nullptr && stopRequested->load(std::memory_order_relaxed);
  }
  // The moves that cross edges, end the capture or obey a stop.
  U32 AdvanceToAbsPositionPast(U64 sample);
  [[noreturn]] void StopOrEnd();
  [[noreturn]] void EndOfCapture();

  std::shared_ptr<const ChannelCapture> capture;
  const U64* edges;
  std::size_t edgeCount;
  std::size_t nextEdge;
  U64 currentSample;
  U64 lastSample;
  BitState currentState;
  const std::atomic<bool>* stopRequested;
};
