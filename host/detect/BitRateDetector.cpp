#include "BitRateDetector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "Capture.h"
#include "LoopTeam.h"

namespace canfdhost {

namespace {

constexpr std::array<U32, 12> kNominalRates = {10000,  20000,  33333,  50000,  62500,  83333,
                                               100000, 125000, 250000, 500000, 800000, 1000000};
constexpr std::array<U32, 7> kDataRates = {1000000, 2000000,  4000000, 5000000,
                                           8000000, 10000000, 12000000};

// A recessive run this many nominal bits long lies between frames: inside a frame
// stuffing allows five equal bits, seven where a missing ACK leaves CRC delimiter, ACK
// slot and ACK delimiter recessive; between frames there are at least ten (EOF and
// intermission).
constexpr double kGapBits = 8.5;
constexpr int kStuffRun = 5;
constexpr U32 kMaxFrameBits = 1200; // a 64-byte FD frame has fewer than 700
// Two samples a bit, less a senders' clock a little faster than the sampling.
constexpr double kMinSamplesPerBit = 1.95;
constexpr std::size_t kMaxRunLength = std::size_t{1} << 20;
// Trials of candidate bit times run over this many level changes from the start.
constexpr std::size_t kTrialEdges = 40000;
constexpr std::size_t kRefineEdges = 400000;
constexpr std::size_t kTrialSwitchedFrames = 200;
constexpr std::size_t kRefineSwitchedFrames = 1000;
// Frames read in the final pass, spread over the whole line; the frame starts of the
// rest are counted. The rates rest on thousands of frames, and the confirming decode
// reads every frame anyway.
constexpr U64 kReadFrames = 4096;

template <std::size_t N> U32 Nearest(const std::array<U32, N>& rates, double bps) {
  U32 best = rates[0];
  double bestDistance = 1e300;
  for (U32 rate : rates) {
    const double distance = std::fabs(std::log(bps / rate));
    if (distance < bestDistance) {
      bestDistance = distance;
      best = rate;
    }
  }
  return best;
}

// The destuffed layout of one frame, fed one bit time after another (stuff bits
// included), as far as it decides where the fields lie: identifier format, FDF, BRS,
// DLC, data length, and the CRC field up to its delimiter.
class FrameLayout {
public:
  enum class Step : U8 { More, SwitchToData, End, Invalid };

  Step Push(bool recessive) {
    ++rawBits;
    if (phase == Phase::FixedStuffed) {
      return PushFixed(recessive);
    }
    if (run == kStuffRun) {
      // A stuff bit: the complement of the five before it.
      if (recessive == runLevel) {
        return Step::Invalid;
      }
      runLevel = recessive;
      run = 1;
      previous = recessive;
      return Step::More;
    }
    if (phase == Phase::Delimiter) {
      return recessive ? Step::End : Step::Invalid;
    }
    if (run > 0 && recessive == runLevel) {
      ++run;
    } else {
      runLevel = recessive;
      run = 1;
    }
    previous = recessive;
    return Field(recessive);
  }

  bool Fd() const { return fd; }
  bool Esi() const { return esi; }
  U32 RawBits() const { return rawBits; }

private:
  enum class Phase : U8 { Stuffed, FixedStuffed, Delimiter };

  Step Field(bool recessive) {
    const U32 d = destuffed++;
    if (d < quietUntil) {
      return Step::More; // an identifier, data or CRC bit: nothing to decide
    }
    if (d == 0) {
      quietUntil = 12;
      return recessive ? Step::Invalid : Step::More; // SOF
    }
    if (d == 13) {
      // IDE: FDF (r0 of classic base frames) follows at once, or after the 18
      // identifier bits and RTR/RRS of the extended format.
      fdfAt = recessive ? 33 : 14;
      extended = recessive;
      quietUntil = recessive ? 32 : 14;
      return Step::More;
    }
    if (d == 12 || (extended && d == 32)) {
      rtr = recessive;
      return Step::More;
    }
    if (d < 14 || d < fdfAt) {
      return Step::More;
    }
    if (d == fdfAt) {
      fd = recessive;
      // FD: res, BRS, ESI. Classic: r0 in the extended format.
      dlcAt = fd ? d + 4 : (extended ? d + 2 : d + 1);
      quietUntil = fd ? d + 2 : dlcAt;
      return Step::More;
    }
    if (fd && d == fdfAt + 2) {
      return recessive ? Step::SwitchToData : Step::More; // BRS
    }
    if (fd && d == fdfAt + 3) {
      esi = recessive;
      return Step::More;
    }
    if (d < dlcAt) {
      return Step::More;
    }
    if (d < dlcAt + 4) {
      DlcBit(d, recessive);
      return Step::More;
    }
    if (d < dataEnd) {
      if (d + 1 == dataEnd) {
        quietUntil = crcEnd - 1;
        EndOfData();
      }
      return Step::More;
    }
    if (d + 1 == crcEnd) {
      phase = Phase::Delimiter; // classic: a stuff bit may still come first
    }
    return Step::More;
  }

  // A DLC bit; after the last, where the data and the CRC end.
  void DlcBit(U32 d, bool recessive) {
    dlc = (dlc << 1) | (recessive ? 1u : 0u);
    if (d == dlcAt + 3) {
      dataBytes = DataLength();
      dataEnd = dlcAt + 4 + 8 * dataBytes;
      crcEnd = dataEnd + 15; // classic
      quietUntil = dataBytes == 0 ? crcEnd - 1 : dataEnd - 1;
      if (dataBytes == 0) {
        EndOfData();
      }
    }
  }

  U32 DataLength() const {
    static constexpr std::array<U32, 16> kFdLengths = {0, 1,  2,  3,  4,  5,  6,  7,
                                                       8, 12, 16, 20, 24, 32, 48, 64};
    if (fd) {
      return kFdLengths[dlc & 0x0F];
    }
    return rtr ? 0 : std::min(dlc, 8u);
  }

  void EndOfData() {
    if (!fd) {
      return;
    }
    // FD: dynamic stuffing ends with the data field; a fixed stuff bit, the complement
    // of the bit before it, leads the stuff count and every fourth bit after it.
    phase = Phase::FixedStuffed;
    run = 0;
    fixedTotal = 4 + (dataBytes <= 16 ? 17 : 21);
    expectFixedStuff = true;
  }

  Step PushFixed(bool recessive) {
    if (expectFixedStuff) {
      if (recessive == previous) {
        return Step::Invalid;
      }
      expectFixedStuff = false;
      previous = recessive;
      return Step::More;
    }
    previous = recessive;
    ++fixedRead;
    if (fixedRead == fixedTotal) {
      phase = Phase::Delimiter;
    } else if (fixedRead % 4 == 0) {
      expectFixedStuff = true;
    }
    return Step::More;
  }

