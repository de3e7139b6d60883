#pragma once
#include <cstdint>
#include <memory>
#include <optional>

struct xcb_connection_t;

namespace lumora {

// What a key of the local keyboard types without modifiers, in the layout
// (group) the key event was made in; keys the layout leaves empty fall back
// to the US layout's symbol of the same key.
class XkbKeyLookup {
 public:
  virtual ~XkbKeyLookup() = default;
  virtual std::optional<uint32_t> baseKeysym(uint32_t keycode, uint32_t group) = 0;
  // Reads the keyboard's layout again (after a layout switch or a new keyboard).
  virtual void refresh() = 0;
};

// Nothing when the display has no XKB; the connection must outlive the result.
std::unique_ptr<XkbKeyLookup> makeXkbKeyLookup(xcb_connection_t* connection);

}  // namespace lumora
