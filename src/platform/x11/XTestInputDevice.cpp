#include "platform/x11/XTestInputDevice.h"

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
// xkb.h names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

namespace lumora {

namespace {

// Keys with no symbols that may be lent to characters the layout lacks.
constexpr size_t kMaxSpareKeys = 8;

struct KeyPlace {
  xcb_keycode_t code = 0;
  xkb_mod_mask_t mods = 0;  // Shift and/or the third-level shift (AltGr) the symbol needs
};

bool isKeypad(xkb_keysym_t sym) { return sym >= 0xff80 && sym <= 0xffbd; }

constexpr uint32_t kLevel3Shift = 0xfe03;  // ISO_Level3_Shift, the AltGr key

// Modifier keys do nothing on a borrowed key (it has no modifier mapping), so a
// right-hand one the layout lacks is pressed as the key that does its job.
std::vector<uint32_t> modifierStandIns(uint32_t keysym) {
  switch (keysym) {
    case Keysym::AltR: return {kLevel3Shift, Keysym::AltL};
    case Keysym::SuperR: return {Keysym::SuperL};
    case Keysym::ControlR: return {Keysym::ControlL};
    case Keysym::ShiftR: return {Keysym::ShiftL};
    default: return {};
  }
}

bool isModifierKeysym(uint32_t keysym) {
  return (keysym >= Keysym::ShiftL && keysym <= 0xffee) || keysym == kLevel3Shift;
}

class XTestInputDevice final : public InputDevice {
 public:
  XTestInputDevice(xcb_connection_t* connection, int screenNumber)
      : connection_(connection), screenNumber_(screenNumber) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    bounds_ = {0, 0, double(it.data->width_in_pixels), double(it.data->height_in_pixels)};

    const auto* xtest = xcb_get_extension_data(connection_, &xcb_test_id);
    xtestPresent_ = xtest && xtest->present;

    // Root size changes (RandR) arrive as ConfigureNotify on the root.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);

    if (xkb_x11_setup_xkb_extension(connection_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                    XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &xkbEventBase_,
                                    nullptr)) {
      context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
      deviceID_ = xkb_x11_get_core_keyboard_device_id(connection_);
      // Keymap changes, and of the keyboard state only the layout group
      // (every key and button would otherwise report).
      const uint16_t whole = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
      xcb_xkb_select_events_details_t details{};
      details.affectState = XCB_XKB_STATE_PART_GROUP_STATE;
      details.stateDetails = XCB_XKB_STATE_PART_GROUP_STATE;
      xcb_xkb_select_events_aux(connection_, uint16_t(deviceID_), whole | XCB_XKB_EVENT_TYPE_STATE_NOTIFY, 0, whole,
                                0xff, 0xff, &details);
      rebuildKeymap();
    }
    ewmhReady_ = xcb_ewmh_init_atoms_replies(&ewmh_, xcb_ewmh_init_atoms(connection_, &ewmh_), nullptr);
    xcb_flush(connection_);
  }

  ~XTestInputDevice() override {
    restoreKeyboard();
    xcb_flush(connection_);
    if (keymap_) xkb_keymap_unref(keymap_);
    if (context_) xkb_context_unref(context_);
    if (ewmhReady_) xcb_ewmh_connection_wipe(&ewmh_);
    xcb_disconnect(connection_);
  }

  bool canInject() override { return xtestPresent_ && !xcb_connection_has_error(connection_); }

  CaptureRect screenBounds() override {
    pump();
    return bounds_;
  }

  void movePointer(PixelPoint point) override {
    pump();
    auto clampCoord = [](int v) { return int16_t(std::clamp(v, -32768, 32767)); };
    xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, clampCoord(point.x),
                        clampCoord(point.y), 0);
    xcb_flush(connection_);
  }