  Phase phase = Phase::Stuffed;
  U32 rawBits = 0;
  U32 destuffed = 0;
  U32 quietUntil = 0; // the bits before it decide nothing
  int run = 0;
  bool runLevel = false;
  bool previous = false;
  bool extended = false;
  bool rtr = false;
  bool fd = false;
  bool esi = false;
  U32 fdfAt = 14;
  U32 dlcAt = 0xFFFFFFFF;
  U32 dlc = 0;
  U32 dataBytes = 0;
  U32 dataEnd = 0xFFFFFFFF;
  U32 crcEnd = 0xFFFFFFFF;
  U32 fixedTotal = 0;
  U32 fixedRead = 0;
  bool expectFixedStuff = false;
};

using Step = FrameLayout::Step;

// The bit time, and how much later than the edges into dominant the line shows the
// edges into recessive (a transceiver's receive path is seldom symmetric: at a few
// samples a bit, its dominant runs are often a sample longer than they should be).
struct Grid {
  double bit = 1;
  double recessiveDelay = 0;
};

// 1 / n for the edge counts of a frame's phase, so that adding an edge to a fit takes no
// division for its count.
constexpr std::array<double, 2048> kReciprocals = [] {
  std::array<double, 2048> table{};
  for (std::size_t n = 1; n < table.size(); ++n) {
    table[n] = 1.0 / static_cast<double>(n);
  }
  return table;
}();

// Edge samples against bit numbers within one phase of one frame, fitted by least
// squares. The slope leans on the common bit time until the frame's own edges span
// enough bits to say better: each sender keeps its own clock.
struct GridFit {
  double origin = 0;
  double prior = 1;
  double delay = 0;
  double lambda = 0;
  double count = 0, sn = 0, se = 0, snn = 0, sne = 0;
  std::size_t edges = 0; // count, as a whole number
  // The same sums apart for the edges into recessive and into dominant.
  double recessiveCount = 0, recessiveN = 0, recessiveX = 0;
  double slope = 1;
  double inverseSlope = 1;
  double offset = 0;

  // Places `firstEdge`, an edge into dominant, at bit `firstBit` (it is added when read).
  void Start(const Grid& grid, double firstBit, U64 firstEdge) {
    prior = grid.bit;
    delay = grid.recessiveDelay;
    // Edge jitter of about a sample against senders' clocks within two percent.
    lambda = 1.0 / ((0.02 * prior) * (0.02 * prior));
    origin = static_cast<double>(firstEdge) - firstBit * prior;
    slope = prior;
    inverseSlope = 1.0 / prior;
  }
  double X(U64 edge, bool intoRecessive) const {
    return static_cast<double>(edge) - origin - (intoRecessive ? delay : 0.0);
  }
  // Adds an edge at bit n, `x` its X().
  void Add(double n, double x, bool intoRecessive) {
    count += 1;
    ++edges;
    sn += n;
    se += x;
    snn += n * n;
    sne += n * x;
    if (intoRecessive) {
      recessiveCount += 1;
      recessiveN += n;
      recessiveX += x;
    }
    const double inverseCount = edges < kReciprocals.size() ? kReciprocals[edges] : 1.0 / count;
    // The slope moves little from edge to edge once a frame has a few: it is worked out
    // again at every fourth then, which spares most of the divisions of a long frame.
    if (edges < 8 || edges % 4 == 0) {
      slope =
          (sne - sn * se * inverseCount + lambda * prior) / (snn - sn * sn * inverseCount + lambda);
      inverseSlope = 1.0 / slope;
    }
    offset = (se - slope * sn) * inverseCount;
  }
  double Sxx() const { return snn - sn * sn / count; }
  double Sxy() const { return sne - sn * se / count; }
  double BitOf(double x) const { return (x - offset) * inverseSlope; }
  // Where an edge into dominant at bit n lies.
  double At(double n) const { return origin + offset + slope * n; }
  // The mean residual of the edges into recessive less that of the others, and the
  // weight of that difference.
  std::pair<double, double> DelayResidual() const {
    const double dominantCount = count - recessiveCount;
    if (recessiveCount == 0 || dominantCount == 0) {
      return {0.0, 0.0};
    }
    const double recessiveMean =
        (recessiveX - offset * recessiveCount - slope * recessiveN) / recessiveCount;
    const double dominantMean =
        (se - recessiveX - offset * dominantCount - slope * (sn - recessiveN)) / dominantCount;
    return {recessiveMean - dominantMean, std::min(recessiveCount, dominantCount)};
  }
};

// The grid pooled over frames: each frame's slope weighted by its spread, each frame's
// recessive-edge delay by its edges.
struct Pool {
  double sxx = 0, sxy = 0;
  double delaySum = 0, delayWeight = 0;
  U64 edges = 0;
  void Add(const GridFit& fit) {
    sxx += fit.Sxx();
    sxy += fit.Sxy();
    const auto [residual, weight] = fit.DelayResidual();
    delaySum += (fit.delay + residual) * weight;
    delayWeight += weight;
    edges += static_cast<U64>(fit.count);
  }
  bool Valid() const { return sxx > 0; }
  Grid Refined(const Grid& before) const {
    Grid grid = before;
    if (sxx > 0) {
      grid.bit = sxy / sxx;
    }
    if (delayWeight > 0) {
      grid.recessiveDelay = delaySum / delayWeight;
    }
    return grid;
  }
};

struct Line {
  const U64* t = nullptr;
  std::size_t n = 0;
  bool initialRecessive = true;
  // The level from edge i on.
  bool RecessiveAfter(std::size_t i) const { return initialRecessive != ((i & 1) == 0); }
};

struct Walker {
  const Line* line;
  std::size_t edge;    // the next edge to place
  bool recessive;      // the level before it
  U32 bit = 0;         // the bit being read, from the phase's first
  double lastBit = -1; // the bit of the last edge placed
  U64 glitches = 0;

