#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The portable arithmetic of input injection: where a normalised pointer
// position lands, how far a scroll goes, which modifier keys change, and which
// keysym a wire key code stands for. Keysyms are the X11 numbering (the same
// values xkbcommon uses), kept here as plain numbers.
namespace lumora {

// The captured display or window in root-window coordinates (pixels).
struct CaptureRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const CaptureRect&) const = default;
};

struct ScreenPoint {
  double x = 0, y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

struct PixelPoint {
  int x = 0, y = 0;
  bool operator==(const PixelPoint&) const = default;
};

// Fractions are clamped to [0, 1] (NaN counts as 0).
ScreenPoint mapPoint(const CaptureRect& rect, float fx, float fy);
// The pixel a point falls in, kept inside the rectangle (a fraction of 1 is
// the last row or column, not the one past it).
PixelPoint pixelOf(const CaptureRect& rect, ScreenPoint point);

// A scroll distance in pixels: fraction × extent × 4.5, rounded half away
// from zero, saturated to 32 bits; non-finite values give 0.
int32_t scrollPixels(float fraction, double extent);

// X11 scrolls in wheel clicks. Pixels are turned into clicks at the ratio GTK
// uses (160 pixels to 3 clicks); what does not make a whole click is carried
// to the next event of the same axis.
class WheelAccumulator {
 public:
  static constexpr int64_t kPixelsPer3Clicks = 160;

  // Clicks to send for this event: positive up/left, negative down/right.
  // One event moves at most one `extent` (a screen's height or width) of
  // pixels: a peer that multiplies its wheel deltas cannot spin the host's
  // wheel hundreds of times.
  int64_t add(int32_t pixels, double extent);
  void reset() { carry_ = 0; }

 private:
  int64_t carry_ = 0;  // in thirds of a pixel
};

// Wire modifier bits and the keys they hold down.
enum class ModifierKey { command, option, control, shift };
struct ModifierChange {
  ModifierKey key;
  bool down;
  bool operator==(const ModifierChange&) const = default;
};
// Keys to press or release, in the order Command, Option, Control, Shift.
std::vector<ModifierChange> modifierChanges(uint8_t held, uint8_t bits);
// The event flags the bits stand for (Fn included, though it moves no key).
uint64_t modifierEventFlags(uint8_t bits);

namespace Keysym {
constexpr uint32_t BackSpace = 0xff08, Tab = 0xff09, Return = 0xff0d, Pause = 0xff13, ScrollLock = 0xff14,
                   Escape = 0xff1b, Home = 0xff50, Left = 0xff51, Up = 0xff52, Right = 0xff53, Down = 0xff54,
                   PageUp = 0xff55, PageDown = 0xff56, End = 0xff57, Print = 0xff61, Insert = 0xff63, Menu = 0xff67,
                   NumLock = 0xff7f, KpEnter = 0xff8d, KpMultiply = 0xffaa, KpAdd = 0xffab, KpSubtract = 0xffad,
                   KpDecimal = 0xffae, KpDivide = 0xffaf, Kp0 = 0xffb0, KpEqual = 0xffbd, F1 = 0xffbe,
                   ShiftL = 0xffe1, ShiftR = 0xffe2, ControlL = 0xffe3, ControlR = 0xffe4, CapsLock = 0xffe5,
                   AltL = 0xffe9, AltR = 0xffea, SuperL = 0xffeb, SuperR = 0xffec, Delete = 0xffff,
                   AudioLowerVolume = 0x1008ff11, AudioMute = 0x1008ff12, AudioRaiseVolume = 0x1008ff13;
constexpr uint32_t a = 0x61;
}  // namespace Keysym

// The keysym a wire key code (the controller's virtual key code) types:
// letters, digits and punctuation of the ANSI block as unshifted keysyms,
// editing and navigation keys, F1–F20, keypad and volume keys, Caps Lock and
// the right-hand modifier keys. The left-hand modifiers travel as the
// `modifiers` message and have no entry.
std::optional<uint32_t> keysymForKeyCode(uint16_t keyCode);

// The left-hand key the host presses for a modifier bit.
uint32_t keysymForModifier(ModifierKey key);

// Code points of UTF-8 text; nothing when it is not valid UTF-8.
std::optional<std::u32string> decodeUtf8(std::string_view text);

// What an action name does on the running desktop.
enum class DesktopKind { gnome, kde, other };
DesktopKind desktopKindOf(std::string_view windowManagerName);

struct KeyCombo {
  uint8_t mods = 0;  // wire modifier bits held around the key
  std::optional<uint32_t> keysym;  // nothing: the modifiers alone are tapped
  bool operator==(const KeyCombo&) const = default;
};
// The keys that open the overview ("missionControl") or the application grid
// ("launchpad") on that desktop; nothing where it has none.
std::optional<KeyCombo> desktopCombo(DesktopKind desktop, std::string_view action);

}  // namespace lumora
