// Turns the records in the host's store into bubble labels, table text and the
// CSV export file.
#pragma once

#include <string>

#include "AnalyzerResults.h"
#include "AnalyzerTypes.h"

class CAN_FDAnalyzer;
class CAN_FDAnalyzerSettings;

class CAN_FDAnalyzerResults : public AnalyzerResults {
public:
  CAN_FDAnalyzerResults(CAN_FDAnalyzer* analyzer, CAN_FDAnalyzerSettings* settings);
  ~CAN_FDAnalyzerResults() override;

  void BuildBubbleText(U64 frame_index, Channel& channel, DisplayBase display_base) override;
  void WriteExportFile(const char* file, DisplayBase display_base,
                       U32 export_type_user_id) override;
  void BuildFrameTabularText(U64 frame_index, DisplayBase display_base) override;
  void BuildPacketTabularText(U64 packet_id, DisplayBase display_base) override;
  void BuildTransactionTabularText(U64 transaction_id, DisplayBase display_base) override;

protected:
  CAN_FDAnalyzerSettings* settings;
  CAN_FDAnalyzer* analyzer;

private:
  // The table text being composed, kept between calls for its memory.
  std::string tableText;
};