  // Reads bit after bit on the fit's grid into the layout until it answers.
  Step Run(GridFit& fit, FrameLayout& layout) {
    const double tolerance = std::max(0.3 * fit.prior, 1.0);
    const double glitch = 0.25 * fit.prior;
    // The next edge's bit position, worked out again only once that edge or the fit
    // changes: most bits hold no edge.
    double position = 0;
    double x = 0;
    bool placed = false;
    for (;; ++bit) {
      if (bit > kMaxFrameBits) {
        return Step::Invalid;
      }
      const double b = static_cast<double>(bit);
      while (edge < line->n) {
        if (!placed) {
          x = fit.X(line->t[edge], !recessive);
          position = fit.BitOf(x);
          placed = true;
        }
        if (position >= b + 0.5 || (b == lastBit && position > b)) {
          // An edge of a later bit, or of the next phase. At two samples a bit a run of
          // one bit may show as one sample: the second edge of a bit goes to the next.
          break;
        }
        if (edge + 1 < line->n && static_cast<double>(line->t[edge + 1] - line->t[edge]) < glitch) {
          edge += 2; // a pulse too short to be a bit leaves the level as it was
          ++glitches;
          placed = false;
          continue;
        }
        if (position < b - 0.5 || std::fabs(position - b) * fit.slope > tolerance || b == lastBit) {
          return Step::Invalid;
        }
        fit.Add(b, x, !recessive);
        lastBit = b;
        recessive = !recessive;
        ++edge;
        placed = false;
      }
      Step step = layout.Push(recessive);
      // The bits before the next edge's hold no edge: only the layout takes them.
      while (step == Step::More && bit < kMaxFrameBits &&
             (edge >= line->n || position >= static_cast<double>(bit + 1) + 0.5)) {
        ++bit;
        step = layout.Push(recessive);
      }
      if (step != Step::More) {
        return step;
      }
    }
  }
};

// A frame read up to its recessive BRS: what its data phase needs.
struct SwitchedStart {
  FrameLayout layout;
  std::size_t firstDataEdge; // the first edge after BRS began
  double brsStart;           // the fitted sample where BRS began
  double nominalBit;         // the frame's own nominal bit time
};

struct NominalPass {
  U64 starts = 0;
  U64 examined = 0; // starts whose frames were read (the others only counted)
  U64 frames = 0;   // complete frames plus frames read up to a recessive BRS
  U64 classic = 0;
  U64 fdUnswitched = 0;
  U64 glitches = 0;
  Pool pool;
  std::vector<SwitchedStart> switched;
};

// The recessive-edge delays a frame is read with: the common one, and at a few samples
// a bit one sample more or less, for a sender whose dominant bits the line shows a
// sample longer or shorter than the others'.
std::vector<double> Delays(const Grid& grid) {
  if (grid.bit >= 8) {
    return {grid.recessiveDelay};
  }
  return {grid.recessiveDelay, grid.recessiveDelay + 1, grid.recessiveDelay - 1};
}

// Whether edge i begins a dominant bit after an idle stretch of at least 8.5 bits. A
// pulse shorter than a quarter bit neither starts a frame nor breaks the stretch before
// one, when recessive runs of two bits or more lie on both sides of it: a data phase's
// short bits, between shorter runs, do not join up into a stretch.
bool IsStart(const Line& line, std::size_t i, double bitTime) {
  if (line.RecessiveAfter(i)) {
    return false;
  }
  const double glitch = 0.25 * bitTime;
  const U64* t = line.t;
  if (i + 1 < line.n && static_cast<double>(t[i + 1] - t[i]) < glitch) {
    return false;
  }
  // Edge j - 1 began the recessive stretch.
  std::size_t j = i;
  for (int pulses = 0; j >= 2 && pulses < 8; ++pulses) {
    const double pulse = static_cast<double>(t[j - 1] - t[j - 2]);
    const double after = static_cast<double>(t[j] - t[j - 1]);
    const double before = j >= 3 ? static_cast<double>(t[j - 2] - t[j - 3])
                                 : (line.initialRecessive ? static_cast<double>(t[0]) : 0.0);
    if (pulse >= glitch || after < 2 * bitTime || before < 2 * bitTime) {
      break;
    }
    j -= 2;
  }
  if (j == 0) {
    return line.initialRecessive;
  }
  return static_cast<double>(t[i] - t[j - 1]) >= kGapBits * bitTime;
}

// Passes over the edges that cannot begin a frame. An edge into dominant past the second
// begins one only after a recessive run of the gap, or after a pulse shorter than a
// glitch that follows a recessive run of two bits; IsStart() decides on the others.
struct StartFilter {
  explicit StartFilter(double bitTime)
      : gap(static_cast<U64>(kGapBits * bitTime)), twoBits(static_cast<U64>(2 * bitTime)),
        glitch(static_cast<U64>(std::ceil(0.25 * bitTime))) {}

  // The first edge from i on, or `to`, that IsStart() may take.
  std::size_t Next(const Line& line, std::size_t i, std::size_t to) const {
    if (i < 2) {
      return std::min(i, to);
    }
    if (i < to && line.RecessiveAfter(i)) {
      ++i;
    }
    const U64* t = line.t;
    for (; i < to; i += 2) {
      // Both tests taken without a branch between them: runs of two bits and more are
      // common inside frames, and which of them follow a glitch is not to be guessed.
      const U64 idle = t[i] - t[i - 1];
      const bool afterGlitch = (idle >= twoBits) & (t[i - 1] - t[i - 2] < glitch);
      if ((idle >= gap) | afterGlitch) {
        return i;
      }
    }
    return to;
  }