  void placePointer(PixelPoint point) override {
    auto* reply = xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr);
    const bool there = reply && reply->same_screen && reply->root_x == point.x && reply->root_y == point.y;
    free(reply);
    if (!there) movePointer(point);
  }

  void button(PointerButton button, bool down) override {
    static constexpr uint8_t kNumbers[] = {1, 3, 4, 5, 6, 7};
    xcb_test_fake_input(connection_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE,
                        kNumbers[static_cast<int>(button)], XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(connection_);
  }

  void key(uint32_t keysym, bool down) override {
    pump();
    if (!down) {
      auto it = pressed_.find(keysym);
      if (it == pressed_.end()) return;
      const auto code = it->second;
      pressed_.erase(it);
      fakeKey(code, false);
      xcb_flush(connection_);
      return;
    }
    auto place = findKeysym(keysym);
    for (auto standIn : modifierStandIns(keysym)) {
      if (place) break;
      place = findKeysym(standIn);
    }
    if (!place && !isModifierKeysym(keysym)) {
      if (auto code = borrowSpare(keysym)) place = KeyPlace{*code, 0};
    }
    if (!place) return;
    pressed_[keysym] = place->code;
    // Shift or AltGr is held only around the press: '=' on a German layout is
    // Shift+0, and the key alone would type '0'.
    const auto added = pressMods(place->mods);
    fakeKey(place->code, true);
    releaseMods(added);
    xcb_flush(connection_);
  }

  void type(const std::u32string& text) override {
    pump();
    // Keys lent for the previous text go back now: by this time the clients
    // have read the mapping they were typed with.
    restoreKeyboard();
    for (char32_t c : text) {
      typeCharacter(c);
      pump();
    }
    xcb_flush(connection_);
  }

  std::string windowManagerName() override {
    if (!ewmhReady_) return {};
    xcb_window_t check = XCB_NONE;
    if (!xcb_ewmh_get_supporting_wm_check_reply(&ewmh_, xcb_ewmh_get_supporting_wm_check(&ewmh_, root_), &check,
                                                nullptr))
      return {};
    xcb_ewmh_get_utf8_strings_reply_t name{};
    if (!xcb_ewmh_get_wm_name_reply(&ewmh_, xcb_ewmh_get_wm_name(&ewmh_, check), &name, nullptr)) return {};
    std::string text(name.strings, name.strings_len);
    xcb_ewmh_get_utf8_strings_reply_wipe(&name);
    return text;
  }

  void toggleShowingDesktop() override {
    if (!ewmhReady_) return;
    uint32_t showing = 0;
    if (!xcb_ewmh_get_showing_desktop_reply(&ewmh_, xcb_ewmh_get_showing_desktop(&ewmh_, screenNumber_), &showing,
                                            nullptr))
      showing = 0;
    xcb_ewmh_request_change_showing_desktop(&ewmh_, screenNumber_, showing ? 0 : 1);
    xcb_flush(connection_);
  }

  void restoreKeyboard() override {
    for (auto it = lent_.begin(); it != lent_.end();) {
      if (holds(it->first)) {
        ++it;
        continue;
      }
      const xcb_keysym_t none = 0;
      xcb_change_keyboard_mapping(connection_, 1, it->first, 1, &none);
      std::erase(lentOrder_, it->first);
      it = lent_.erase(it);
    }
    xcb_flush(connection_);
  }

 private:
  void fakeKey(xcb_keycode_t code, bool down) {
    xcb_test_fake_input(connection_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0,
                        0, 0);
  }

  // Reads what the server told us: keymap and layout changes, root resizes.
  void pump() {
    bool keymapChanged = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      const uint8_t type = event->response_type & 0x7f;
      if (context_ && type == xkbEventBase_) {
        const uint8_t xkbType = reinterpret_cast<const uint8_t*>(event)[1];
        if (xkbType == XCB_XKB_STATE_NOTIFY) {
          layout_ = reinterpret_cast<const xcb_xkb_state_notify_event_t*>(event)->group;
        } else if (xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY || xkbType == XCB_XKB_MAP_NOTIFY) {
          keymapChanged = true;
        }
      } else if (type == XCB_CONFIGURE_NOTIFY) {
        const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
        if (configure->window == root_) bounds_ = {0, 0, double(configure->width), double(configure->height)};
      }
      free(event);
    }
    if (keymapChanged) rebuildKeymap();
  }

  void rebuildKeymap() {
    auto* keymap = xkb_x11_keymap_new_from_device(context_, connection_, deviceID_, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return;
    if (keymap_) xkb_keymap_unref(keymap_);
    keymap_ = keymap;
    if (auto* state = xkb_x11_state_new_from_device(keymap_, connection_, deviceID_)) {
      layout_ = xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE);
      xkb_state_unref(state);
    }
    // The keys that shift levels, and the modifier masks they really set.
    shiftCode_ = baseKeyOf(Keysym::ShiftL);
    level3Code_ = baseKeyOf(kLevel3Shift);
    shiftMask_ = shiftCode_ ? modsSetBy(*shiftCode_) : 0;
    level3Mask_ = level3Code_ ? modsSetBy(*level3Code_) : 0;
    // Keys without symbols can be lent; keys already lent stay ours.
    spares_.clear();
    for (const auto& [code, sym] : lent_) spares_.push_back(code);
    for (xkb_keycode_t code = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap_), 255);
         code >= std::max<xkb_keycode_t>(xkb_keymap_min_keycode(keymap_), 8) && spares_.size() < kMaxSpareKeys;
         --code) {
      if (xkb_keymap_num_layouts_for_key(keymap_, code) == 0 && !lent_.contains(xcb_keycode_t(code)))
        spares_.push_back(xcb_keycode_t(code));
    }
  }

  bool isSpare(xkb_keycode_t code) const {
    return std::find(spares_.begin(), spares_.end(), xcb_keycode_t(code)) != spares_.end();
  }

  // The key with `keysym` on its base level, before any is lent.
  std::optional<xcb_keycode_t> baseKeyOf(uint32_t keysym) const {
    const auto last = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap_), 255);
    for (xkb_keycode_t code = std::max<xkb_keycode_t>(xkb_keymap_min_keycode(keymap_), 8); code <= last; ++code) {
      if (lent_.contains(xcb_keycode_t(code)) || xkb_keymap_num_layouts_for_key(keymap_, code) == 0) continue;
      const xkb_layout_index_t layout = layout_ < xkb_keymap_num_layouts_for_key(keymap_, code) ? layout_ : 0;
      const xkb_keysym_t* syms = nullptr;
      if (xkb_keymap_key_get_syms_by_level(keymap_, code, layout, 0, &syms) == 1 && syms[0] == keysym)
        return xcb_keycode_t(code);
    }
    return std::nullopt;
  }

  // The modifiers a key sets while it is held down.
  xkb_mod_mask_t modsSetBy(xcb_keycode_t code) const {
    xkb_state* state = xkb_state_new(keymap_);
    if (!state) return 0;
    xkb_state_update_key(state, code, XKB_KEY_DOWN);
    const auto mask = xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED);
    xkb_state_unref(state);
    return mask;
  }

  // The key of the current layout with a level that is one symbol that
  // `matches` and that the fewest of Shift and AltGr reach.
  template <typename Match>
  std::optional<KeyPlace> findKey(Match matches) const {
    if (!keymap_) return std::nullopt;
    std::optional<KeyPlace> best;
    const auto last = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap_), 255);
    for (xkb_keycode_t code = std::max<xkb_keycode_t>(xkb_keymap_min_keycode(keymap_), 8); code <= last; ++code) {
      if (isSpare(code)) continue;
      const auto layouts = xkb_keymap_num_layouts_for_key(keymap_, code);
      if (layouts == 0) continue;
      const xkb_layout_index_t layout = layout_ < layouts ? layout_ : 0;
      const auto levels = xkb_keymap_num_levels_for_key(keymap_, code, layout);
      for (xkb_level_index_t level = 0; level < levels; ++level) {
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(keymap_, code, layout, level, &syms) != 1 || !matches(syms[0]))
          continue;
        auto mods = reachingMods(code, layout, level);
        if (mods && (!best || __builtin_popcount(*mods) < __builtin_popcount(best->mods)))
          best = KeyPlace{xcb_keycode_t(code), *mods};
        if (best && best->mods == 0) return best;
      }
    }
    return best;
  }

  // The smallest set of Shift and AltGr that selects `level`; nothing when
  // the level needs another modifier (or a key this layout lacks).
  std::optional<xkb_mod_mask_t> reachingMods(xkb_keycode_t code, xkb_layout_index_t layout,
                                             xkb_level_index_t level) const {
    xkb_mod_mask_t masks[16];
    const size_t count = xkb_keymap_key_get_mods_for_level(keymap_, code, layout, level, masks, std::size(masks));
    const xkb_mod_mask_t usable = shiftMask_ | level3Mask_;
    std::optional<xkb_mod_mask_t> best;
    for (size_t i = 0; i < count; ++i) {
      const auto mask = masks[i];
      if ((mask & ~usable) != 0) continue;
      // Each modifier must be fully set by its own key.
      const bool shift = shiftMask_ && (mask & shiftMask_) == shiftMask_;
      const bool level3 = level3Mask_ && (mask & level3Mask_) == level3Mask_;
      if (mask != ((shift ? shiftMask_ : 0) | (level3 ? level3Mask_ : 0))) continue;
      if (!best || __builtin_popcount(mask) < __builtin_popcount(*best)) best = mask;
    }
    return best;
  }

  // Presses the level keys `mods` needs that are not down already; returns those pressed.
  std::vector<xcb_keycode_t> pressMods(xkb_mod_mask_t mods) {
    std::vector<xcb_keycode_t> added;
    if (shiftMask_ && (mods & shiftMask_) && !shiftHeld() && shiftCode_) added.push_back(*shiftCode_);
    if (level3Mask_ && (mods & level3Mask_) && level3Code_ && !holds(*level3Code_)) added.push_back(*level3Code_);
    for (auto code : added) fakeKey(code, true);
    return added;
  }
  void releaseMods(const std::vector<xcb_keycode_t>& added) {
    for (auto it = added.rbegin(); it != added.rend(); ++it) fakeKey(*it, false);
  }

  std::optional<KeyPlace> findKeysym(uint32_t keysym) const {
    return findKey([keysym](xkb_keysym_t sym) { return sym == keysym; });
  }

  // A spare key made to type `keysym` on every level, until restoreKeyboard().
  std::optional<xcb_keycode_t> borrowSpare(uint32_t keysym) {
    for (const auto& [code, sym] : lent_)
      if (sym == keysym) return code;
    std::optional<xcb_keycode_t> chosen;
    for (auto code : spares_) {
      if (!lent_.contains(code)) {
        chosen = code;
        break;
      }
    }
    if (!chosen) {
      // All lent: take back the one lent longest ago that is not held.
      for (auto code : lentOrder_) {
        if (!holds(code)) {
          chosen = code;
          break;
        }
      }
    }
    if (!chosen) return std::nullopt;
    const xcb_keysym_t syms[2] = {keysym, keysym};
    xcb_change_keyboard_mapping(connection_, 1, *chosen, 2, syms);
    lent_[*chosen] = keysym;
    std::erase(lentOrder_, *chosen);
    lentOrder_.push_back(*chosen);
    return chosen;
  }

  bool holds(xcb_keycode_t code) const {
    return std::any_of(pressed_.begin(), pressed_.end(), [&](const auto& p) { return p.second == code; });
  }
  bool shiftHeld() const { return pressed_.contains(Keysym::ShiftL) || pressed_.contains(Keysym::ShiftR); }

  void typeCharacter(char32_t c) {
    std::optional<KeyPlace> place;
    xkb_keysym_t keysym = 0;
    if (c == U'\n' || c == U'\r') {
      keysym = Keysym::Return;
      place = findKeysym(keysym);
    } else if (c == U'\t') {
      keysym = Keysym::Tab;
      place = findKeysym(keysym);
    } else {
      keysym = xkb_utf32_to_keysym(c);
      if (keysym == XKB_KEY_NoSymbol || c < 0x20 || c == 0x7f) return;
      place = findKey([c](xkb_keysym_t sym) { return !isKeypad(sym) && xkb_keysym_to_utf32(sym) == c; });
    }
    // A Shift the controller holds would change the level: such characters
    // go through a lent key, which types the same on every level.
    if (place && !(place->mods & shiftMask_) && shiftHeld()) place.reset();
    if (!place) {
      auto code = borrowSpare(keysym);
      if (!code) return;
      place = KeyPlace{*code, 0};
    }
    const auto added = pressMods(place->mods);
    fakeKey(place->code, true);
    fakeKey(place->code, false);
    releaseMods(added);
  }

  xcb_connection_t* connection_;
  int screenNumber_;
  xcb_window_t root_ = XCB_NONE;
  CaptureRect bounds_;
  bool xtestPresent_ = false;

  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  int32_t deviceID_ = -1;
  uint8_t xkbEventBase_ = 0;
  xkb_layout_index_t layout_ = 0;
  xkb_mod_mask_t shiftMask_ = 0;
  xkb_mod_mask_t level3Mask_ = 0;
  std::optional<xcb_keycode_t> shiftCode_;
  std::optional<xcb_keycode_t> level3Code_;

  xcb_ewmh_connection_t ewmh_{};
  bool ewmhReady_ = false;

  std::vector<xcb_keycode_t> spares_;
  std::map<xcb_keycode_t, uint32_t> lent_;  // spare key → the keysym it types now
  std::vector<xcb_keycode_t> lentOrder_;
  std::map<uint32_t, xcb_keycode_t> pressed_;  // keysym → the key its press went to
};

}  // namespace

std::variant<std::shared_ptr<InputDevice>, std::string> openXTestInputDevice(const std::string& display) {
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen);
  if (const int error = xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
    return "không kết nối được màn hình X " + std::string(name ? name : "") + " (lỗi " + std::to_string(error) +
           ")";
  }
  return std::shared_ptr<InputDevice>(std::make_shared<XTestInputDevice>(connection, screen));
}

}  // namespace lumora
