/*
 * Turns a frame's data bytes into signal values and their text. Decode picks the signals the frame
 * carries, ReadBits lifts each one's raw bits out of the bytes, and Convert derives the raw
 * number, the scaled value and the table text from them. The raw bits stay in the result beside
 * the doubles, so that integers can later be printed without rounding.
 */
#include "SignalDecoder.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace canfdhost::dbc {

// Joins the bytes the signal touches into one word, drops the `shift` bits below the signal and
// masks off what lies above it. Intel bytes 34 12 and Motorola bytes 12 34 (hex) both join to
// 0x1234; with shift 4 and length 8 that gives 0x123, then 0x23.
std::uint64_t ReadBits(const Signal& signal, const std::uint8_t* data) {
  const std::uint8_t* bytes = data + signal.firstByte;
  const unsigned count = signal.byteCount;
  const unsigned head = count < 8 ? count : 8;
  std::uint64_t value = 0;
  if (signal.order == ByteOrder::Intel) {
    for (unsigned i = 0; i < head; ++i) {
      value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    }
    value >>= signal.shift;
    if (count == 9) { // a 64-bit run that does not start on a byte; shift is at least 1
      value |= static_cast<std::uint64_t>(bytes[8]) << (64 - signal.shift);
    }
  } else {
    for (unsigned i = 0; i < head; ++i) {
      value = (value << 8) | bytes[i];
    }
    if (count == 9) { // shift is at least 1 here, as the run does not end on a byte
      // The left shift pushes out the 8 - shift bits above the signal and makes room for the top
      // bits of the ninth byte.
      value = (value << (8 - signal.shift)) | (bytes[8] >> signal.shift);
    } else {
      value >>= signal.shift;
    }
  }
  // Shifting a 64-bit one by 64 is undefined, so a full-width signal skips the mask.
  return signal.length == 64 ? value : value & ((std::uint64_t{1} << signal.length) - 1);
}

namespace {

void Convert(const Signal& signal, SignalValue& out) {
  const std::uint64_t bits = out.bits;
  switch (signal.kind) {
  case ValueKind::Float32: {
    const std::uint32_t word = static_cast<std::uint32_t>(bits);
    float number = 0;
    std::memcpy(&number, &word, sizeof number);
    out.raw = number;
    break;
  }
  case ValueKind::Float64: {
    double number = 0;
    std::memcpy(&number, &bits, sizeof number);
    out.raw = number;
    break;
  }
  case ValueKind::Integer:
    // ReadBits left nothing above the signal, so this shift leaves just the sign bit. For length
    // 8, 0xFB has it set and becomes 0xFFFFFFFFFFFFFFFB, which is -5.
    if (signal.isSigned && signal.length < 64 && (bits >> (signal.length - 1)) != 0) {
      out.bits = bits | ~((std::uint64_t{1} << signal.length) - 1); // sign-extended
    }
    out.raw = signal.isSigned ? static_cast<double>(static_cast<std::int64_t>(out.bits))
                              : static_cast<double>(out.bits);
    if (!signal.values.empty()) {
      out.text = signal.TextFor(static_cast<std::int64_t>(out.bits));
    }
    break;
  }
  out.value = out.raw * signal.factor + signal.offset;
}

} // namespace

void SignalDecoder::Decode(const Message& message, const std::uint8_t* data, std::size_t length,
                           std::vector<SignalValue>& out) {
  out.clear();
  const std::size_t count = message.signals.size();
  const Signal* signals = message.signals.data();
  bool multiplexed = false;
  for (std::size_t i = 0; i < count; ++i) {
    multiplexed = multiplexed || signals[i].isMultiplexed;
  }
  if (multiplexed) {
    // Clears what the previous message left behind. The vector is a member so that its memory is
    // reused from frame to frame.
    state_.assign(count, 0);
  }
  // Whether a multiplexed signal is shown: its multiplexer is, is in the frame, and
  // reads one of the signal's selector values.
  const auto shown = [&](std::size_t index, const auto& self) -> bool {
    // Remembers the answer, so a multiplexer shared by many signals is worked out once per frame.
    // The reference stays valid through the recursion, as the vector is not resized there.
    std::uint8_t& state = state_[index];
    if (state == 0) {
      const Signal& signal = signals[index];
      bool on = true;
      if (signal.isMultiplexed) {
        const Signal& selector = signals[signal.multiplexer];
        // The length test comes before ReadBits, which would otherwise read past the data. A
        // multiplexer that is itself not shown hides the signals below it.
        on = self(static_cast<std::size_t>(signal.multiplexer), self) &&
             selector.bytesNeeded <= length;
        if (on) {
          // The selector is compared as unsigned raw bits, without sign or scaling.
          const std::uint64_t value = ReadBits(selector, data);
          on = false;
          for (const ValueRange& range : signal.selectors) {
            on = on || (value >= range.low && value <= range.high);
          }
        }
      }
      state = on ? 1 : 2;
    }
    return state == 1;
  };
  for (std::size_t i = 0; i < count; ++i) {
    const Signal& signal = signals[i];
    if (multiplexed && !shown(i, shown)) {
      continue;
    }
    SignalValue& value = out.emplace_back();
    // The result points into the message, so the database must outlive it.
    value.signal = &signal;
    // For a signal beyond the data the numbers stay 0 and the text null; inFrame tells this from a
    // real zero.
    value.inFrame = signal.bytesNeeded <= length;
    if (value.inFrame) {
      value.bits = ReadBits(signal, data);
      Convert(signal, value);
    }
  }
}

void AppendNumber(std::string& text, double value) {
  if (std::isnan(value)) {
    text += "nan";
  } else if (std::isinf(value)) {
    text += value < 0 ? "-inf" : "inf";
  } else if (value == 0) {
    text += '0'; // also for -0
  } else {
    // Sign, 15 digits, point and an exponent such as e-308 take 22 characters at most, so the
    // conversion cannot run out of room.
    char digits[32];
    const auto end =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, 15).ptr;
    text.append(digits, end);
  }
}

std::string FormatNumber(double value) {
  std::string text;
  AppendNumber(text, value);
  return text;
}

void SignalValue::AppendRaw(std::string& out) const {
  if (signal->kind != ValueKind::Integer) {
    AppendNumber(out, raw);
    return;
  }
  // The longest texts, 18446744073709551615 and -9223372036854775808, have 20 characters.
  char digits[24];
  const auto end =
      signal->isSigned
          ? std::to_chars(digits, digits + sizeof digits, static_cast<std::int64_t>(bits)).ptr
          : std::to_chars(digits, digits + sizeof digits, bits).ptr;
  out.append(digits, end);
}

void SignalValue::AppendValue(std::string& out) const {
  // Going through the double would round large integers: 9007199254740993 has no exact double.
  if (signal->kind == ValueKind::Integer && signal->factor == 1 && signal->offset == 0) {
    AppendRaw(out);
  } else {
    AppendNumber(out, value);
  }
}

std::string SignalValue::RawText() const {
  std::string out;
  AppendRaw(out);
  return out;
}

std::string SignalValue::ValueText() const {
  std::string out;
  AppendValue(out);
  return out;
}

} // namespace canfdhost::dbc
