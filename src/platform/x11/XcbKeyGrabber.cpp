/*
 * Grabs global hot keys on the root window of its own XCB connection and reports when they are
 * pressed. chordOf turns each HotkeyCombo into a keycode and modifier mask, using the key symbol
 * table made at construction. Because a grab matches exact modifiers, grab and ungrab send one
 * request per Lock/NumLock combination. The owner watches fd() and calls dispatchPending, which
 * checks each key press against every combo in hotkeyCombos() and runs the callback set by
 * setOnPressed. The grabber owns the connection and disconnects it when destroyed.
 */
#include "platform/x11/XcbKeyGrabber.h"

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>
#include <vector>

namespace lumora {

namespace {

struct KeyChord {
  xcb_keycode_t keycode = 0;
  uint16_t modifiers = 0;
};

class XcbKeyGrabberImpl final : public XcbKeyGrabber {
 public:
  XcbKeyGrabberImpl(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) {
    symbols_ = xcb_key_symbols_alloc(c_);
    // Read once from the modifier mapping at construction; the symbol table must already exist,
    // because modifierOf reads it.
    numLock_ = modifierOf(XK_Num_Lock);
  }
  ~XcbKeyGrabberImpl() override {
    xcb_key_symbols_free(symbols_);
    xcb_disconnect(c_);
  }

  int fd() const override { return xcb_get_file_descriptor(c_); }

  std::optional<int> grab(HotkeyCombo combo) override {
    const auto chord = chordOf(combo);
    // The -1 goes inside the optional, so a letter with no keycode counts as refused, and no
    // request is sent.
    if (!chord.keycode) return -1;  // no key carries the letter
    // A grab matches exact modifiers: take the lock states along.
    std::vector<xcb_void_cookie_t> cookies;
    // All four requests go out before any is checked, so there is one round trip per check instead
    // of one per grab.
    for (uint16_t locks : lockVariants())
      cookies.push_back(xcb_grab_key_checked(c_, 0, root_, chord.modifiers | locks, chord.keycode,
                                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    // Only the first error code is kept. Any refusal undoes all four variants, so no partial grab
    // is left behind.
    std::optional<int> refused;
    for (auto cookie : cookies) {
      if (auto* error = xcb_request_check(c_, cookie)) {
        if (!refused) refused = error->error_code;
        free(error);
      }
    }
    if (refused) ungrab(combo);
    return refused;
  }

  void ungrab(HotkeyCombo combo) override {
    const auto chord = chordOf(combo);
    if (!chord.keycode) return;
    for (uint16_t locks : lockVariants()) xcb_ungrab_key(c_, chord.keycode, root_, chord.modifiers | locks);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // round trip: the release is done
  }

  void setOnPressed(std::function<void(HotkeyCombo)> callback) override { onPressed_ = std::move(callback); }

  void dispatchPending() override {
    // Drains every queued event without blocking; the 0x7f mask clears the bit that marks events
    // sent by another client.
    while (auto* event = xcb_poll_for_event(c_)) {
      if ((event->response_type & 0x7f) == XCB_KEY_PRESS) pressed(*reinterpret_cast<xcb_key_press_event_t*>(event));
      free(event);
    }
  }

 private:
  void pressed(const xcb_key_press_event_t& press) {
    // Lock and NumLock bits are dropped, and & 0xff drops the pointer-button bits above the eight
    // modifiers. Example: Ctrl+M with NumLock on arrives as Control|Mod2 and is compared as
    // Control.
    const uint16_t mods = press.state & ~(XCB_MOD_MASK_LOCK | numLock_) & 0xff;
    // Each matching combo fires the callback, and nothing fires if no callback is set.
    for (const auto& info : hotkeyCombos()) {
      const auto chord = chordOf(info.combo);
      if (chord.keycode == press.detail && chord.modifiers == mods && onPressed_) onPressed_(info.combo);
    }
  }

  std::vector<uint16_t> lockVariants() const {
    // Four variants: no locks, Lock, NumLock, and both together.
    return {0, XCB_MOD_MASK_LOCK, numLock_, uint16_t(XCB_MOD_MASK_LOCK | numLock_)};
  }

  KeyChord chordOf(HotkeyCombo combo) const {
    const auto& info = hotkeyComboInfo(combo);
    // The combos' letters: wire key 46 is M, 7 is X.
    const xcb_keysym_t keysym = info.key == 46 ? XK_m : info.key == 7 ? XK_x : 0;
    KeyChord chord;
    if (keysym) {
      if (auto* codes = xcb_key_symbols_get_keycode(symbols_, keysym)) {
        // Only the first keycode carrying the keysym is used.
        chord.keycode = codes[0];
        free(codes);
      }
    }
    // Bits of info.mods map to Control (0x04), Mod1 (0x02) and Mod4 (0x01).
    if (info.mods & 0x04) chord.modifiers |= XCB_MOD_MASK_CONTROL;
    if (info.mods & 0x02) chord.modifiers |= XCB_MOD_MASK_1;
    if (info.mods & 0x01) chord.modifiers |= XCB_MOD_MASK_4;
    return chord;
  }

  // The modifier bit that carries `keysym` (NumLock is Mod2 on most keymaps).
  uint16_t modifierOf(xcb_keysym_t keysym) {
    // Mod2 is kept when the keysym has no keycode or the mapping request fails.
    uint16_t mask = XCB_MOD_MASK_2;
    auto* codes = xcb_key_symbols_get_keycode(symbols_, keysym);
    auto* reply = xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), nullptr);
    if (codes && reply) {
      const auto* map = xcb_get_modifier_mapping_keycodes(reply);
      const int perMod = reply->keycodes_per_modifier;
      // The mapping holds 8 rows of keycodes_per_modifier keycodes. Any keycode of the keysym
      // matches, and when several rows match, the last row wins.
      for (int mod = 0; mod < 8; ++mod)
        for (int i = 0; i < perMod; ++i)
          for (auto* code = codes; *code != XCB_NO_SYMBOL; ++code)
            if (map[mod * perMod + i] == *code) mask = uint16_t(1 << mod);
    }
    free(codes);
    free(reply);
    return mask;
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_key_symbols_t* symbols_ = nullptr;
  uint16_t numLock_ = XCB_MOD_MASK_2;
  std::function<void(HotkeyCombo)> onPressed_;
};

}  // namespace

std::variant<std::unique_ptr<XcbKeyGrabber>, std::string> openXcbKeyGrabber(const std::string& display) {
  int screenNumber = 0;
  auto* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return std::string("phím tắt: không mở được màn hình X");
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // The walk stops at the last screen if screenNumber is past the end.
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  return std::unique_ptr<XcbKeyGrabber>(std::make_unique<XcbKeyGrabberImpl>(c, it.data->root));
}

}  // namespace lumora
