// Basic types shared by the host library and every analyzer plug-in: integer
// widths, line levels, display bases, marker kinds, channels and result records.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define SDK_API __declspec(dllexport)
#define PLUGIN_EXPORT extern "C" __declspec(dllexport)
#else
#define SDK_API __attribute__((visibility("default")))
#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

using U8 = std::uint8_t;
using U16 = std::uint16_t;
using U32 = std::uint32_t;
using U64 = std::uint64_t;
using S8 = std::int8_t;
using S16 = std::int16_t;
using S32 = std::int32_t;
using S64 = std::int64_t;

// Level of a digital line at one sample.
enum BitState : U8 { LowLevel = 0, HighLevel = 1 };

inline BitState InvertBitState(BitState state) {
  return state == LowLevel ? HighLevel : LowLevel;
}

// Number base in which the user wants values shown.
enum DisplayBase : U8 { Binary = 0, Decimal = 1, Hexadecimal = 2, ASCII = 3, AsciiHex = 4 };

// Shape of a mark drawn on the waveform at one sample.
enum MarkerType : U8 {
  BitDot = 0,         // an ordinary bit sampling point
  ErrorDot = 1,       // a sampling point that read something wrong
  BitSquare = 2,      // a square mark
  ErrorSquare = 3,    // a square mark in the error colour
  RisingArrow = 4,    // an arrow pointing up
  FallingArrow = 5,   // an arrow pointing down
  CrossMark = 6,      // a cross
  HighlightedBit = 7, // a bit to be told apart from its neighbours (a stuff bit)
  StartMark = 8,      // the start of something
  StopMark = 9,       // the end of something
};

enum ChannelDataType : U8 { AnalogChannel = 0, DigitalChannel = 1 };

// Names one recorded line: the device that recorded it and its index there.
class SDK_API Channel {
public:
  Channel();
  Channel(U64 device_id, U32 channel_index, ChannelDataType data_type);
  Channel(const Channel& other) = default;
  Channel& operator=(const Channel& other) = default;
  ~Channel() = default;

  bool operator==(const Channel& other) const;
  bool operator!=(const Channel& other) const { return !(*this == other); }

  U64 deviceId;
  U32 channelIndex;
  ChannelDataType dataType;
};

// One result record as the host stores it. Every field is zero after construction.
class SDK_API Frame {
public:
  Frame() : startSample(0), endSample(0), word1(0), word2(0), type(0), flags(0) {}
  bool HasFlag(U8 flag) const;

  U64 startSample; // first sample of the record, inclusive
  U64 endSample;   // last sample of the record, inclusive
  U64 word1;
  U64 word2;
  U8 type;
  U8 flags;
};
