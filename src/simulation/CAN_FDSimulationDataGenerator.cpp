/*
 * Synthesizes a CAN line as a repeating cycle of five frames with idle gaps. Initialize must run
 * first, because it stores the settings pointer that the other methods dereference and sets up the
 * bit clock. Generate then alternates BuildFrame, which refills the member level vectors with an
 * unstuffed frame, and WriteFrame, which turns those vectors into timed transitions in
 * simulationData and inserts stuff bits on the way. The next BuildFrame clears the vectors, so a
 * frame must be written before another is built. Levels are taken from the settings as recessive
 * or dominant, so an inverted line needs no path of its own.
 */
#include "CAN_FDSimulationDataGenerator.h"

#include "AnalyzerHelpers.h"
#include "CAN_FDAnalyzerSettings.h"

namespace {
// Frames of one cycle; 456 is the one cut short by an error flag.
constexpr U32 kBaseIdentifier = 123;
constexpr U32 kExtendedIdentifier = 321;
constexpr U32 kErrorIdentifier = 456;

constexpr U32 kPayloadBytes = 8;
constexpr U32 kMaxRun = 5;
// The cut-short frame loses this many levels at the end of its stuffed part.
constexpr std::size_t kErrorCutLevels = 9;

// These lengths count nominal bit times, so the gaps and the error flag scale with headerBitRate.
constexpr double kLeadInBits = 10.0;
constexpr double kErrorFlagBits = 8.0;
constexpr double kGapAfterErrorBits = 40.0;
constexpr double kGapAtCycleEndBits = 100.0;

constexpr U16 kCrc15Polynomial = 0x4599;
// The arbitration field's levels: the identifier (with SRR and IDE between its two
// parts in extended format) and RTR.
void AppendArbitrationLevels(std::vector<BitState>& levels, U32 identifier, bool extended,
                             bool remote, BitState recessive, BitState dominant) {
  auto level_of = [&](bool bit) { return bit ? recessive : dominant; };
  if (!extended) {
    // 0x400 is bit 10, so the 11 identifier bits go out most significant first: 123 gives
    // 00001111011, with 1 as recessive.
    for (U32 mask = 0x400; mask != 0; mask >>= 1) {
      levels.push_back(level_of((identifier & mask) != 0));
    }
  } else {
    // Starts at bit 28 of the 29-bit identifier. The mask is shared by both loops: after 11 shifts
    // it stands at 0x20000, bit 17, where the 18-bit part begins. An identifier as small as 321
    // lies wholly in that second part, so its first 11 levels are dominant.
    U32 mask = 0x10000000;
    for (U32 i = 0; i < 11; ++i, mask >>= 1) {
      levels.push_back(level_of((identifier & mask) != 0));
    }
    levels.push_back(recessive); // SRR
    levels.push_back(recessive); // IDE
    for (U32 i = 0; i < 18; ++i, mask >>= 1) {
      levels.push_back(level_of((identifier & mask) != 0));
    }
  }
  levels.push_back(level_of(remote)); // RTR
}

} // namespace

CAN_FDSimulationDataGenerator::CAN_FDSimulationDataGenerator()
    : settings(nullptr), simulationSampleRate(0), payloadCounter(0) {}

CAN_FDSimulationDataGenerator::~CAN_FDSimulationDataGenerator() = default;

void CAN_FDSimulationDataGenerator::Initialize(U32 simulation_sample_rate,
                                               CAN_FDAnalyzerSettings* analyzer_settings) {
  simulationSampleRate = simulation_sample_rate;
  // The pointer is kept and read again for every frame, so the settings object must stay alive as
  // long as frames are generated.
  settings = analyzer_settings;

  // One half period of this clock is one nominal bit time.
  bitClock.Init(static_cast<double>(settings->headerBitRate), simulationSampleRate);

  simulationData.SetChannel(settings->canChannel);
  simulationData.SetSampleRate(simulationSampleRate);
  // The line has to start at the idle level, since WriteFrame makes stuff bits and flag edges by
  // toggling from the current state.
  simulationData.SetInitialBitState(settings->Recessive());

  simulationData.Advance(bitClock.AdvanceByHalfPeriod(kLeadInBits));
  payloadCounter = 0;
}

