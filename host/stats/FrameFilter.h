// Which frames the outputs keep: identifiers by value, by range or by value and mask,
// kept (--id) or left out (--not-id), and a window of time (--from, --to).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "AnalyzerTypes.h"
#include "FrameChecker.h"

namespace canfdhost {

// A filter written in a form that cannot be read; the message names the option, the text
// and what is expected.
class FilterError : public std::invalid_argument {
public:
  explicit FilterError(const std::string& message) : std::invalid_argument(message) {}
};

constexpr U32 kMaxIdentifier = 0x1FFFFFFF; // 29 bits

// One identifier term: "0x123" (one value), "0x100-0x1FF" (a range, both ends included)
// or "0x18FF0000/0x1FFF0000" (a value and a mask: the bits set in the mask must equal the
// value's). Numbers are hexadecimal after 0x, otherwise decimal.
struct IdTerm {
  enum class Kind { Value, Range, Mask };
  Kind kind = Kind::Value;
  U32 low = 0;  // the value, or the range's start
  U32 high = 0; // the range's end; the mask of a Mask term
  bool Matches(U32 identifier) const;
};

// Throws FilterError, naming `option` in the message.
IdTerm ParseIdTerm(const std::string& text, const std::string& option = "--id");

// A time in seconds: "1.5", "1.5s", "250ms", "40us" (also "µs"), "100ns". Throws
// FilterError, naming `option`.
double ParseFilterTime(const std::string& text, const std::string& option);

// A duration as ParseFilterTime reads it, greater than zero.
double ParseDuration(const std::string& text, const std::string& option);

class FrameFilter {
public:
  // Each throws FilterError for a form it cannot read.
  void AddId(const std::string& text);
  void AddNotId(const std::string& text);
  void SetFrom(const std::string& text);
  void SetTo(const std::string& text);
  // Throws FilterError when the window is empty (--to before --from).
  void CheckWindow() const;

  // Whether any term or time limit is set; an inactive filter keeps everything.
  bool Active() const { return !ids.empty() || !notIds.empty() || from || to; }
  bool HasIdTerms() const { return !ids.empty() || !notIds.empty(); }
  bool HasWindow() const { return from.has_value() || to.has_value(); }
  std::optional<double> From() const { return from; }
  std::optional<double> To() const { return to; }

  // Kept when it matches an --id term (or no --id is given) and no --not-id term.
  bool KeepsIdentifier(U32 identifier) const;
  // `seconds` on the table's clock (from the trigger), both ends included.
  bool KeepsTime(double seconds) const;
  // A frame whose identifier was read, starting (SOF) at `seconds`.
  bool KeepsFrame(U32 identifier, double seconds) const {
    return KeepsIdentifier(identifier) && KeepsTime(seconds);
  }
  // Records of no identified frame (an error frame cut before any identifier was read):
  // kept when no --id term asks for particular identifiers.
  bool KeepsUnidentified(double seconds) const { return ids.empty() && KeepsTime(seconds); }

private:
  std::vector<IdTerm> ids;
  std::vector<IdTerm> notIds;
  std::optional<double> from;
  std::optional<double> to;
};

// A filter on the clock of one decode: frames by their verdicts (identifier, and the
// time of their identifier record, as the table prints it), other records by their
// start. Times count from the trigger sample.
class FrameSelection {
public:
  FrameSelection(const FrameFilter& frame_filter, U32 sample_rate, U64 trigger_sample)
      : filter(frame_filter), sampleRate(sample_rate), triggerSample(trigger_sample) {}
  bool Keeps(const FrameVerdict& verdict) const {
    return filter.KeepsFrame(verdict.identifier, Seconds(verdict.startSample));
  }
  bool KeepsUnidentified(U64 sample) const { return filter.KeepsUnidentified(Seconds(sample)); }
  double Seconds(U64 sample) const;
  const FrameFilter& Filter() const { return filter; }

private:
  const FrameFilter& filter;
  U32 sampleRate;
  U64 triggerSample;
};

} // namespace canfdhost
