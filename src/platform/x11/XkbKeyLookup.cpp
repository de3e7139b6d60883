/*
 * Finds the keysym a keycode gives at shift level 0 in the keyboard's current XKB keymap, falling
 * back to a US keymap compiled from rule names. makeXkbKeyLookup sets up the XKB extension and
 * finds the core keyboard, then hands a new context to XkbLookup, which owns it. refresh replaces
 * the device keymap only when a new one compiles.
 */
#include "platform/x11/XkbKeyLookup.h"

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

namespace lumora {

namespace {

// Null when there is no keymap, the key has no layouts, or level 0 does not hold exactly one real
// symbol.
std::optional<uint32_t> levelZero(xkb_keymap* keymap, uint32_t keycode, uint32_t group) {
  if (!keymap) return std::nullopt;
  const auto layouts = xkb_keymap_num_layouts_for_key(keymap, keycode);
  if (layouts == 0) return std::nullopt;
  // An out-of-range group falls back to layout 0. Example: group 2 on a key with 2 layouts reads
  // layout 0.
  const xkb_layout_index_t layout = group < layouts ? group : 0;
  const xkb_keysym_t* syms = nullptr;
  if (xkb_keymap_key_get_syms_by_level(keymap, keycode, layout, 0, &syms) != 1 || syms[0] == XKB_KEY_NoSymbol)
    return std::nullopt;
  return syms[0];
}

class XkbLookup final : public XkbKeyLookup {
 public:
  XkbLookup(xcb_connection_t* connection, xkb_context* context, int32_t device)
      : connection_(connection), context_(context), device_(device) {
    // us_ may be null if compiling fails; levelZero then returns nothing for the fallback.
    xkb_rule_names us{"evdev", "pc105", "us", "", ""};
    us_ = xkb_keymap_new_from_names(context_, &us, XKB_KEYMAP_COMPILE_NO_FLAGS);
    refresh();
  }
  ~XkbLookup() override {
    if (keymap_) xkb_keymap_unref(keymap_);
    if (us_) xkb_keymap_unref(us_);
    xkb_context_unref(context_);
  }

  std::optional<uint32_t> baseKeysym(uint32_t keycode, uint32_t group) override {
    if (auto sym = levelZero(keymap_, keycode, group)) return sym;
    return levelZero(us_, keycode, 0);
  }

  void refresh() override {
    // If fetching fails, the previous keymap stays in use rather than being lost.
    if (auto* keymap = xkb_x11_keymap_new_from_device(context_, connection_, device_, XKB_KEYMAP_COMPILE_NO_FLAGS)) {
      if (keymap_) xkb_keymap_unref(keymap_);
      keymap_ = keymap;
    }
  }

 private:
  xcb_connection_t* connection_;
  xkb_context* context_;
  int32_t device_;
  xkb_keymap* keymap_ = nullptr;
  xkb_keymap* us_ = nullptr;
};

}  // namespace

std::unique_ptr<XkbKeyLookup> makeXkbKeyLookup(xcb_connection_t* connection) {
  if (!connection) return nullptr;
  // The extension must be set up on the connection before the device id or keymap can be read.
  if (!xkb_x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
    return nullptr;
  const int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
  if (device < 0) return nullptr;
  auto* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!context) return nullptr;
  return std::make_unique<XkbLookup>(connection, context, device);
}

}  // namespace lumora
