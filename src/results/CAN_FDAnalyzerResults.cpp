#include "CAN_FDAnalyzerResults.h"

#include <sstream>
#include <string>

#include "AnalyzerHelpers.h"
#include "CAN_FDAnalyzer.h"
#include "CanFieldKind.h"

namespace {

constexpr U32 kTextCapacity = 128;

// Bit width handed to the number formatter for each kind that carries a number
// (kinds 0 to 6). The widths are fixed per kind, whatever the frame's format.
constexpr U32 kNumberBits[] = {
    12, // StandardId
    32, // ExtendedId
    12, // FdStandardId
    32, // FdExtendedId
    4,  // ControlField
    8,  // DataByteField
    15, // CrcField
};

bool HasNumber(U8 type) {
  return type <= CrcField;
}

bool IsIdentifier(U8 type) {
  return type <= FdExtendedId;
}

// Wording of the identifier labels and table text, per identifier kind.
struct IdentifierWords {
  const char* shortLabel;
  const char* mediumLabel;
  const char* longLabel;
  const char* tableText;
};

constexpr IdentifierWords kIdentifierWords[] = {
    {"Id: ", "Identifier: ", "11-bit CAN Identifier: ", "Standard CAN Identifier: "},
    {"Id: ", "Identifier: ", "29-bit CAN Identifier: ", "Extended CAN Identifier: "},
    {"FD-Id: ", "FD-Identifier: ", "11-bit CAN-FD Identifier: ", "11-bit FD-CAN Identifier: "},
    {"FD-Id: ", "FD-Identifier: ", "29-bit CAN-FD Identifier: ", "29-bit FD-CAN Identifier: "},
};

const char* AckText(const Frame& frame) {
  return frame.word1 != 0 ? "ACK" : "NAK";
}

// The labels of an identifier's bubble, shortest first.
void AddIdentifierLabels(AnalyzerResults& results, const Frame& frame, const std::string& number) {
  const IdentifierWords& words = kIdentifierWords[frame.type];
  results.AddResultString("Id");
  results.AddResultString((words.shortLabel + number).c_str());
  results.AddResultString((words.mediumLabel + number).c_str());
  std::string longest = words.longLabel + number;
  if (frame.HasFlag(RemoteFlag)) {
    longest += " (RTR)";
  }
  results.AddResultString(longest.c_str());
}

// The labels of the other fields' bubbles, shortest first.
void AddFieldLabels(AnalyzerResults& results, const Frame& frame, const std::string& number) {
  auto add = [&results](const std::string& label) { results.AddResultString(label.c_str()); };
  switch (frame.type) {
  case ControlField:
    add("Ctrl");
    add("Ctrl: " + number);
    // The longest label continues the third one.
    add("Control Field: " + number);
    add("Control Field: " + number + " bytes");
    break;
  case DataByteField:
    add(number);
    add("Data: " + number);
    add("Data Field Byte: " + number);
    break;
  case CrcField:
    add("CRC");
    add("CRC: " + number);
    add("CRC value: " + number);
    break;
  case AckField:
    add(AckText(frame));
    break;
  case ErrorFrame:
    add("E");
    add("Error");
    break;
  default:
    break;
  }
}

// Appends the number text of `frame`'s value to `field`.
void PutNumber(std::string& field, const Frame& frame, DisplayBase display_base, U32 bits) {
  char number_str[kTextCapacity];
  AnalyzerHelpers::GetNumberString(frame.word1, display_base, bits, number_str, kTextCapacity);
  field += number_str;
}

// Puts one column's text into the row as RFC 4180 has it: in double quotes, with its
// quotes doubled, when it holds a comma, a quote or a line end (the ASCII bases show
// such data bytes as themselves); as it is otherwise.
void PutField(std::stringstream& ss, const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) {
    ss << field;
    return;
  }
  ss << '"';
  for (const char c : field) {
    if (c == '"') {
      ss << '"';
    }
    ss << c;
  }
  ss << '"';
}

// Puts the data bytes column from the record at `cursor` on, the bytes separated by
// single blanks; returns the record the cursor is left on. The cursor stays on the last
// byte when the packet ends with one, so the CRC and ACK columns then stay empty.
Frame PutDataBytes(const AnalyzerResults& results, std::stringstream& ss, U64& cursor,
                   U64 last_frame_id, DisplayBase display_base) {
  Frame frame = results.GetFrame(cursor);
  std::string field;
  while (frame.type == DataByteField) {
    PutNumber(field, frame, display_base, kNumberBits[DataByteField]);
    if (cursor == last_frame_id) {
      break;
    }
    ++cursor;
    frame = results.GetFrame(cursor);
    if (frame.type == DataByteField) {
      field += ' ';
    }
  }
  PutField(ss, field);
  return frame;
}

// Puts the columns of one export row after its Type column into `ss`: identifier,
// control, data bytes, CRC and ACK, each taken from the record at the cursor when it
// is of the column's kind. The row stops early once the packet's records run out.
void PutRowFields(const AnalyzerResults& results, std::stringstream& ss, U64 first_frame_id,
                  U64 last_frame_id, DisplayBase display_base) {
  U64 cursor = first_frame_id;
  std::string field;

  Frame frame = results.GetFrame(cursor);
  ss << ",";
  if (IsIdentifier(frame.type)) {
    PutNumber(field, frame, display_base, kNumberBits[frame.type]);
    PutField(ss, field);
    ++cursor;
  }
  if (cursor > last_frame_id) {
    return;
  }

  frame = results.GetFrame(cursor);
  ss << ",";
  if (frame.type == ControlField) {
    field.clear();
    PutNumber(field, frame, display_base, kNumberBits[ControlField]);
    PutField(ss, field);
    ++cursor;
  }
  ss << ",";
  if (cursor > last_frame_id) {
    return;
  }

  frame = PutDataBytes(results, ss, cursor, last_frame_id, display_base);
  // The walk has left `frame` holding the record at the cursor.
  ss << ",";
  if (frame.type == CrcField) {
    field.clear();
    PutNumber(field, frame, display_base, kNumberBits[CrcField]);
    PutField(ss, field);
    ++cursor;
  }
  if (cursor > last_frame_id) {
    return;
  }

  frame = results.GetFrame(cursor);
  ss << ",";
  if (frame.type == AckField) {
    ss << AckText(frame);
  }
}

