// The CAN / CAN FD analyzer: entry points, worker loop, frame capture, bit readers
// and field decoder. The capture follows the sender's timing: it hard-synchronises on
// SOF, resynchronises on edges that show the sampling grid off by more than a
// tolerance, and the readers move the grid to where the sender switched bit rate.
#pragma once

#include <memory>
#include <vector>

#include "Analyzer.h"
#include "AnalyzerTypes.h"
#include "CAN_FDAnalyzerResults.h"
#include "CAN_FDAnalyzerSettings.h"
#include "CAN_FDSimulationDataGenerator.h"
#include "CanFieldKind.h"
#include "CanMarker.h"

class CAN_FDAnalyzer : public Analyzer2 {
public:
  CAN_FDAnalyzer();
  ~CAN_FDAnalyzer() override;

  void WorkerThread() override;
  U32 GenerateSimulationData(U64 minimum_sample_index, U32 device_sample_rate,
                             SimulationChannelDescriptor** simulation_channels) override;
  U32 GetMinimumSampleRateHz() override;
  const char* GetAnalyzerName() const override;
  bool NeedsRerun() override;
  void SetupResults() override;

protected:
  // How raw positions lie on the line from one position on: position i (at or after
  // validFrom) is sampled at sample + the offset of i - index, the offsets giving the
  // middle of each data-rate bit time. Edges snap the grid to bit starts every `snap`
  // raw positions counted from bitOrigin.
  struct RawGrid {
    U32 validFrom;
    S64 index;
    U64 sample;
    U32 snap;
    S64 bitOrigin;
  };
  // One reading of a frame's timing. The first is the one taken when its checks pass
  // or when no other reading passes them.
  struct TimingTrial {
    // The data phase's first edge into dominant starts the data bit esiEdgeBits after
    // ESI (0: a dominant ESI's own edge); else ESI lies esiShift raw positions after
    // the fixed place.
    bool esiFromEdge = true;
    S32 esiEdgeBits = 0;
    S32 esiShift = 0;
    bool bothEdges = false; // resynchronise on dominant-to-recessive edges as well
    U8 phase = 0;           // sampling point: 0 mid-bit, 1 a quarter in, 2 three quarters
    // Edges (by number) whose run before them is read one bit longer or shorter.
    S64 flippedRun[2] = {-1, -1};
  };

  void WaitFor7RecessiveBits();
  void InitSampleOffsets();
  void GetRawFrame();
  bool UnstuffRawFrameBit(BitState& bit, U64& sample, bool reset);
  bool UnstuffFixedStuffBit(BitState& bit, U64& sample, bool flag);
  bool GetFixedFormFrameBit(BitState& bit, U64& sample);
  void AnalyzeRawFrame();
  // Decodes the captured frame, trying other readings of its timing when the first
  // fails its checks, and hands the chosen one's records to the host.
  void DecodeFrame();
  // The other readings of a frame that fails its checks: of where its data phase
  // starts, and (at few samples a bit) of its runs and sampling points.
  void AddDataPhaseReadings(std::vector<TimingTrial>& others) const;
  void AddLowRateReadings(std::vector<TimingTrial>& others) const;
  // Reads the frame again with each of `others` until one passes its checks; if none
  // does, with the first reading.
  void ReadAgain(const std::vector<TimingTrial>& others);

