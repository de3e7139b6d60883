#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "core/Bytes.h"

// Payload building blocks shared by host and controller: big-endian integers,
// float32 bit patterns, JSON objects and the fixed binary layouts of the input
// messages. Readers are bounds-checked and answer nothing when the payload is
// too short for its layout (the receiver then ignores the message); extra
// bytes are ignored. Nothing here throws.
namespace lumora {

void appendU16(Bytes& out, uint16_t value);
void appendU32(Bytes& out, uint32_t value);
void appendU64(Bytes& out, uint64_t value);
void appendF32(Bytes& out, float value);  // IEEE-754 bit pattern, big-endian

inline void storeU32(uint8_t* out, uint32_t v) {
  out[0] = uint8_t(v >> 24), out[1] = uint8_t(v >> 16), out[2] = uint8_t(v >> 8), out[3] = uint8_t(v);
}
inline void storeU64(uint8_t* out, uint64_t v) {
  storeU32(out, uint32_t(v >> 32));
  storeU32(out + 4, uint32_t(v));
}
inline uint32_t loadU32(const uint8_t* in) {
  return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | uint32_t(in[3]);
}
inline uint64_t loadU64(const uint8_t* in) { return (uint64_t(loadU32(in)) << 32) | loadU32(in + 4); }

std::optional<uint16_t> readU16(std::span<const uint8_t> bytes, size_t offset = 0);
std::optional<uint32_t> readU32(std::span<const uint8_t> bytes, size_t offset = 0);
std::optional<uint64_t> readU64(std::span<const uint8_t> bytes, size_t offset = 0);
std::optional<float> readF32(std::span<const uint8_t> bytes, size_t offset = 0);

// JSON payloads: UTF-8 text of one object. Strings that are not valid UTF-8
// are written with U+FFFD rather than failing.
Bytes jsonPayload(const nlohmann::json& object);
// Nothing unless the payload parses and is a JSON object.
std::optional<nlohmann::json> parseJsonObject(std::span<const uint8_t> payload);

// Text payloads (`text`, `clipboard`, `action`): nothing for invalid UTF-8.
bool isValidUtf8(std::span<const uint8_t> bytes);
std::optional<std::string> parseUtf8Text(std::span<const uint8_t> payload);
Bytes textPayload(std::string_view text);

// mouseMove: x, y as float32 (8 bytes), normalised 0…1, origin top-left.
struct MouseMove {
  float x = 0, y = 0;
};
Bytes mouseMovePayload(float x, float y);
std::optional<MouseMove> parseMouseMove(std::span<const uint8_t> payload);

// mouseButton: button byte (1 = right, anything else = left), state byte
// (1 = pressed, anything else = released).
struct MouseButton {
  bool right = false;
  bool pressed = false;
};
Bytes mouseButtonPayload(bool right, bool pressed);
std::optional<MouseButton> parseMouseButton(std::span<const uint8_t> payload);

enum class ScrollPhase : uint8_t {
  changed = 0,
  began = 1,
  ended = 2,
  momentumBegan = 3,
  momentumContinues = 4,
  momentumEnded = 5,
};
// scroll: dx, dy as float32, then an optional phase byte (absent or unknown
// values read as `changed`).
struct Scroll {
  float dx = 0, dy = 0;
  ScrollPhase phase = ScrollPhase::changed;
};
Bytes scrollPayload(float dx, float dy, std::optional<ScrollPhase> phase = std::nullopt);
std::optional<Scroll> parseScroll(std::span<const uint8_t> payload);

// keyEvent: 16-bit virtual key code, state byte (1 = down, anything else = up).
struct KeyEvent {
  uint16_t keyCode = 0;
  bool down = false;
};
Bytes keyEventPayload(uint16_t keyCode, bool down);
std::optional<KeyEvent> parseKeyEvent(std::span<const uint8_t> payload);

// ping (and the echoed pong): the controller's monotonic clock in nanoseconds.
Bytes pingPayload(uint64_t nanoseconds);
std::optional<uint64_t> parsePing(std::span<const uint8_t> payload);

// selectDisplay: one byte, the 0-based display index.
Bytes selectDisplayPayload(uint8_t index);
std::optional<uint8_t> parseSelectDisplay(std::span<const uint8_t> payload);

// modifiers: one byte; only the five defined bits are kept.
namespace ModifierBits {
constexpr uint8_t command = 0x01, option = 0x02, control = 0x04, shift = 0x08, function = 0x10;
constexpr uint8_t all = 0x1F;
}  // namespace ModifierBits
Bytes modifiersPayload(uint8_t bits);
std::optional<uint8_t> parseModifiers(std::span<const uint8_t> payload);

// frame: 8-byte presentation time in microseconds, then one Annex-B access unit.
// Seconds to microseconds: negative (and NaN) give 0, truncated toward zero.
uint64_t presentationMicros(double seconds);
struct VideoFrame {
  uint64_t presentationMicros = 0;
  std::span<const uint8_t> accessUnit;  // points into the parsed payload
};
std::optional<VideoFrame> parseVideoFrame(std::span<const uint8_t> payload);

// fileEnd: an empty payload means finished, anything else cancelled.
inline bool isFileCancelled(std::span<const uint8_t> payload) { return !payload.empty(); }

inline uint32_t f32Bits(float value) { return std::bit_cast<uint32_t>(value); }
inline float f32FromBits(uint32_t bits) { return std::bit_cast<float>(bits); }

}  // namespace lumora