U32 CAN_FDSimulationDataGenerator::Generate(U64 requested_sample, U32 sample_rate,
                                            SimulationChannelDescriptor** channels) {
  // The request counts samples at the caller's rate, while simulationData counts them at
  // simulationSampleRate; the loop below needs both in the same unit.
  const U64 target = AnalyzerHelpers::AdjustSimulationTargetSample(requested_sample, sample_rate,
                                                                   simulationSampleRate);
  std::vector<U8> data;
  const std::vector<U8> empty_data;

  // Whole cycles only, so the line may run up to one cycle past the target.
  while (simulationData.GetCurrentSampleNumber() < target) {
    data.clear();
    for (U32 i = 0; i < kPayloadBytes; ++i) {
      // The cast wraps past 255. The first cycle sends 0 to 7, the next 1 to 8, and a counter of
      // 250 gives 250 to 255, then 0 and 1.
      data.push_back(static_cast<U8>(payloadCounter + i));
    }
    payloadCounter = static_cast<U8>(payloadCounter + 1);

    BuildFrame(kBaseIdentifier, false, false, data, true);
    WriteFrame(false);
    BuildFrame(kExtendedIdentifier, true, false, data, true);
    WriteFrame(false);
    BuildFrame(kErrorIdentifier, true, false, data, true);
    WriteFrame(true);

    // WriteFrame(true) ends by releasing the line to recessive, and this advance stretches that
    // level into an idle gap before the next frame.
    simulationData.Advance(bitClock.AdvanceByHalfPeriod(kGapAfterErrorBits));

    BuildFrame(kBaseIdentifier, false, true, empty_data, true);
    WriteFrame(false);
    BuildFrame(kExtendedIdentifier, true, true, empty_data, true);
    WriteFrame(false);

    simulationData.Advance(bitClock.AdvanceByHalfPeriod(kGapAtCycleEndBits));
  }

  *channels = &simulationData;
  return 1;
}

void CAN_FDSimulationDataGenerator::BuildFrame(U32 identifier, bool extended, bool remote,
                                               const std::vector<U8>& data, bool acknowledged) {
  stuffedPartLevels.clear();
  fixedFormLevels.clear();
  sofLevels.clear();
  arbitrationLevels.clear();
  controlLevels.clear();
  dataLevels.clear();
  crcLevels.clear();
  ackLevels.clear();
  eofLevels.clear();

  const BitState recessive = settings->Recessive();
  const BitState dominant = settings->Dominant();
  auto level_of = [&](bool bit) { return bit ? recessive : dominant; };

  sofLevels.push_back(dominant);

  AppendArbitrationLevels(arbitrationLevels, identifier, extended, remote, recessive, dominant);

  // IDE and r0 in base format, r1 and r0 in extended format.
  controlLevels.push_back(dominant);
  controlLevels.push_back(dominant);

  const std::size_t byte_count = data.size();
  if (byte_count > 8) {
    AnalyzerHelpers::Assert("can't sent more than 8 bytes");
  }
  if (remote && byte_count != 0) {
    AnalyzerHelpers::Assert("remote frames can't send data");
  }

  // The four length bits, most significant first: 8 bytes give 1000, and the empty remote frames
  // give 0000.
  for (U32 mask = 8; mask != 0; mask >>= 1) {
    controlLevels.push_back(level_of((byte_count & mask) != 0));
  }

  if (!remote) {
    for (const U8 byte : data) {
      for (U32 mask = 0x80; mask != 0; mask >>= 1) {
        dataLevels.push_back(level_of((byte & mask) != 0));
      }
    }
  }

  // Must come after the data levels, which the CRC covers, and before the ACK and EOF levels are
  // added, because it puts the CRC delimiter first in fixedFormLevels.
  AssembleFrame();

  // An acknowledged frame has a dominant slot, hence the negation.
  ackLevels.push_back(level_of(!acknowledged)); // ACK slot
  ackLevels.push_back(recessive);               // ACK delimiter
  eofLevels.assign(7, recessive);

  fixedFormLevels.insert(fixedFormLevels.end(), ackLevels.begin(), ackLevels.end());
  fixedFormLevels.insert(fixedFormLevels.end(), eofLevels.begin(), eofLevels.end());
}

void CAN_FDSimulationDataGenerator::AssembleFrame() {
  stuffedPartLevels.insert(stuffedPartLevels.end(), sofLevels.begin(), sofLevels.end());
  stuffedPartLevels.insert(stuffedPartLevels.end(), arbitrationLevels.begin(),
                           arbitrationLevels.end());
  stuffedPartLevels.insert(stuffedPartLevels.end(), controlLevels.begin(), controlLevels.end());
  stuffedPartLevels.insert(stuffedPartLevels.end(), dataLevels.begin(), dataLevels.end());

  // Taken over the unstuffed levels from SOF to the end of the data, before the CRC's own levels
  // are appended to the same vector.
  const U16 crc = ComputeCrc15(stuffedPartLevels, static_cast<U32>(stuffedPartLevels.size()));
  for (U16 mask = 0x4000; mask != 0; mask >>= 1) {
    crcLevels.push_back((crc & mask) != 0 ? settings->Recessive() : settings->Dominant());
  }
  stuffedPartLevels.insert(stuffedPartLevels.end(), crcLevels.begin(), crcLevels.end());

  fixedFormLevels.push_back(settings->Recessive()); // CRC delimiter
}