  // Run lengths are whole samples: one at least the gap is at least its whole part, one
  // shorter than a glitch is shorter than the glitch rounded up.
  U64 gap, twoBits, glitch;
};

// The edges from `from` to `to` that begin a frame.
U64 CountStarts(const Line& line, std::size_t from, std::size_t to, double bitTime) {
  const StartFilter filter(bitTime);
  U64 starts = 0;
  for (std::size_t i = filter.Next(line, from, to); i < to; i = filter.Next(line, i + 1, to)) {
    starts += IsStart(line, i, bitTime) ? 1u : 0u;
  }
  return starts;
}

// Reads every frame that starts among the first `edgeLimit` edges on a nominal grid.
NominalPass RunNominal(const Line& line, const Grid& grid, std::size_t edgeLimit, bool keep,
                       std::size_t firstEdge = 0, U64 budget = ~U64{0}) {
  NominalPass pass;
  const double bitTime = grid.bit;
  const std::vector<double> delays = Delays(grid);
  const std::size_t limit = std::min(edgeLimit, line.n);
  const StartFilter filter(bitTime);
  std::size_t i = firstEdge;
  while (i < limit) {
    if (pass.examined == budget) {
      pass.starts += CountStarts(line, i, limit, bitTime); // counted, not read
      break;
    }
    i = filter.Next(line, i, limit);
    if (i == limit) {
      break;
    }
    if (!IsStart(line, i, bitTime)) {
      ++i;
      continue;
    }
    ++pass.starts;
    ++pass.examined;
    GridFit fit;
    FrameLayout layout;
    Walker walker{&line, i, true};
    Step step = Step::Invalid;
    for (const double delay : delays) {
      fit = GridFit{};
      fit.Start({grid.bit, delay}, 0, line.t[i]);
      layout = FrameLayout{};
      walker = Walker{&line, i, true}; // edge i begins SOF, bit 0
      step = walker.Run(fit, layout);
      if (step != Step::Invalid) {
        break;
      }
    }
    pass.glitches += walker.glitches;
    if (step == Step::End || step == Step::SwitchToData) {
      ++pass.frames;
      pass.pool.Add(fit);
      if (step == Step::End) {
        ++(layout.Fd() ? pass.fdUnswitched : pass.classic);
      } else if (keep && walker.edge < line.n) {
        pass.switched.push_back(
            {layout, walker.edge, fit.At(static_cast<double>(walker.bit)), fit.slope});
      }
    }
    i = std::max(walker.edge, i + 1);
  }
  return pass;
}

struct DataPass {
  U64 frames = 0;
  U64 glitches = 0;
  Pool pool;
  SeenRange brsSwitch; // in nominal bits
};

// Reads the data phases of switched frames on a data grid. With a dominant ESI the
// first edge after BRS begins ESI; with a recessive one it comes one to four bits later
// (a dominant DLC bit or stuff bit).
struct DataPhase {
  bool read = false;
  bool dominantEsi = false;
  U64 glitches = 0;
  double switchBits = 0; // where the sender switched, in nominal bits after BRS began
  GridFit fit;
};

DataPhase ReadDataPhase(const Line& line, const SwitchedStart& start, const Grid& grid,
                        const std::vector<double>& delays) {
  DataPhase phase;
  for (std::size_t tries = 0; tries < 5 * delays.size(); ++tries) {
    const U32 first = static_cast<U32>(tries % 5);
    GridFit fit;
    fit.Start({grid.bit, delays[tries / 5]}, first, line.t[start.firstDataEdge]);
    FrameLayout layout = start.layout;
    Walker walker{&line, start.firstDataEdge, true};
    const Step step = walker.Run(fit, layout);
    if (step != Step::End) {
      continue;
    }
    const double switchBits = (fit.At(0) - start.brsStart) / start.nominalBit;
    if (layout.Esi() != (first > 0) || switchBits < 0.25 ||
        switchBits > 1.0 + 0.5 * grid.bit / start.nominalBit) {
      continue;
    }
    phase.read = true;
    phase.dominantEsi = first == 0;
    phase.glitches = walker.glitches;
    phase.switchBits = switchBits;
    phase.fit = fit;
    break;
  }
  return phase;
}

DataPass EmptyDataPass() {
  DataPass pass;
  pass.brsSwitch.min = 1e300;
  pass.brsSwitch.max = -1e300;
  return pass;
}

void AddDataPhase(DataPass& pass, const DataPhase& phase) {
  if (!phase.read) {
    return;
  }
  ++pass.frames;
  pass.glitches += phase.glitches;
  pass.pool.Add(phase.fit);
  if (phase.dominantEsi) {
    pass.brsSwitch.min = std::min(pass.brsSwitch.min, phase.switchBits);
    pass.brsSwitch.max = std::max(pass.brsSwitch.max, phase.switchBits);
    ++pass.brsSwitch.count;
  }
}

void Merge(Pool& into, const Pool& from) {
  into.sxx += from.sxx;
  into.sxy += from.sxy;
  into.delaySum += from.delaySum;
  into.delayWeight += from.delayWeight;
  into.edges += from.edges;
}

// A long line is read in stretches on several threads: a stretch takes the frames that
// start in it (the edges inside a frame are never taken for a start, so a stretch that
// begins in one leaves it to the stretch before).
constexpr std::size_t kEdgesPerStretch = 1 << 16;

NominalPass RunNominalAll(const Line& line, const Grid& grid, LoopTeam& team, std::size_t edgeLimit,
                          bool keep, U64 frameBudget = ~U64{0}) {
  const std::size_t edges = std::min(edgeLimit, line.n);
  const std::size_t stretches = std::max<std::size_t>(1, edges / kEdgesPerStretch);
  // The frames read are spread over the stretches, the first ones of each.
  const U64 budget =
      frameBudget == ~U64{0} ? frameBudget : (frameBudget + stretches - 1) / stretches;
  std::vector<NominalPass> parts(stretches);
  team.ForEach(stretches, [&](std::size_t k) {
    parts[k] =
        RunNominal(line, grid, edges * (k + 1) / stretches, keep, edges * k / stretches, budget);
  });
  NominalPass pass;
  for (NominalPass& part : parts) {
    pass.starts += part.starts;
    pass.examined += part.examined;
    pass.frames += part.frames;
    pass.classic += part.classic;
    pass.fdUnswitched += part.fdUnswitched;
    pass.glitches += part.glitches;
    Merge(pass.pool, part.pool);
    pass.switched.insert(pass.switched.end(), part.switched.begin(), part.switched.end());
  }
  return pass;
}

// The frames are read on all threads in small blocks, and summed in stretches of 256 in
// their order, so that the sums do not hang on the number of threads.
DataPass RunDataAll(const Line& line, const std::vector<SwitchedStart>& frames, const Grid& grid,
                    LoopTeam& team, std::size_t frameLimit) {
  constexpr std::size_t kFramesPerStretch = 256;
  constexpr std::size_t kFramesPerBlock = 16;
  const std::size_t count = std::min(frameLimit, frames.size());
  const std::vector<double> delays = Delays(grid);
  std::vector<DataPhase> phases(count);
  team.ForEach((count + kFramesPerBlock - 1) / kFramesPerBlock, [&](std::size_t b) {
    for (std::size_t f = b * kFramesPerBlock; f < std::min(count, (b + 1) * kFramesPerBlock); ++f) {
      phases[f] = ReadDataPhase(line, frames[f], grid, delays);
    }
  });
  const std::size_t stretches = std::max<std::size_t>(1, count / kFramesPerStretch);
  DataPass pass = EmptyDataPass();
  for (std::size_t k = 0; k < stretches; ++k) {
    DataPass part = EmptyDataPass();
    for (std::size_t f = count * k / stretches; f < count * (k + 1) / stretches; ++f) {
      AddDataPhase(part, phases[f]);
    }
    pass.frames += part.frames;
    pass.glitches += part.glitches;
    Merge(pass.pool, part.pool);
    pass.brsSwitch.min = std::min(pass.brsSwitch.min, part.brsSwitch.min);
    pass.brsSwitch.max = std::max(pass.brsSwitch.max, part.brsSwitch.max);
    pass.brsSwitch.count += part.brsSwitch.count;
  }
  return pass;
}

struct Histogram {
  std::vector<U32> counts; // counts[L]: runs of L samples
  U64 runs = 0;
};

struct Peak {
  double center;
  bool coarse; // a few samples long: the bit time may lie a sample either side
};

// The histogram's peaks, shortest first: windows of 3 % of the length, each peak the
// first populated length of its plateau, its center the windowed mean (for runs shorter
// than 16 samples, the length itself).
std::vector<Peak> Peaks(const Histogram& h, double below, std::size_t maxPeaks) {
  const std::size_t size = h.counts.size();
  std::vector<U64> prefix(size + 1, 0);
  for (std::size_t l = 0; l < size; ++l) {
    prefix[l + 1] = prefix[l] + h.counts[l];
  }
  auto halfWidth = [](std::size_t l) {
    return static_cast<std::size_t>(0.03 * static_cast<double>(l));
  };
  auto windowed = [&](std::size_t l) {
    const std::size_t w = halfWidth(l);
    const std::size_t lo = l > w ? l - w : 0;
    const std::size_t hi = std::min(size - 1, l + w);
    return prefix[hi + 1] - prefix[lo];
  };
  const U64 minCount = std::max<U64>(2, h.runs / 500);
  std::vector<Peak> out;
  for (std::size_t l = 1; l < size && out.size() < maxPeaks && static_cast<double>(l) < below;
       ++l) {
    if (h.counts[l] == 0) {
      continue;
    }
    const U64 here = windowed(l);
    if (here < minCount) {
      continue;
    }
    const std::size_t reach = std::max<std::size_t>(1, 2 * halfWidth(l));
    bool peak = true;
    for (std::size_t m = l > reach ? l - reach : 1; m <= std::min(size - 1, l + reach); ++m) {
      if (h.counts[m] == 0) {
        continue;
      }
      // Of a plateau, its first populated length.
      const U64 there = windowed(m);
      if ((m < l && there >= here) || (m > l && there > here)) {
        peak = false;
        break;
      }
    }
    if (!peak) {
      continue;
    }
    if (l < 16) {
      out.push_back({static_cast<double>(l), true});
    } else {
      const std::size_t w = std::max<std::size_t>(1, halfWidth(l));
      double sum = 0, weight = 0;
      for (std::size_t m = l - w; m <= std::min(size - 1, l + w); ++m) {
        sum += static_cast<double>(m) * h.counts[m];
        weight += h.counts[m];
      }
      out.push_back({sum / weight, false});
    }
  }
  return out;
}

// The grids tried for a peak: a coarse one on a grid of a twentieth of a sample a sample
// either side, since a bit of 2.4 samples shows as runs of 2 and 3, the peak at either.
void AddCandidates(std::vector<Grid>& out, const Peak& peak, double delay) {
  if (!peak.coarse) {
    out.push_back({peak.center, delay});
    return;
  }
  for (int step = -20; step <= 20; ++step) {
    const double candidate = peak.center + 0.05 * step;
    if (candidate >= 1.0) {
      out.push_back({candidate, delay});
    }
  }
}

std::vector<Grid> Candidates(const Histogram& h, double below, std::size_t maxPeaks, double delay) {
  std::vector<Grid> out;
  for (const Peak& peak : Peaks(h, below, maxPeaks)) {
    AddCandidates(out, peak, delay);
  }
  return out;
}

struct Trial {
  U64 frames = 0;
  Grid grid;
};

// Reads frames with a candidate grid, then with the grid those frames give, while that
// reads more: a candidate a little off still reads the short frames.
template <typename Read> Trial TryGrid(Grid grid, Read read) {
  Trial trial;
  for (int round = 0; round < 3; ++round) {
    const auto [frames, pool] = read(grid);
    if (round > 0 && frames <= trial.frames) {
      break;
    }
    trial.frames = frames;
    trial.grid = grid;
    if (!pool.Valid()) {
      break;
    }
    grid = pool.Refined(grid);
  }
  return trial;
}

MeasuredRate Measure(double samplesPerBit, U32 sampleRate, U64 edges, bool dataPhase) {
  MeasuredRate rate;
  rate.samplesPerBit = samplesPerBit;
  rate.bitsPerSecond = sampleRate / samplesPerBit;
  rate.standard = dataPhase ? NearestStandardDataRate(rate.bitsPerSecond)
                            : NearestStandardNominalRate(rate.bitsPerSecond);
  rate.deviationPercent = (rate.bitsPerSecond / rate.standard - 1.0) * 100.0;
  rate.edges = edges;
  return rate;
}

std::string Format(const char* format, double a, double b = 0) {
  char text[160];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

std::string RateText(double bps) {
  if (bps >= 1e6) {
    return Format("%.4g Mbit/s", bps / 1e6);
  }
  return Format("%.4g kbit/s", bps / 1e3);
}

} // namespace

const char* OutcomeName(DetectOutcome outcome) {
  switch (outcome) {
  case DetectOutcome::Detected:
    return "detected";
  case DetectOutcome::NoEdges:
    return "no-edges";
  case DetectOutcome::TooFewFrames:
    return "too-few-frames";
  case DetectOutcome::TooFewSamplesPerBit:
    return "too-few-samples-per-bit";
  case DetectOutcome::NoRateFits:
    return "no-rate-fits";
  }
  return "?";
}

U32 NearestStandardNominalRate(double bitsPerSecond) {
  return Nearest(kNominalRates, bitsPerSecond);
}

U32 NearestStandardDataRate(double bitsPerSecond) {
  return Nearest(kDataRates, bitsPerSecond);
}

bool BitRateDetection::DataRateIsWholeMultiple() const {
  if (!nominal) {
    return false;
  }
  if (!data) {
    return true;
  }
  return data->standard % nominal->standard == 0;
}

namespace {

// The runs between level changes counted by their length in samples: all of them, and
// apart those that begin at an even and at an odd edge (one of these holds the dominant
// runs, the other the recessive ones). Runs longer than kMaxRunLength are left out.
struct RunCounts {
  Histogram all;
  Histogram evenEdges; // runs from edge 0, 2, 4, ...
  Histogram oddEdges;
  BitState longestLevel = HighLevel; // the level of the longest run, the idle one
};

// The runs of one stretch of the line, counted on one thread.
struct RunStretch {
  std::array<std::vector<U32>, 2> counts; // [1]: runs from even edges, [0]: from odd ones
  std::array<U64, 2> runs = {0, 0};
  U64 longest = 0; // the longest run, and the first edge that ends one that long
  std::size_t longestEnd = 0;
};

constexpr std::size_t kEdgesPerRunStretch = std::size_t{1} << 18;

// Counts runs of one parity into an array that grows with the longest; the common case,
// a run shorter than the array, is one comparison and one increment.
class RunTally {
public:
  explicit RunTally(std::vector<U32>& array) : counts(array) {
    counts.assign(1024, 0);
    data = counts.data();
    size = counts.size();
  }
  void Add(U64 run) {
    if (run < size) {
      ++data[run];
    } else {
      AddLong(run);
    }
  }
  U64 Runs(std::size_t added) const { return added - tooLong; }

private:
  void AddLong(U64 run) {
    if (run > kMaxRunLength) {
      ++tooLong;
      return;
    }
    counts.resize(std::min(std::max<std::size_t>(run + 1, 2 * size), kMaxRunLength + 1), 0);
    data = counts.data();
    size = counts.size();
    ++data[run];
  }

