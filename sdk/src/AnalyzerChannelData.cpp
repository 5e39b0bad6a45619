#include "AnalyzerChannelData.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "AnalysisStop.h"

namespace {

bool IsNormalized(const ChannelCapture& capture) {
  const U64* t = capture.Edges();
  const std::size_t count = capture.EdgeCount();
  for (std::size_t i = 0; i < count; ++i) {
    if (t[i] > capture.lastSample || (i > 0 && t[i] <= t[i - 1])) {
      return false;
    }
  }
  return true;
}

// The index of the first edge after `sample`, searching from `low`, all edges before
// which are known to lie at or before it. Galloping makes skipping k edges cost
// O(log k). Kept out of line so the short moves above stay cheap.
__attribute__((noinline)) std::size_t GallopPast(const U64* edges, std::size_t count,
                                                 std::size_t low, U64 sample) {
  std::size_t step = 1;
  while (low + step - 1 < count && edges[low + step - 1] <= sample) {
    low += step;
    step *= 2;
  }
  const std::size_t high = std::min(count, low + step - 1);
  return static_cast<std::size_t>(std::upper_bound(edges + low, edges + high, sample) - edges);
}

[[noreturn]] __attribute__((noinline)) void StopNow() {
  throw AnalysisStop{false};
}

} // namespace

ChannelCapture ChannelCapture::View(std::shared_ptr<const void> owner, const U64* edges,
                                    std::size_t count, BitState initial_state, U64 last_sample) {
  ChannelCapture view;
  view.initialState = initial_state;
  view.lastSample = last_sample;
  view.viewEdges = edges;
  view.viewCount = count;
  // A view needs an owner to be told apart from a capture holding no edges.
  view.viewOwner = owner ? std::move(owner) : std::make_shared<const int>(0);
  return view;
}

BitState ChannelCapture::StateAt(U64 sample) const {
  const U64* edges = Edges();
  const std::size_t crossed =
      static_cast<std::size_t>(std::upper_bound(edges, edges + EdgeCount(), sample) - edges);
  return (crossed % 2 == 0) ? initialState : InvertBitState(initialState);
}

bool ChannelCapture::Normalize() {
  if (viewOwner) {
    transitions.assign(viewEdges, viewEdges + viewCount);
    viewOwner.reset();
    viewEdges = nullptr;
    viewCount = 0;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < transitions.size(); ++i) {
    const U64 t = transitions[i];
    if (t > lastSample || (kept > 0 && t <= transitions[kept - 1])) {
      continue;
    }
    transitions[kept++] = t;
  }
  const bool untouched = kept == transitions.size();
  transitions.resize(kept);
  return untouched;
}

AnalyzerChannelData::AnalyzerChannelData(std::shared_ptr<const ChannelCapture> channel_capture,
                                         const std::atomic<bool>* stop_requested)
    : capture(std::move(channel_capture)), edges(nullptr), edgeCount(0), nextEdge(0),
      currentSample(0), lastSample(0), currentState(LowLevel), stopRequested(stop_requested) {
  if (!capture) {
    capture = std::make_shared<const ChannelCapture>();
  } else if (!IsNormalized(*capture)) {
    // The walk below relies on ascending edges inside the capture; a capture that
    // breaks this is cleaned once here rather than checked on every move.
    auto cleaned = std::make_shared<ChannelCapture>(*capture);
    cleaned->Normalize();
    capture = std::move(cleaned);
  }
  edges = capture->Edges();
  edgeCount = capture->EdgeCount();
  lastSample = capture->lastSample;
  currentState = capture->initialState;
  if (edgeCount > 0 && edges[0] == 0) {
    nextEdge = 1;
    currentState = InvertBitState(currentState);
  }
}

AnalyzerChannelData::~AnalyzerChannelData() = default;

void AnalyzerChannelData::EndOfCapture() {
  throw AnalysisStop{true};
}

U32 AnalyzerChannelData::AdvanceToAbsPositionPast(U64 sample) {
  if (StopPending()) {
    StopNow();
  }
  if (sample < currentSample) {
    return 0;
  }
  if (sample > lastSample) {
    EndOfCapture();
  }
  const std::size_t from = nextEdge;
  if (from >= edgeCount || edges[from] > sample) {
    // The common move, between two sampling points of one bit: no edge crossed.
    currentSample = sample;
    return 0;
  }
  if (from + 1 >= edgeCount || edges[from + 1] > sample) {
    // The next most common: exactly one edge.
    nextEdge = from + 1;
    currentSample = sample;
    currentState = InvertBitState(currentState);
    return 1;
  }
  nextEdge = GallopPast(edges, edgeCount, from + 2, sample);
  currentSample = sample;
  const std::size_t crossed = nextEdge - from;
  if (crossed % 2 != 0) {
    currentState = InvertBitState(currentState);
  }
  return crossed > std::numeric_limits<U32>::max() ? std::numeric_limits<U32>::max()
                                                   : static_cast<U32>(crossed);
}

void AnalyzerChannelData::StopOrEnd() {
  if (StopPending()) {
    StopNow();
  }
  EndOfCapture();
}

U64 AnalyzerChannelData::GetNextEdgeSample() const {
  if (nextEdge < edgeCount) {
    return edges[nextEdge];
  }
  return lastSample == std::numeric_limits<U64>::max() ? lastSample : lastSample + 1;
}
