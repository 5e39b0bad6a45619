// Static helpers the host offers to analyzers: assertions, number and time texts,
// export files and the simulation's sample rate conversion.
#pragma once

#include <functional>

#include "AnalyzerTypes.h"

enum class HostReportKind : U8 { Assertion, FileError };

class SDK_API AnalyzerHelpers {
public:
  // Reports a broken precondition and returns.
  static void Assert(const char* message);

  // Writes `number` in the display base; Hexadecimal and Binary are zero-padded to
  // num_data_bits (0: no padding) and never cut. Never writes more than
  // result_string_max_length bytes, the terminating zero included.
  static void GetNumberString(U64 number, DisplayBase display_base, U32 num_data_bits,
                              char* result_string, U32 result_string_max_length);
  // Seconds from the trigger sample to `sample`, with enough decimals to tell
  // neighbouring samples apart.
  static void GetTimeString(U64 sample, U64 trigger_sample, U32 sample_rate_hz, char* result_string,
                            U32 result_string_max_length);

  // A file that cannot be opened gives null, and is reported; append and end on
  // null do nothing.
  static void* StartFile(const char* file_name, bool is_binary = false);
  static void AppendToFile(const U8* data, U32 data_length, void* file);
  static void EndFile(void* file);

  // The sample in the simulation's own rate that covers `target_sample` at `sample_rate`.
  static U64 AdjustSimulationTargetSample(U64 target_sample, U32 sample_rate,
                                          U32 simulation_sample_rate);

  // Host side: where reports go (by default standard error). Returns the previous one.
  using ReportHandler = std::function<void(HostReportKind kind, const char* message)>;
  static ReportHandler SetReportHandler(ReportHandler handler);
};