  // Starts sampling raw positions again from `from` on with the last grid; edges up to
  // settled_until do not move the grid.
  void SampleRawBits(U32 from, U64 settled_until = 0);
  // Samples positions until there are more than `wanted`, a run ends the frame or the
  // table is full.
  void SampleRawBitsThrough(U64 wanted);
  // The part of SampleRawBitsThrough that keeps the grid; returns the next position.
  U32 SampleSteadyRuns(U64 wanted, U32 from);
  // The steps of SampleRawBitsThrough's general loop, at raw position i. Appends one
  // position; true when that ends the capture (an error run, taken off again, an idle
  // run or the table's end).
  bool AppendRawPosition(BitState bit, U64 sample);
  // With no edge known ahead: takes the next edge if it comes before the current run
  // would end the capture; else fills the run in to its end (true: the capture ended).
  bool TakeEdgeOrEndRun(U32& i);
  enum class RunStep { AtEdge, Written, Ended };
  // Writes the positions before `edge` at the current level, short of the one that
  // ends the run or the table.
  RunStep WriteRunBefore(U64 edge, U64 wanted, U32& i);
  // A reading that takes the run ending at edge `edge_number` a bit longer or shorter.
  bool ReadRunOtherWay(std::size_t edge_number, U64 edge, BitState before, U32& i);
  // Moves the grid so that the bit starting at `edge` is raw position `start`.
  bool MoveGridOntoEdge(U64 edge, S64 start, BitState before, U32& i);
  // Whether an edge lies further from the nearest bit start than the tolerance, and
  // the raw position of that bit start.
  bool EdgeOffGrid(const RawGrid& grid, U64 edge, S64& start) const;
  // Samples up to `index`; true when the frame ends before it.
  bool RawPositionMissing(U32 index);
  // The data field's `bytes` bytes, bit by bit as UnstuffRawFrameBit reads them: their
  // bits into `staged` from `staged_count` on, a record per byte, the last bit's sample
  // into `last`. False when the frame ends inside the field.
  bool ReadDataBytes(U32 bytes, BitState* staged, std::size_t& staged_count, U64& last);
  // `count` bits (BRS not among them) as UnstuffRawFrameBit reads them, most significant
  // first into `value`, their levels into `staged` from `staged_count` on, the first
  // bit's sample into `first` and the last one's into `last`. False when the frame ends
  // inside them.
  bool ReadFieldBits(U32 count, U32& value, BitState* staged, std::size_t& staged_count, U64& first,
                     U64& last);
  // The CRC field of an FD frame with a CRC of `length` bits: its fixed stuff bits, the
  // stuff count into `stuff_count` and the CRC into `value` and `staged`, as the readers
  // above read them. False when the frame ends inside it.
  bool ReadFdCrcField(U32 length, U32& value, BitState* stuff_count, BitState* staged,
                      std::size_t& staged_count, U64& first, U64& last);
  // The reading state of ReadDataBytes, ReadFieldBits and ReadFdCrcField.
  struct FieldRead;
  void StartRawFrame();
  void FinishRawFrame();
  void RecountRuns(U64& dominant_run, U64& recessive_run) const;
  const RawGrid& GridAt(U32 index) const;
  // The first edge into the dominant level after `after` and up to `until`.
  bool FindDominantEdge(U64 after, U64 until, U64& edge);
  void WalkEdgesThrough(U64 sample);
  void EnterDataPhaseGrid(U32 brs_index);
  void LeaveDataPhaseGrid(U32 delimiter_index);
  void UseTimingTrial(const TimingTrial& next);
  bool FrameChecksPass(bool fd_frame, const BitState* stuff_count_bits) const;
  U64 RawSample(U32 index) const {
    return index < rawSize ? rawSamples[index] : frameStartSample + sampleOffsets[index];
  }
  U64 GridSample(const RawGrid& grid, U32 index) const {
    const S64 from_anchor = static_cast<S64>(index) - grid.index;
    if (from_anchor >= 0 && static_cast<U64>(from_anchor) < offsetCount) {
      return grid.sample + offsetData[from_anchor];
    }
    return GridSampleBeyondTable(grid, index);
  }
  U64 GridSampleBeyondTable(const RawGrid& grid, U32 index) const;
  // Appends `count` positions of one level from raw position `from` on.
  void FillRawPositions(const RawGrid& grid, U32 from, U32 count, BitState level);
  // `step`, when not 0: every offset is the first plus its index times `step`.
  void UseOffsets(const std::vector<U32>& offsets, U32 step = 0) {
    offsetData = offsets.data();
    offsetCount = offsets.size();
    offsetStep = step;
    offsetStepInverse = step == 0 ? 0 : ~U64{0} / step + 1;
  }