  std::vector<U32>& counts;
  U32* data;
  std::size_t size;
  U64 tooLong = 0; // runs left out
};

// The runs ending at edges `from` to `to`, the run after an even edge (ending at an odd
// one) in counts[1].
void CountStretch(const EdgeSpan& t, std::size_t from, std::size_t to, RunStretch& s) {
  RunTally afterOdd(s.counts[0]);
  RunTally afterEven(s.counts[1]);
  RunTally* tally[2] = {&afterOdd, &afterEven};
  U64 longest = 0;
  std::size_t longestEnd = 0;
  auto count = [&](std::size_t i, RunTally& into) {
    const U64 run = t[i] - t[i - 1];
    if (run > longest) {
      longest = run;
      longestEnd = i;
    }
    into.Add(run);
  };
  std::size_t i = from;
  if (i < to && (i & 1) == 0) {
    count(i++, afterOdd);
  }
  for (; i + 1 < to; i += 2) {
    count(i, afterEven);
    count(i + 1, afterOdd);
  }
  if (i < to) {
    count(i, *tally[i & 1]);
  }
  // Edges from..to - 1 end runs; those ending at odd edges began at even ones.
  const std::size_t odd = (to / 2) - (from / 2);
  s.runs[1] = afterEven.Runs(odd);
  s.runs[0] = afterOdd.Runs(to - from - odd);
  s.longest = longest;
  s.longestEnd = longestEnd;
}

RunCounts CountRuns(const ChannelCapture& capture, LoopTeam& team) {
  const EdgeSpan t(capture);
  const std::size_t pieces =
      std::min<std::size_t>(team.Threads(), t.size() / kEdgesPerRunStretch + 1);
  std::vector<RunStretch> stretches(pieces);
  team.ForEach(pieces, [&](std::size_t k) {
    CountStretch(t, 1 + (t.size() - 1) * k / pieces, 1 + (t.size() - 1) * (k + 1) / pieces,
                 stretches[k]);
  });
  // The first of the longest runs, the run before the first edge and the one after the
  // last included.
  U64 longest = t.front();
  BitState longestLevel = capture.initialState;
  const BitState afterFirst = capture.initialState == HighLevel ? LowLevel : HighLevel;
  std::size_t size = 0;
  for (const RunStretch& stretch : stretches) {
    size = std::max<std::size_t>(size, std::min<U64>(stretch.longest, kMaxRunLength) + 1);
    if (stretch.longest > longest) {
      longest = stretch.longest;
      longestLevel = (stretch.longestEnd & 1) ? afterFirst : capture.initialState;
    }
  }
  if (capture.lastSample + 1 - t.back() > longest) {
    longestLevel = (t.size() & 1) ? afterFirst : capture.initialState;
  }
  RunCounts runs;
  runs.longestLevel = longestLevel;
  Histogram* own[2] = {&runs.oddEdges, &runs.evenEdges};
  for (std::size_t parity = 0; parity < 2; ++parity) {
    std::vector<U32>& counts = own[parity]->counts;
    counts.assign(std::max<std::size_t>(size, 1), 0);
    for (const RunStretch& stretch : stretches) {
      const std::vector<U32>& part = stretch.counts[parity];
      for (std::size_t l = 0; l < std::min(part.size(), counts.size()); ++l) {
        counts[l] += part[l];
      }
      own[parity]->runs += stretch.runs[parity];
    }
  }
  runs.all.counts.resize(runs.evenEdges.counts.size());
  for (std::size_t l = 0; l < runs.all.counts.size(); ++l) {
    runs.all.counts[l] = runs.evenEdges.counts[l] + runs.oddEdges.counts[l];
  }
  runs.all.runs = runs.evenEdges.runs + runs.oddEdges.runs;
  return runs;
}

// The shortest run length the histogram holds; 0 when it holds none.
std::size_t ShortestRun(const Histogram& h) {
  for (std::size_t l = 1; l < h.counts.size(); ++l) {
    if (h.counts[l] > 0) {
      return l;
    }
  }
  return 0;
}

// Of the trials, the one under which the most frames read; of equal counts the longer
// bit time, since half a bit time fits wherever a whole one does.
Trial BestTrial(const std::vector<Trial>& trials) {
  Trial best;
  for (const Trial& trial : trials) {
    if (trial.frames > best.frames ||
        (trial.frames == best.frames && trial.frames > 0 && trial.grid.bit > 1.5 * best.grid.bit)) {
      best = trial;
    }
  }
  return best;
}

// The nominal grids to try: those of the histogram's peaks, and for a receive path that
// shows edges into recessive late (which lengthens the dominant runs by that delay and
// shortens the recessive ones) the grid between the dominant and the recessive peaks.
std::vector<Grid> NominalCandidates(const RunCounts& runs, const Line& line) {
  std::vector<Grid> candidates = Candidates(runs.all, 1e300, 12, 0.0);
  const bool evenDominant = line.initialRecessive;
  const std::vector<Peak> dominant = Peaks(evenDominant ? runs.evenEdges : runs.oddEdges, 1e300, 3);
  const std::vector<Peak> recessive =
      Peaks(evenDominant ? runs.oddEdges : runs.evenEdges, 1e300, 3);
  for (std::size_t k = 0; k < std::min(dominant.size(), recessive.size()); ++k) {
    const double delay = (dominant[k].center - recessive[k].center) / 2;
    if (std::fabs(delay) >= 0.5) {
      AddCandidates(candidates,
                    {(dominant[k].center + recessive[k].center) / 2,
                     dominant[k].coarse || recessive[k].coarse},
                    delay);
    }
  }
  return candidates;
}

// Trials of every candidate over the start of the line.
Trial BestNominalTrial(const Line& line, const RunCounts& runs, LoopTeam& team) {
  const std::vector<Grid> candidates = NominalCandidates(runs, line);
  std::vector<Trial> trials(candidates.size());
  team.ForEach(candidates.size(), [&](std::size_t c) {
    trials[c] = TryGrid(candidates[c], [&](const Grid& grid) {
      const NominalPass trial = RunNominal(line, grid, kTrialEdges, false);
      return std::make_pair(trial.frames, trial.pool);
    });
  });
  return BestTrial(trials);
}

// Why no frame read on any candidate grid.
void NoNominalRate(BitRateDetection& result, const Histogram& runs, std::size_t edges) {
  const std::string found = std::to_string(edges) + " level changes";
  const std::size_t shortestRun = ShortestRun(runs);
  if (shortestRun > 0 && shortestRun <= 2) {
    result.outcome = DetectOutcome::TooFewSamplesPerBit;
    result.message = found + ", runs as short as " + std::to_string(shortestRun) + " sample" +
                     (shortestRun == 1 ? "" : "s") +
                     ", and no bit rate fits them: too few samples per bit (at least 2 are "
                     "needed)";
  } else if (edges < 100) {
    result.outcome = DetectOutcome::TooFewFrames;
    result.message = found + " and no complete frame among them: too few to detect a rate";
  } else {
    result.outcome = DetectOutcome::NoRateFits;
    result.message = found + " whose runs fit no CAN bit rate (no frame reads on any bit " +
                     "time): not a CAN line, or a noisy one";
  }
}

// The best trial's grid refined over the frames of a longer start.
Grid RefineNominal(const Line& line, Grid nominal, LoopTeam& team) {
  for (int round = 0; round < 3; ++round) {
    const NominalPass refine = RunNominalAll(line, nominal, team, kRefineEdges, false);
    if (!refine.pool.Valid()) {
      break;
    }
    nominal = refine.pool.Refined(nominal);
  }
  return nominal;
}

// The nominal rate and the frame counts of the pass over the whole line.
void RecordNominal(BitRateDetection& result, const NominalPass& pass, const Grid& nominal) {
  result.nominal = Measure(nominal.bit, result.sampleRate, pass.pool.edges, false);
  result.recessiveEdgeDelay = nominal.recessiveDelay;
  result.starts = pass.starts;
  result.examined = pass.examined;
  result.classicFrames = pass.classic;
  result.fdFrames = pass.fdUnswitched;
  result.switchedStarts = pass.switched.size();
  result.glitches = pass.glitches;
  result.frames = pass.classic + pass.fdUnswitched;
}

// False, with the reason, when too few of the starts read as frames or the bit is too
// short to be read.
bool NominalHolds(BitRateDetection& result, const NominalPass& pass, double bitTime) {
  if (pass.frames * 3 < pass.examined) {
    result.outcome = DetectOutcome::NoRateFits;
    result.message = std::to_string(result.edges) + " level changes, " +
                     std::to_string(pass.examined) + " frame starts read, of which only " +
                     std::to_string(pass.frames) + " read as frames at " +
                     RateText(result.nominal->bitsPerSecond) +
                     ": the runs fit no CAN bit rate (a noisy line, or not CAN)";
    return false;
  }
  if (bitTime < kMinSamplesPerBit) {
    result.outcome = DetectOutcome::TooFewSamplesPerBit;
    result.message = "frames at about " + RateText(result.nominal->bitsPerSecond) + ", but " +
                     Format("%.2g samples per bit", bitTime) + ": at least 2 are needed";
    return false;
  }
  return true;
}

// The runs that follow BRS in the switched frames, shorter than a nominal bit, each
// corrected for the recessive-edge delay the nominal phase showed.
Histogram DataRuns(const Line& line, const std::vector<SwitchedStart>& switched,
                   const Grid& nominal) {
  Histogram dataRuns;
  dataRuns.counts.assign(static_cast<std::size_t>(nominal.bit) + 2, 0);
  for (std::size_t f = 0; f < std::min<std::size_t>(switched.size(), 2000); ++f) {
    const std::size_t first = switched[f].firstDataEdge;
    for (std::size_t i = first + 1; i < std::min(line.n, first + 16); ++i) {
      const double delay =
          line.RecessiveAfter(i - 1) ? nominal.recessiveDelay : -nominal.recessiveDelay;
      const double run = std::round(static_cast<double>(line.t[i] - line.t[i - 1]) + delay);
      if (run >= 1 && run < static_cast<double>(dataRuns.counts.size())) {
        ++dataRuns.counts[static_cast<std::size_t>(run)];
        ++dataRuns.runs;
      }
    }
  }
  return dataRuns;
}

// The trials of the data bit-time candidates, taken a round at a time as TryGrid() takes
// them: a round reads the first switched frames for every candidate still tried, in
// blocks of frames on all threads, and sums each candidate's frames in their order.
class DataTrials {
public:
  DataTrials(const Line& onLine, const std::vector<SwitchedStart>& frames,
             std::vector<Grid> candidates)
      : line(onLine), switched(frames),
        count(std::min<std::size_t>(kTrialSwitchedFrames, frames.size())),
        grids(std::move(candidates)), trials(grids.size()), phases(grids.size() * count) {
    for (std::size_t c = 0; c < grids.size(); ++c) {
      open.push_back(c);
    }
  }

