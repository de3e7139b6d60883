#pragma once
#include <cstdint>
#include <string_view>

namespace lumora {

// Where a chosen shortcut goes: the session's `modifiers`, `keyEvent` and
// `action` messages. Implemented by the stream client; called on the thread
// that owns it.
class ShortcutSink {
 public:
  virtual ~ShortcutSink() = default;
  virtual void sendModifiers(uint8_t mods) = 0;
  virtual void sendKey(uint16_t key, bool down) = 0;
  virtual void sendAction(std::string_view name) = 0;
  // The modifier byte of the local keyboard right now (normally 0).
  virtual uint8_t currentModifiers() const = 0;
};

}  // namespace lumora
