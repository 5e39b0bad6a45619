/*
 * Builds channels, compares them by device, index and data type together, and tests frame flags.
 */
#include "AnalyzerTypes.h"

Channel::Channel() : deviceId(0), channelIndex(0), dataType(DigitalChannel) {}

Channel::Channel(U64 device_id, U32 channel_index, ChannelDataType data_type)
    : deviceId(device_id), channelIndex(channel_index), dataType(data_type) {}

bool Channel::operator==(const Channel& other) const {
  return deviceId == other.deviceId && channelIndex == other.channelIndex &&
         dataType == other.dataType;
}

bool Frame::HasFlag(U8 flag) const {
  // One shared bit suffices when flag combines several; a zero flag never matches.
  return (flags & flag) != 0;
}
