/*
 * Builds and reads the payloads of single stream messages. It has big-endian integer and float
 * helpers, JSON and UTF-8 text bodies, and fixed-layout input events, pings, display and modifier
 * selections and video frames. The fixed-layout parsers return nothing when the payload is shorter
 * than their fixed part and ignore bytes beyond what they read.
 */
#include "protocol/Payload.h"

#include <cmath>

namespace lumora {

void appendU16(Bytes& out, uint16_t value) {
  // Big-endian: 0x1234 appends 0x12, then 0x34.
  out.push_back(uint8_t(value >> 8));
  out.push_back(uint8_t(value));
}

void appendU32(Bytes& out, uint32_t value) {
  uint8_t raw[4];
  storeU32(raw, value);
  out.insert(out.end(), raw, raw + 4);
}

void appendU64(Bytes& out, uint64_t value) {
  uint8_t raw[8];
  storeU64(raw, value);
  out.insert(out.end(), raw, raw + 8);
}

void appendF32(Bytes& out, float value) { appendU32(out, f32Bits(value)); }

std::optional<uint16_t> readU16(std::span<const uint8_t> bytes, size_t offset) {
  // offset > size is tested first so that size - offset cannot underflow. offset == size passes
  // that test and then fails the length test.
  if (offset > bytes.size() || bytes.size() - offset < 2) return std::nullopt;
  return uint16_t((bytes[offset] << 8) | bytes[offset + 1]);
}

std::optional<uint32_t> readU32(std::span<const uint8_t> bytes, size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return std::nullopt;
  return loadU32(bytes.data() + offset);
}

std::optional<uint64_t> readU64(std::span<const uint8_t> bytes, size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 8) return std::nullopt;
  return loadU64(bytes.data() + offset);
}

std::optional<float> readF32(std::span<const uint8_t> bytes, size_t offset) {
  auto bits = readU32(bytes, offset);
  if (!bits) return std::nullopt;
  return f32FromBits(*bits);
}

Bytes jsonPayload(const nlohmann::json& object) {
  // Compact output with no indentation. ensure_ascii false keeps non-ASCII characters as UTF-8,
  // and invalid UTF-8 in strings is replaced instead of throwing.
  const std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return Bytes(text.begin(), text.end());
}

std::optional<nlohmann::json> parseJsonObject(std::span<const uint8_t> payload) {
  // A parse error gives a discarded value, which is not an object, so bad JSON and valid
  // non-object JSON both return nothing.
  auto value = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

bool isValidUtf8(std::span<const uint8_t> bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    uint32_t cp;
    // 0xC0 and 0xC1 are left out because they can only start overlong two-byte forms.
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3, cp = b & 0x07;
    } else {
      return false;  // continuation byte, overlong lead or beyond U+10FFFF
    }
    // n - i counts the lead byte too, so it must exceed extra. For example, a three-byte lead
    // (extra 2) at i = n - 2 fails.
    if (n - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const uint8_t c = bytes[i + k];
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, code points above U+10FFFF and surrogates. For
    // example, E0 80 80 decodes to 0 and fails.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

std::optional<std::string> parseUtf8Text(std::span<const uint8_t> payload) {
  if (!isValidUtf8(payload)) return std::nullopt;
  return std::string(payload.begin(), payload.end());
}

Bytes textPayload(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes mouseMovePayload(float x, float y) {
  Bytes out;
  out.reserve(8);
  appendF32(out, x);
  appendF32(out, y);
  return out;
}

std::optional<MouseMove> parseMouseMove(std::span<const uint8_t> payload) {
  if (payload.size() < 8) return std::nullopt;
  // Both reads fall within bounds after the size check.
  return MouseMove{*readF32(payload, 0), *readF32(payload, 4)};
}

Bytes mouseButtonPayload(bool right, bool pressed) { return Bytes{uint8_t(right ? 1 : 0), uint8_t(pressed ? 1 : 0)}; }

std::optional<MouseButton> parseMouseButton(std::span<const uint8_t> payload) {
  if (payload.size() < 2) return std::nullopt;
  // Any byte other than 1 reads as false.
  return MouseButton{payload[0] == 1, payload[1] == 1};
}

Bytes scrollPayload(float dx, float dy, std::optional<ScrollPhase> phase) {
  Bytes out;
  out.reserve(9);
  appendF32(out, dx);
  appendF32(out, dy);
  // The phase byte is optional; leaving it out gives an 8-byte payload.
  if (phase) out.push_back(static_cast<uint8_t>(*phase));
  return out;
}

std::optional<Scroll> parseScroll(std::span<const uint8_t> payload) {
  if (payload.size() < 8) return std::nullopt;
  Scroll scroll{*readF32(payload, 0), *readF32(payload, 4), ScrollPhase::changed};
  // A missing phase byte, or a value above 5, leaves the phase at changed.
  if (payload.size() >= 9 && payload[8] <= 5) scroll.phase = static_cast<ScrollPhase>(payload[8]);
  return scroll;
}

Bytes keyEventPayload(uint16_t keyCode, bool down) {
  Bytes out;
  out.reserve(3);
  appendU16(out, keyCode);
  out.push_back(down ? 1 : 0);
  return out;
}

std::optional<KeyEvent> parseKeyEvent(std::span<const uint8_t> payload) {
  if (payload.size() < 3) return std::nullopt;
  return KeyEvent{*readU16(payload, 0), payload[2] == 1};
}

Bytes pingPayload(uint64_t nanoseconds) {
  Bytes out;
  out.reserve(8);
  appendU64(out, nanoseconds);
  return out;
}

std::optional<uint64_t> parsePing(std::span<const uint8_t> payload) { return readU64(payload, 0); }

Bytes selectDisplayPayload(uint8_t index) { return Bytes{index}; }

std::optional<uint8_t> parseSelectDisplay(std::span<const uint8_t> payload) {
  if (payload.empty()) return std::nullopt;
  return payload[0];
}

// Bits outside ModifierBits::all are cleared on both the encoding and parsing side.
Bytes modifiersPayload(uint8_t bits) { return Bytes{uint8_t(bits & ModifierBits::all)}; }

std::optional<uint8_t> parseModifiers(std::span<const uint8_t> payload) {
  if (payload.empty()) return std::nullopt;
  return uint8_t(payload[0] & ModifierBits::all);
}

uint64_t presentationMicros(double seconds) {
  // !(seconds > 0) also catches NaN, since every comparison with NaN is false.
  if (!(seconds > 0)) return 0;  // negative and NaN
  const double micros = std::trunc(seconds * 1'000'000.0);
  // The double nearest UINT64_MAX is 2^64, which a uint64_t cannot hold, so values at or above it
  // saturate instead of converting with undefined behaviour.
  if (micros >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(micros);
}

std::optional<VideoFrame> parseVideoFrame(std::span<const uint8_t> payload) {
  if (payload.size() < 8) return std::nullopt;
  // The first 8 bytes are the big-endian timestamp; the rest is a view into the payload, not a
  // copy.
  return VideoFrame{loadU64(payload.data()), payload.subspan(8)};
}

}  // namespace lumora
