#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

// Session message types and their one-byte wire codes. The codes are a
// contract with peers: never renumber. Code 9, 0 and 31…255 (but for our own
// 0x40) are unassigned;
// frames carrying them are skipped by the frame parser, never reported.
namespace lumora {

enum class StreamMessage : uint8_t {
  hello = 1,
  parameters = 2,
  frame = 3,
  pong = 4,
  challenge = 5,
  authFailed = 6,
  appList = 7,
  kicked = 8,
  auth = 10,  // reserved: nobody sends it, a receiver ignores it
  mouseMove = 11,
  mouseButton = 12,
  scroll = 13,
  keyEvent = 14,
  ping = 15,
  requestIDR = 16,
  text = 17,
  selectDisplay = 18,
  modifiers = 19,
  clipboard = 20,
  action = 21,
  authProof = 22,
  encrypted = 23,
  requestApps = 24,
  appCommand = 25,
  linkProfile = 26,
  windowCommand = 27,
  fileStart = 28,
  fileData = 29,
  fileEnd = 30,
  // Our own addition, outside the codes peers share: the controller's CPace
  // answer at first contact. A peer that does not know it skips it.
  pakeProof = 0x40,
};

constexpr bool isAssignedCode(uint8_t code) {
  return (code >= 1 && code <= 8) || (code >= 10 && code <= 30) || code == 0x40;
}

constexpr std::optional<StreamMessage> streamMessageFromCode(uint8_t code) {
  if (!isAssignedCode(code)) return std::nullopt;
  return static_cast<StreamMessage>(code);
}

constexpr uint8_t codeOf(StreamMessage type) { return static_cast<uint8_t>(type); }

// The handshake messages travel unsealed even once session keys exist; every
// other message is sealed into an `encrypted` envelope after the handshake.
constexpr bool isNeverSealed(StreamMessage type) {
  return type == StreamMessage::challenge || type == StreamMessage::authFailed ||
         type == StreamMessage::authProof || type == StreamMessage::pakeProof;
}

// The case name ("requestIDR"), for log lines; "?" for values outside the enum.
std::string_view nameOf(StreamMessage type);

}  // namespace lumora