void AppendText(const std::string& text, void* file) {
  AnalyzerHelpers::AppendToFile(reinterpret_cast<const U8*>(text.data()),
                                static_cast<U32>(text.size()), file);
}

} // namespace

CAN_FDAnalyzerResults::CAN_FDAnalyzerResults(CAN_FDAnalyzer* owner,
                                             CAN_FDAnalyzerSettings* owner_settings)
    : AnalyzerResults(), settings(owner_settings), analyzer(owner) {}

CAN_FDAnalyzerResults::~CAN_FDAnalyzerResults() = default;

void CAN_FDAnalyzerResults::BuildBubbleText(U64 frame_index, Channel& /*channel*/,
                                            DisplayBase display_base) {
  ClearResultStrings();
  Frame frame = GetFrame(frame_index);

  char number_str[kTextCapacity] = {};
  if (HasNumber(frame.type)) {
    AnalyzerHelpers::GetNumberString(frame.word1, display_base, kNumberBits[frame.type], number_str,
                                     kTextCapacity);
  }

  if (IsIdentifier(frame.type)) {
    AddIdentifierLabels(*this, frame, number_str);
  } else {
    AddFieldLabels(*this, frame, number_str);
  }
}

void CAN_FDAnalyzerResults::WriteExportFile(const char* file, DisplayBase display_base,
                                            U32 /*export_type_user_id*/) {
  std::stringstream ss;
  void* f = AnalyzerHelpers::StartFile(file, false);

  const U64 trigger_sample = analyzer->GetTriggerSample();
  const U32 sample_rate = analyzer->GetSampleRate();

  ss << "Time [s],Packet,Type,Identifier,Control,Data,CRC,ACK\n";

  const U64 num_frames = GetNumFrames();
  const U64 num_packets = GetNumPackets();

  char time_str[kTextCapacity];
  char packet_str[kTextCapacity];
  for (U32 i = 0; i < num_packets; i++) {
    // The previous row goes out only now, so that the last row ends the file
    // without a line feed.
    if (i != 0) {
      ss << "\n";
      AppendText(ss.str(), f);
      ss.str("");
      if (UpdateExportProgressAndCheckForCancel(i, num_packets)) {
        AnalyzerHelpers::EndFile(f);
        return;
      }
    }

    U64 first_frame_id = 0;
    U64 last_frame_id = 0;
    GetFramesContainedInPacket(i, &first_frame_id, &last_frame_id);

    const Frame frame = GetFrame(first_frame_id);
    AnalyzerHelpers::GetTimeString(frame.startSample, trigger_sample, sample_rate, time_str,
                                   kTextCapacity);
    AnalyzerHelpers::GetNumberString(i, Decimal, 0, packet_str, kTextCapacity);
    ss << time_str << "," << packet_str << (frame.HasFlag(RemoteFlag) ? ",REMOTE" : ",DATA");

    PutRowFields(*this, ss, first_frame_id, last_frame_id, display_base);
  }

  AppendText(ss.str(), f);
  UpdateExportProgressAndCheckForCancel(num_frames, num_frames);
  AnalyzerHelpers::EndFile(f);
}

void CAN_FDAnalyzerResults::BuildFrameTabularText(U64 frame_index, DisplayBase display_base) {
  ClearTabularText();
  Frame frame = GetFrame(frame_index);

  char number_str[kTextCapacity] = {};
  if (HasNumber(frame.type)) {
    AnalyzerHelpers::GetNumberString(frame.word1, display_base, kNumberBits[frame.type], number_str,
                                     kTextCapacity);
  }

  // A plain string rather than a string stream, and the same one every call: the table
  // asks for one text per record, millions of them for a long capture, and a stream or a
  // fresh string costs more to set up than the text costs to compose.
  std::string& text = tableText;
  text.clear();
  if (IsIdentifier(frame.type)) {
    text += kIdentifierWords[frame.type].tableText;
    text += number_str;
    if (frame.HasFlag(RemoteFlag)) {
      text += " (RTR)";
    }
  } else {
    switch (frame.type) {
    case ControlField:
      text += "Control Field: ";
      text += number_str;
      text += " bytes";
      break;
    case DataByteField:
      text += "Data Field Byte: ";
      text += number_str;
      break;
    case CrcField:
      text += "CRC value: ";
      text += number_str;
      break;
    case AckField:
      text += AckText(frame);
      break;
    case ErrorFrame:
      text += "Error";
      break;
    default:
      return;
    }
  }
  AddTabularText(text.c_str());
}

void CAN_FDAnalyzerResults::BuildPacketTabularText(U64 /*packet_id*/,
                                                   DisplayBase /*display_base*/) {
  ClearResultStrings();
  AddResultString("not supported");
}

void CAN_FDAnalyzerResults::BuildTransactionTabularText(U64 /*transaction_id*/,
                                                        DisplayBase /*display_base*/) {
  ClearResultStrings();
  AddResultString("not supported");
}