  Trial Best(LoopTeam& team) {
    for (int round = 0; round < 3 && !open.empty(); ++round) {
      Read(team);
      Judge(round);
    }
    return BestTrial(trials);
  }

private:
  static constexpr std::size_t kFramesPerBlock = 25;

  void Read(LoopTeam& team) {
    std::vector<std::vector<double>> delays;
    for (std::size_t c : open) {
      delays.push_back(Delays(grids[c]));
    }
    const std::size_t blocks = (count + kFramesPerBlock - 1) / kFramesPerBlock;
    team.ForEach(open.size() * blocks, [&](std::size_t task) {
      const std::size_t k = task / blocks;
      const std::size_t c = open[k];
      const std::size_t first = task % blocks * kFramesPerBlock;
      for (std::size_t f = first; f < std::min(count, first + kFramesPerBlock); ++f) {
        phases[c * count + f] = ReadDataPhase(line, switched[f], grids[c], delays[k]);
      }
    });
  }

  // A candidate is tried again on the grid its frames give while that reads more, and
  // not after a round that read every frame.
  void Judge(int round) {
    std::vector<std::size_t> again;
    for (std::size_t c : open) {
      DataPass pass = EmptyDataPass();
      for (std::size_t f = 0; f < count; ++f) {
        AddDataPhase(pass, phases[c * count + f]);
      }
      if (round > 0 && pass.frames <= trials[c].frames) {
        continue;
      }
      trials[c] = {pass.frames, grids[c]};
      if (pass.pool.Valid() && pass.frames < count) {
        grids[c] = pass.pool.Refined(grids[c]);
        again.push_back(c);
      }
    }
    open = std::move(again);
  }