U16 CAN_FDSimulationDataGenerator::ComputeCrc15(const std::vector<BitState>& levels,
                                                U32 count) const {
  // Recessive counts as 1 whatever the line's polarity, so an inverted line yields the same CRC.
  const BitState recessive = settings->Recessive();
  U16 crc = 0;
  for (U32 i = 0; i < count; ++i) {
    bool bit = levels[i] == recessive;
    // The bit about to leave the 15-bit register is combined with the incoming one, so it must be
    // tested before the shift. From 0, a recessive bit gives 0x4599; a dominant bit after it still
    // applies the polynomial, because 0x4000 is set, and the result is 0x4EAB once masked.
    if ((crc & 0x4000) != 0) {
      bit = !bit;
    }
    crc = static_cast<U16>(crc << 1);
    if (bit) {
      crc ^= kCrc15Polynomial;
    }
  }
  // The shifts also move values into bit 15, which is not part of the CRC.
  return static_cast<U16>(crc & 0x7FFF);
}

void CAN_FDSimulationDataGenerator::WriteFrame(bool errorFrame) {
  // Each bit is written by completing the previous one (the advance) and then setting
  // its own level, so the last level set stays open until the next write.
  const BitState recessive = settings->Recessive();
  // Both runs start at zero, so the recessive end of the previous frame does not count towards
  // stuffing.
  U32 recessiveRun = 0;
  U32 dominantRun = 0;

  std::size_t count = stuffedPartLevels.size();
  if (errorFrame) {
    // An extended frame with 8 data bytes has 118 levels here: 1 SOF, 32 arbitration, 6 control,
    // 64 data and 15 CRC. Cutting 9 leaves 109, so the frame breaks off after six CRC bits.
    count -= kErrorCutLevels;
  }

  for (std::size_t i = 0; i < count; ++i) {
    const BitState level = stuffedPartLevels[i];
    if (recessiveRun == kMaxRun) {
      simulationData.Advance(bitClock.AdvanceByHalfPeriod(1.0));
      simulationData.Transition();
      // The stuff bit is itself the first bit of the new run. After five recessive bits and a
      // dominant stuff bit, four more dominant levels make a run of five and call for another
      // stuff bit.
      recessiveRun = 0;
      dominantRun = 1;
    }
    if (dominantRun == kMaxRun) {
      simulationData.Advance(bitClock.AdvanceByHalfPeriod(1.0));
      simulationData.Transition();
      dominantRun = 0;
      recessiveRun = 1;
    }
    if (level == recessive) {
      ++recessiveRun;
      dominantRun = 0;
    } else {
      ++dominantRun;
      recessiveRun = 0;
    }
    simulationData.Advance(bitClock.AdvanceByHalfPeriod(1.0));
    simulationData.TransitionIfNeeded(level);
  }

  if (!errorFrame) {
    // A run of five at the end of the CRC sequence still needs its stuff bit.
    if (recessiveRun == kMaxRun || dominantRun == kMaxRun) {
      simulationData.Advance(bitClock.AdvanceByHalfPeriod(1.0));
      simulationData.Transition();
    }
    // These levels bypass the run counters: the seven recessive EOF levels must stay unbroken.
    for (const BitState level : fixedFormLevels) {
      simulationData.Advance(bitClock.AdvanceByHalfPeriod(1.0));
      simulationData.TransitionIfNeeded(level);
    }
    return;
  }

  // Error flag: hold the bus dominant well past the six bit times that mark an error.
  if (simulationData.GetCurrentBitState() != settings->Dominant()) {
    simulationData.Advance(bitClock.AdvanceByHalfPeriod(1.0));
    simulationData.Transition();
  }
  // If the last frame bit was already dominant, its own bit time is the first of these eight;
  // otherwise the eight start at the edge just made. The transition after them returns the line to
  // recessive.
  simulationData.Advance(bitClock.AdvanceByHalfPeriod(kErrorFlagBits));
  simulationData.Transition();
}