  std::unique_ptr<CAN_FDAnalyzerSettings> settings;
  std::unique_ptr<CAN_FDAnalyzerResults> results;
  AnalyzerChannelData* channelData;
  U32 sampleRateHz;
  CAN_FDSimulationDataGenerator simulationGenerator;
  bool simulationInitialized;
  U32 rateRatio;
  bool brsPending;
  bool dataPhase;
  U32 idleSamples;
  U32 recessiveCount;
  U32 dominantCount;
  U32 rawIndex;
  U64 frameStartSample;
  U32 identifier;
  U32 crcValue;
  bool ackDominant;
  std::vector<U32> sampleOffsets;
  std::vector<BitState> rawBits;
  std::vector<CanMarker> markers;
  std::vector<BitState> identifierBits;
  bool remoteFrame;
  U32 byteCount;
  std::vector<BitState> controlBits;
  std::vector<BitState> dataBits;
  std::vector<BitState> crcBits;
  BitState crcDelimiter;
  std::vector<BitState> ackBits;
  U32 rawBitCount;
  bool errorDetected;
  U64 errorStartSample;
  U64 errorEndSample;

  // The sample of each raw position, and the frame's level changes from its SOF on.
  std::vector<U64> rawSamples;
  U32 rawSize = 0;
  std::vector<U64> frameEdges;
  std::vector<RawGrid> grids;
  // Offsets of a sampling point other than mid-bit, for the readings of low sample rates.
  std::vector<U32> phaseOffsets;
  const U32* offsetData = nullptr;
  std::size_t offsetCount = 0;
  // The step of the offsets in use when they are evenly spaced (0 when not), and
  // 2^64 / step rounded up: for n below 2^32, n / step is the top 64 bits of n times it.
  U32 offsetStep = 0;
  U64 offsetStepInverse = 0;
  U32 sampleOffsetsStep = 0; // the step of sampleOffsets, or 0
  double samplesPerDataBit = 0.0;
  double dataBitsPerSample = 0.0;
  double nominalBitsPerDataBit = 1.0;
  // Raw positions sampled ahead of the decoder's reads.
  U32 sampleAhead = 0;
  // A read at or after this position samples further first (rawBitCount - sampleAhead,
  // or nearer while sampling is owed).
  U32 sampleMoreFrom = 0;
  // Before the frame may switch to the data bit time, the reads are sampled only as far
  // ahead as they need: the positions asked for after that are owed, through
  // `owedThrough` (0 for none), and are sampled as the reads come nearer, or dropped
  // when the switch samples the frame again from its ESI. See RawPositionMissing.
  bool switchMayCome = false;
  U64 owedThrough = 0;
  // Off, every read samples the whole look-ahead at once: what the reads see must not
  // change with it (the tests compare the two).
  bool deferLookAhead = true;
  U32 readsNeedAhead = 0; // positions a read needs sampled after it
  double resyncTolerance = 0.0;
  // The quick test of an edge against the grid, in 1/256 samples (0: not used).
  S64 fastResyncHalfBit = 0;
  S64 fastResyncLimit = 0;
  // 2^64 / rateRatio rounded up: n is a multiple of the ratio when n times this, in 64
  // bits, is less than it (for n below 2^32). A product instead of a division per edge.
  U64 ratioMultipleTest = 0;
  TimingTrial trial;
  // The other readings of the last frame read again: offered, tried, and the raw
  // positions those tried sampled.
  struct OtherReadings {
    std::size_t offered = 0;
    std::size_t tried = 0;
    U64 positions = 0;
  } otherReadings;
  // Where the sampling of raw positions stands.
  struct Sampler {
    U32 from = 0;
    U32 next = 0;
    U64 settledUntil = 0;
    std::size_t nextEdge = 0;
    BitState level = LowLevel;
    U64 dominantRun = 0;
    U64 recessiveRun = 0;
    std::size_t runStart = 0;
    bool ended = true;
    // The edge at which the quick loop found the grid off, and the bit start it gave:
    // the general loop takes it from there without testing it again.
    std::size_t offGridEdge = kNoEdge;
    S64 offGridStart = 0;
  } sampler;
  static constexpr std::size_t kNoEdge = ~std::size_t{0};
  bool enteredDataPhase = false;
  // Of the frame's switch to the data phase: where ESI may start and its fixed place,
  // in samples, and the data phase's first edge into dominant (0 when none was seen).
  double esiEarliest = 0.0;
  double esiLatest = 0.0;
  double esiFixed = 0.0;
  U64 firstDataEdge = 0;
  std::size_t crcFieldStart = 0;
  std::vector<Frame> pendingRecords;
  bool packetComplete = false;
  bool checksPassed = false;

private:
  void AdvanceRawIndex();
};