  const Line& line;
  const std::vector<SwitchedStart>& switched;
  const std::size_t count; // the frames each round reads
  std::vector<Grid> grids; // each candidate's grid for its next round
  std::vector<Trial> trials;
  std::vector<DataPhase> phases; // [candidate * count + frame]
  std::vector<std::size_t> open; // the candidates tried in the next round
};

// Trials of every data bit-time candidate over the first switched frames.
Trial BestDataTrial(const Line& line, const std::vector<SwitchedStart>& switched,
                    const Histogram& dataRuns, const Grid& nominal, LoopTeam& team) {
  DataTrials trials(line, switched,
                    Candidates(dataRuns, 0.95 * nominal.bit, 6, nominal.recessiveDelay));
  return trials.Best(team);
}

// Why no data phase read on any candidate grid.
void NoDataRate(BitRateDetection& result, const Histogram& dataRuns, std::size_t switched) {
  const std::size_t shortestData = ShortestRun(dataRuns);
  const std::string nominalText = "nominal rate " + RateText(result.nominal->bitsPerSecond) + ", " +
                                  std::to_string(switched) +
                                  " FD frames with a switched data phase";
  if (shortestData > 0 && shortestData <= 2) {
    result.outcome = DetectOutcome::TooFewSamplesPerBit;
    result.message = nominalText + ", data-phase runs as short as " + std::to_string(shortestData) +
                     " sample(s) and no data rate fits them: too few samples per data bit "
                     "(at least 2 are needed)";
  } else {
    result.outcome = DetectOutcome::NoRateFits;
    result.message = nominalText + ", but no data rate fits their data phases";
  }
}

// The best data trial's grid refined over more switched frames.
Grid RefineData(const Line& line, const std::vector<SwitchedStart>& switched, Grid data,
                LoopTeam& team) {
  for (int round = 0; round < 3; ++round) {
    const DataPass refine = RunDataAll(line, switched, data, team, kRefineSwitchedFrames);
    if (!refine.pool.Valid()) {
      break;
    }
    data = refine.pool.Refined(data);
  }
  return data;
}

// The data rate, the switched frames read and where the senders switched.
void RecordData(BitRateDetection& result, const DataPass& data, double dataBit, double bitTime) {
  result.data = Measure(dataBit, result.sampleRate, data.pool.edges, true);
  result.switchedFrames = data.frames;
  result.fdFrames += data.frames;
  result.frames += data.frames;
  result.glitches += data.glitches;
  if (data.brsSwitch.count > 0) {
    result.brsSwitch = data.brsSwitch;
    SeenRange samplePoint = data.brsSwitch;
    samplePoint.min -= 0.5 * dataBit / bitTime;
    result.nominalSamplePoint = samplePoint;
  }
}

// The data phase of the switched frames: false, with the reason, when no data rate fits
// them or its bit is too short to be read.
bool DetectDataRate(BitRateDetection& result, const Line& line, const NominalPass& pass,
                    const Grid& nominal, LoopTeam& team) {
  const Histogram dataRuns = DataRuns(line, pass.switched, nominal);
  const Trial best = BestDataTrial(line, pass.switched, dataRuns, nominal, team);
  if (best.frames == 0) {
    NoDataRate(result, dataRuns, pass.switched.size());
    return false;
  }
  const Grid dataGrid = RefineData(line, pass.switched, best.grid, team);
  const DataPass data = RunDataAll(line, pass.switched, dataGrid, team, pass.switched.size());
  const double dataBit = data.pool.Refined(dataGrid).bit;
  RecordData(result, data, dataBit, nominal.bit);
  if (dataBit < kMinSamplesPerBit) {
    result.outcome = DetectOutcome::TooFewSamplesPerBit;
    result.message = "nominal rate " + RateText(result.nominal->bitsPerSecond) +
                     ", data rate about " + RateText(result.data->bitsPerSecond) + ", but " +
                     Format("%.2g samples per data bit", dataBit) + ": at least 2 are needed";
    return false;
  }
  return true;
}

void NoEdges(BitRateDetection& result, const ChannelCapture& capture) {
  result.outcome = DetectOutcome::NoEdges;
  result.message = "no level changes: the line stays " +
                   std::string(capture.initialState == HighLevel ? "high" : "low") + " for all " +
                   std::to_string(capture.lastSample + 1) + " samples";
}

BitRateDetection Detect(const ChannelCapture& capture, U32 sampleRate,
                        std::optional<BitState> idleLevel, LoopTeam& team) {
  BitRateDetection result;
  result.sampleRate = sampleRate;
  const EdgeSpan t(capture);
  result.edges = t.size();
  if (t.empty()) {
    result.idleLevel = idleLevel ? *idleLevel : capture.initialState;
    NoEdges(result, capture);
    return result;
  }
  // The histogram of the runs proposes bit times; the longest run is idle, recessive.
  const RunCounts runs = CountRuns(capture, team);
  result.idleLevel = idleLevel ? *idleLevel : runs.longestLevel;
  const Line line{t.data(), t.size(), capture.initialState == result.idleLevel};
  // The smallest CAN frame (classic, no data) has well over ten.
  if (t.size() < 10) {
    result.outcome = DetectOutcome::TooFewFrames;
    result.message = "only " + std::to_string(t.size()) + " level changes: too few for one frame";
    return result;
  }
  const Trial best = BestNominalTrial(line, runs, team);
  if (best.frames == 0) {
    NoNominalRate(result, runs.all, t.size());
    return result;
  }
  // The grid refined over a longer start, then one pass over the whole line.
  Grid nominal = RefineNominal(line, best.grid, team);
  const NominalPass pass = RunNominalAll(line, nominal, team, line.n, true, kReadFrames);
  nominal = pass.pool.Refined(nominal);
  RecordNominal(result, pass, nominal);
  if (!NominalHolds(result, pass, nominal.bit)) {
    return result;
  }
  if (!pass.switched.empty() && !DetectDataRate(result, line, pass, nominal, team)) {
    return result;
  }
  result.outcome = DetectOutcome::Detected;
  return result;
}

} // namespace

BitRateDetection DetectBitRates(const ChannelCapture& capture, U32 sampleRate,
                                std::optional<BitState> idleLevel, unsigned threads) {
  BitRateDetection result;
  RunAsTeam(threads,
            [&](LoopTeam& team) { result = Detect(capture, sampleRate, idleLevel, team); });
  return result;
}

} // namespace canfdhost
