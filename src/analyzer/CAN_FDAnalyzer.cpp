#include "CAN_FDAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "AnalyzerChannelData.h"
#include "AnalyzerHelpers.h"

namespace {

const char* const kAnalyzerName = "CAN_FD";

// The most raw positions a frame may take is the larger of these two, capped: the
// longest frame the bus can carry (64 data bytes, 29-bit identifier, no BRS, worst
// stuffing, EOF: under 750 nominal bits) must fit at any ratio of the two rates.
constexpr U32 kMinRawPositions = 1440;
constexpr U32 kNominalBitsPerLongestFrame = 800;
constexpr U32 kMaxRawPositions = 1048576;

constexpr U32 kIdleNominalBits = 7;
constexpr U32 kErrorNominalBits = 6;
constexpr U32 kStuffRunLength = 5;
constexpr U32 kBaseIdentifierBits = 11;
constexpr U32 kExtensionIdentifierBits = 18;
constexpr U32 kClassicCrcBits = 15;
constexpr U32 kFdShortCrcBits = 17; // byte counts below 20
constexpr U32 kFdLongCrcBits = 21;  // byte counts of 20 and more
constexpr U32 kFdLongCrcMinBytes = 20;

// Data bytes carried by DLC 0 to 15.
constexpr U8 kFdDlcToLength[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
constexpr U8 kClassicDlcToLength[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 8, 8, 8, 8, 8, 8};

// Sample counts are kept in 32 bits; a count beyond that (an absurdly slow bit rate
// against a fast sample rate) is held at the largest value instead of wrapping.
U32 SaturatingSamples(double samples) {
  if (!(samples > 0.0)) {
    return 0;
  }
  if (samples >= static_cast<double>(std::numeric_limits<U32>::max())) {
    return std::numeric_limits<U32>::max();
  }
  return static_cast<U32>(samples);
}

// Appends in place: a marker built on the stack and copied in would be read back as
// one wide load right after two narrow stores, which stalls on every bit read.
inline void AppendMarker(std::vector<CanMarker>& markers, U64 sample, U32 stuff_bit) {
  CanMarker& marker = markers.emplace_back();
  marker.sampleNumber = sample;
  marker.stuffBit = stuff_bit;
}

} // namespace

CAN_FDAnalyzer::CAN_FDAnalyzer()
    : Analyzer2(), settings(new CAN_FDAnalyzerSettings()), results(), simulationGenerator(),
      simulationInitialized(false), sampleOffsets(), rawBits(), markers(), identifierBits(),
      controlBits(), dataBits(), crcBits(), ackBits() {
  SetAnalyzerSettings(settings.get());
}

CAN_FDAnalyzer::~CAN_FDAnalyzer() {
  // The worker thread uses every member below; it must be gone before they are.
  KillThread();
}

void CAN_FDAnalyzer::SetupResults() {
  results.reset(new CAN_FDAnalyzerResults(this, settings.get()));
  SetAnalyzerResults(results.get());
  results->AddChannelBubblesWillAppearOn(settings->canChannel);
}

void CAN_FDAnalyzer::WorkerThread() {
  sampleRateHz = GetSampleRate();
  channelData = GetAnalyzerChannelData(settings->canChannel);

  // Rates restored from a settings string are not checked on the way in; without a
  // header rate of at least 1 and a data rate at least as high (both within the signed
  // range the ratio is taken in) no sampling table can be built.
  const U32 header_rate = settings->headerBitRate;
  const U32 data_rate = settings->dataBitRate;
  const U32 signed_max = static_cast<U32>(std::numeric_limits<S32>::max());
  if (header_rate == 0 || data_rate == 0 || data_rate < header_rate || data_rate > signed_max) {
    AnalyzerHelpers::Assert("CAN-FD Analyser: header bit rate must be at least 1 and the data bit "
                            "rate at least as high");
    return;
  }

  InitSampleOffsets();
  WaitFor7RecessiveBits();

  for (;;) {
    if (channelData->GetBitState() == settings->Recessive()) {
      channelData->AdvanceToNextEdge();
    }

    GetRawFrame();
    AnalyzeRawFrame();

    if (errorDetected) {
      Frame error_frame;
      error_frame.startSample = errorStartSample;
      error_frame.endSample = errorEndSample;
      error_frame.type = ErrorFrame;
      results->AddFrame(error_frame);
      results->CancelPacketAndStartNewPacket();
    }

    for (const CanMarker& marker : markers) {
      results->AddMarker(marker.sampleNumber, marker.stuffBit != 0 ? HighlightedBit : BitDot,
                         settings->canChannel);
    }

    results->CommitResults();
    ReportProgress(channelData->GetSampleNumber());
    CheckIfThreadShouldExit();

    if (errorDetected) {
      WaitFor7RecessiveBits();
    } else if (channelData->GetSampleNumber() == frameStartSample &&
               channelData->GetBitState() == settings->Dominant()) {
      // Every sampling point fell on the frame's first sample (far fewer samples than
      // bits, at a ratio whose runs the table cannot hold): the same frame would be
      // captured from the same place forever, so the rest of this level is skipped.
      channelData->AdvanceToNextEdge();
    }
  }
}

void CAN_FDAnalyzer::InitSampleOffsets() {
  rateRatio = static_cast<U32>(static_cast<S32>(settings->dataBitRate) /
                               static_cast<S32>(settings->headerBitRate));

  // A frame sent without a data phase at a high ratio spans many raw positions, so the
  // table grows with the ratio instead of cutting such frames in the middle.
  const U64 wanted = std::max<U64>(kMinRawPositions, U64{kNominalBitsPerLongestFrame} * rateRatio);
  sampleOffsets.resize(static_cast<std::size_t>(std::min<U64>(wanted, kMaxRawPositions)));

  const double samples_per_bit = static_cast<double>(sampleRateHz) / settings->dataBitRate;
  double offset = samples_per_bit * 0.5;
  U32 current = SaturatingSamples(offset);
  double carried = offset - current;
  sampleOffsets[0] = current;
  for (std::size_t i = 1; i < sampleOffsets.size(); ++i) {
    const double advance = samples_per_bit + carried;
    const U32 step = SaturatingSamples(advance);
    carried = advance - step;
    const U64 next = U64{current} + step;
    current = next > std::numeric_limits<U32>::max() ? std::numeric_limits<U32>::max()
                                                     : static_cast<U32>(next);
    sampleOffsets[i] = current;
  }

  idleSamples = SaturatingSamples(samples_per_bit * 7.0 * rateRatio);
  rawBits.reserve(sampleOffsets.size());
}

void CAN_FDAnalyzer::WaitFor7RecessiveBits() {
  if (channelData->GetBitState() == settings->Dominant()) {
    channelData->AdvanceToNextEdge();
  }
  while (channelData->WouldAdvancingCauseTransition(idleSamples)) {
    channelData->AdvanceToNextEdge();
    channelData->AdvanceToNextEdge();
  }
}

void CAN_FDAnalyzer::GetRawFrame() {
  errorDetected = false;
  recessiveCount = 0;
  dominantCount = 0;
  rawBits.clear();

  if (channelData->GetBitState() != settings->Dominant()) {
    AnalyzerHelpers::Assert("GetFrameOrError assumes we start DOMINANT");
  }
  frameStartSample = channelData->GetSampleNumber();

  const BitState dominant = settings->Dominant();
  const BitState recessive = settings->Recessive();
  // Run lengths in 64 bits: at huge ratios they must not wrap to something small.
  const U64 error_run = U64{kErrorNominalBits} * rateRatio;
  const U64 idle_run = U64{kIdleNominalBits} * rateRatio;
  const U32 table_size = static_cast<U32>(sampleOffsets.size());

  for (U32 i = 0; i < table_size; ++i) {
    channelData->AdvanceToAbsPosition(frameStartSample + sampleOffsets[i]);
    const BitState level = channelData->GetBitState();
    // Both run counts are updated without a branch on the level, which changes in no
    // pattern a predictor could follow; only the rare run ends branch.
    const bool is_dominant = level == dominant;
    dominantCount = is_dominant ? dominantCount + 1 : 0;
    recessiveCount = is_dominant ? 0 : recessiveCount + 1;
    rawBits.push_back(is_dominant ? dominant : recessive);
    if (dominantCount == error_run) {
      errorDetected = true;
      errorStartSample = frameStartSample + sampleOffsets[i + 1 - 5 * U64{rateRatio}];
      // A run that ends on the table's last position has no entry after it; the
      // record then ends one data-rate bit time after the last sampling point.
      if (i + 1 < table_size) {
        errorEndSample = frameStartSample + sampleOffsets[i + 1];
      } else {
        const double samples_per_bit = static_cast<double>(sampleRateHz) / settings->dataBitRate;
        errorEndSample = frameStartSample + SaturatingSamples((i + 1.5) * samples_per_bit);
      }
      // The record ends past the last sampling point; like every sample the decoder
      // reports it must lie inside the capture, so the cursor goes there, and a capture
      // that stops short of it ends the analysis as a frame cut by its end.
      channelData->AdvanceToAbsPosition(errorEndSample);
      rawBits.resize(rawBits.size() - static_cast<std::size_t>(error_run));
      break;
    }
    if (recessiveCount == idle_run) {
      break;
    }
  }

  rawBitCount = static_cast<U32>(rawBits.size());
}

void CAN_FDAnalyzer::AdvanceRawIndex() {
  // Held at the largest index rather than wrapping, so a huge ratio only ends the frame.
  const U64 next = U64{rawIndex} + (dataPhase ? 1 : rateRatio);
  rawIndex = next > std::numeric_limits<U32>::max() ? std::numeric_limits<U32>::max()
                                                    : static_cast<U32>(next);
}

bool CAN_FDAnalyzer::UnstuffRawFrameBit(BitState& bit, U64& sample, bool reset) {
  if (reset) {
    recessiveCount = 0;
    dominantCount = 0;
    markers.clear();
    rawIndex = rateRatio >= 2 ? 1 : 0;
  }
  if (rawIndex >= rawBitCount) {
    return true;
  }
  sample = frameStartSample + sampleOffsets[rawIndex];

  // A bit after five equal ones is a stuff bit; its level is not examined.
  if (recessiveCount == kStuffRunLength) {
    recessiveCount = 0;
    dominantCount = 1;
    AppendMarker(markers, sample, 1);
    AdvanceRawIndex();
  } else if (dominantCount == kStuffRunLength) {
    dominantCount = 0;
    recessiveCount = 1;
    AppendMarker(markers, sample, 1);
    AdvanceRawIndex();
  }
  if (rawIndex >= rawBitCount) {
    return true;
  }

  sample = frameStartSample + sampleOffsets[rawIndex];
  bit = rawBits[rawIndex];
  const bool is_recessive = bit == settings->Recessive();
  recessiveCount = is_recessive ? recessiveCount + 1 : 0;
  dominantCount = is_recessive ? 0 : dominantCount + 1;
  AppendMarker(markers, sample, 0);

  if (brsPending && bit == settings->Recessive()) {
    dataPhase = true;
    // The data phase begins at the sampling point of BRS, a little over one raw
    // position before the next nominal bit would have been read. Stepping by at least
    // one keeps ESI from being read off the very sample that gave BRS.
    rawIndex += rateRatio >= 3 ? rateRatio - 2 : 1;
  } else {
    AdvanceRawIndex();
  }
  return false;
}

bool CAN_FDAnalyzer::UnstuffFixedStuffBit(BitState& bit, U64& sample, bool /*flag*/) {
  if (rawIndex >= rawBitCount) {
    return true;
  }
  sample = frameStartSample + sampleOffsets[rawIndex];
  bit = rawBits[rawIndex];
  if (bit == settings->Recessive()) {
    dominantCount = 0;
    ++recessiveCount;
  } else {
    recessiveCount = 0;
    ++dominantCount;
  }
  AppendMarker(markers, sample, 1);
  AdvanceRawIndex();
  return false;
}

bool CAN_FDAnalyzer::GetFixedFormFrameBit(BitState& bit, U64& sample) {
  if (rawIndex >= rawBitCount) {
    return true;
  }
  bit = rawBits[rawIndex];
  sample = frameStartSample + sampleOffsets[rawIndex];
  AppendMarker(markers, sample, 0);
  AdvanceRawIndex();
  return false;
}

__attribute__((flatten)) void CAN_FDAnalyzer::AnalyzeRawFrame() {
  const BitState recessive = settings->Recessive();
  const BitState dominant = settings->Dominant();

  BitState bit = recessive;
  U64 last_sample = 0;
  U64 first_sample = 0;
  BitState rtr_rrs = recessive;
  BitState ide = recessive;
  BitState fdf_res = recessive;
  BitState rtr = recessive;
  BitState r0_fdf = recessive;
  BitState r1 = recessive;
  BitState fdres = recessive;
  BitState brs = recessive;
  BitState esi = recessive;
  BitState fsb1 = recessive;
  BitState sc_bit2 = recessive;
  BitState sc_bit1 = recessive;
  BitState sc_bit0 = recessive;
  BitState stuff_parity = recessive;
  BitState fsb2 = recessive;
  BitState crc_delim2 = recessive;
  BitState ackslot = recessive;
  BitState ackdelim = recessive;

  dataPhase = false;
  brsPending = false;

  UnstuffRawFrameBit(bit, last_sample, true);
  const U64 sof_sample = last_sample;

  identifierBits.clear();
  controlBits.clear();
  dataBits.clear();
  crcBits.clear();
  ackBits.clear();
  identifier = 0;

  // Every read below returns at once when the frame's bits have run out.
  auto read = [&](BitState& target, U64& target_sample) {
    return UnstuffRawFrameBit(target, target_sample, false);
  };

  // Shifts `count` identifier bits into `identifier`, most significant first; false
  // when the frame's bits ran out.
  auto read_identifier_bits = [&](U32 count) {
    for (U32 i = 0; i < count; ++i) {
      identifier <<= 1;
      if (read(bit, last_sample)) {
        return false;
      }
      identifierBits.push_back(bit);
      if (bit == recessive) {
        identifier |= 1;
      }
    }
    return true;
  };
  // Adds the identifier record, from SOF to the bit just read.
  auto add_identifier = [&](CanFieldKind kind, bool remote) {
    remoteFrame = remote;
    Frame id_frame;
    id_frame.startSample = sof_sample;
    id_frame.endSample = last_sample;
    id_frame.word1 = identifier;
    id_frame.type = kind;
    id_frame.flags = remote ? RemoteFlag : 0;
    results->AddFrame(id_frame);
  };
  // The reserved bit, BRS and ESI after an FD identifier; BRS is read with the phase
  // switch armed, so a recessive one moves the frame to the data bit rate.
  auto read_fd_header = [&]() {
    if (read(fdres, last_sample)) {
      return false;
    }
    brsPending = true;
    const bool ended = read(brs, last_sample);
    brsPending = false;
    return !ended && !read(esi, last_sample);
  };

  if (!read_identifier_bits(kBaseIdentifierBits)) {
    return;
  }
  if (read(rtr_rrs, last_sample) || read(ide, last_sample)) {
    return;
  }

  CanFieldKind id_kind;
  if (ide == dominant) {
    if (read(fdf_res, last_sample)) {
      return;
    }
    if (fdf_res == dominant) {
      id_kind = StandardId;
      add_identifier(id_kind, rtr_rrs == recessive);
    } else {
      id_kind = FdStandardId;
      add_identifier(id_kind, false);
      if (!read_fd_header()) {
        return;
      }
    }
  } else {
    if (!read_identifier_bits(kExtensionIdentifierBits)) {
      return;
    }
    if (read(rtr, last_sample) || read(r0_fdf, last_sample)) {
      return;
    }
    if (r0_fdf == dominant) {
      if (read(r1, last_sample)) {
        return;
      }
      id_kind = ExtendedId;
      add_identifier(id_kind, rtr == recessive);
    } else {
      id_kind = FdExtendedId;
      add_identifier(id_kind, false);
      if (!read_fd_header()) {
        return;
      }
    }
  }
  const bool fd_frame = id_kind == FdStandardId || id_kind == FdExtendedId;

  U32 dlc = 0;
  for (U32 weight = 8; weight != 0; weight >>= 1) {
    if (read(bit, weight == 8 ? first_sample : last_sample)) {
      return;
    }
    controlBits.push_back(bit);
    if (bit == recessive) {
      dlc |= weight;
    }
  }
  byteCount = fd_frame ? kFdDlcToLength[dlc & 0x0F] : kClassicDlcToLength[dlc & 0x0F];

  Frame control_frame;
  control_frame.startSample = first_sample;
  control_frame.endSample = last_sample;
  control_frame.word1 = byteCount;
  control_frame.type = ControlField;
  control_frame.flags = 0;
  results->AddFrame(control_frame);

  const U32 bytes_to_read = remoteFrame ? 0 : byteCount;
  for (U32 byte_index = 0; byte_index < bytes_to_read; ++byte_index) {
    U32 value = 0;
    for (U32 weight = 128; weight != 0; weight >>= 1) {
      if (read(bit, weight == 128 ? first_sample : last_sample)) {
        return;
      }
      if (bit == recessive) {
        value += weight;
      }
      dataBits.push_back(bit);
    }
    Frame data_frame;
    data_frame.startSample = first_sample;
    data_frame.endSample = last_sample;
    data_frame.word1 = value;
    data_frame.type = DataByteField;
    results->AddFrame(data_frame);
  }

  crcValue = 0;
  if (fd_frame) {
    if (UnstuffFixedStuffBit(fsb1, last_sample, false)) {
      return;
    }
    if (read(sc_bit2, last_sample) || read(sc_bit1, last_sample) || read(sc_bit0, last_sample) ||
        read(stuff_parity, last_sample)) {
      return;
    }
    if (UnstuffFixedStuffBit(fsb2, last_sample, false)) {
      return;
    }
    const U32 crc_length = byteCount >= kFdLongCrcMinBytes ? kFdLongCrcBits : kFdShortCrcBits;
    for (U32 n = 0; n < crc_length; ++n) {
      crcValue <<= 1;
      if (n > 0 && n % 4 == 0 && UnstuffFixedStuffBit(fsb2, last_sample, false)) {
        return;
      }
      if (read(bit, n == 0 ? first_sample : last_sample)) {
        return;
      }
      crcBits.push_back(bit);
      if (bit == recessive) {
        crcValue |= 1;
      }
    }
  } else {
    for (U32 n = 0; n < kClassicCrcBits; ++n) {
      crcValue <<= 1;
      if (read(bit, n == 0 ? first_sample : last_sample)) {
        return;
      }
      crcBits.push_back(bit);
      if (bit == recessive) {
        crcValue |= 1;
      }
    }
  }

  Frame crc_frame;
  crc_frame.startSample = first_sample;
  crc_frame.endSample = last_sample;
  crc_frame.word1 = crcValue;
  crc_frame.type = CrcField;
  crc_frame.flags = 0;
  results->AddFrame(crc_frame);

  if (read(crcDelimiter, first_sample)) {
    return;
  }
  // The CRC delimiter takes two data-phase reads only in a frame that switched to a
  // shorter data bit time; every other frame reads delimiter, ACK slot and ACK
  // delimiter one nominal bit apart, so the ACK slot is not taken for a delimiter.
  if (fd_frame && dataPhase && rateRatio >= 2 && read(crc_delim2, last_sample)) {
    return;
  }

  dataPhase = false;

  if (GetFixedFormFrameBit(ackslot, first_sample)) {
    return;
  }
  ackBits.push_back(ackslot);
  ackDominant = ackslot == dominant;

  if (GetFixedFormFrameBit(ackdelim, last_sample)) {
    return;
  }
  ackBits.push_back(ackdelim);

  Frame ack_frame;
  ack_frame.startSample = first_sample;
  ack_frame.endSample = last_sample;
  ack_frame.word1 = ackDominant ? 1 : 0;
  ack_frame.type = AckField;
  ack_frame.flags = 0;
  results->AddFrame(ack_frame);

  results->CommitPacketAndStartNewPacket();
}

U32 CAN_FDAnalyzer::GenerateSimulationData(U64 minimum_sample_index, U32 device_sample_rate,
                                           SimulationChannelDescriptor** simulation_channels) {
  if (!simulationInitialized) {
    simulationGenerator.Initialize(GetSimulationSampleRate(), settings.get());
    simulationInitialized = true;
  }
  return simulationGenerator.Generate(minimum_sample_index, device_sample_rate,
                                      simulation_channels);
}

U32 CAN_FDAnalyzer::GetMinimumSampleRateHz() {
  const U64 minimum = U64{std::max(settings->headerBitRate, settings->dataBitRate)} * 4;
  return minimum > std::numeric_limits<U32>::max() ? std::numeric_limits<U32>::max()
                                                   : static_cast<U32>(minimum);
}

const char* CAN_FDAnalyzer::GetAnalyzerName() const {
  return kAnalyzerName;
}

bool CAN_FDAnalyzer::NeedsRerun() {
  return false;
}

PLUGIN_EXPORT const char* GetAnalyzerName() {
  return kAnalyzerName;
}

PLUGIN_EXPORT Analyzer* CreateAnalyzer() {
  return new CAN_FDAnalyzer();
}

PLUGIN_EXPORT void DestroyAnalyzer(Analyzer* analyzer) {
  if (analyzer != nullptr) {
    delete analyzer;
  }
}
