/*
 * Turns the controller's wire values into what the host injects. Pointer fractions become points
 * inside the capture rectangle and then clamped whole pixels. Scroll fractions become pixel
 * distances, which a WheelAccumulator turns into wheel clicks, carrying the remainder to the next
 * event. Modifier bit sets become ordered press and release lists and event flags. Key codes,
 * modifier keys, UTF-8 text and desktop actions map to keysyms, code points and key combos. Only
 * WheelAccumulator keeps state between calls.
 */
#include "host/InputMapping.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "protocol/Payload.h"

namespace lumora {

namespace {

// NaN is caught first because std::clamp would pass it through unchanged.
double clampFraction(float f) {
  if (std::isnan(f)) return 0.0;
  return std::clamp(static_cast<double>(f), 0.0, 1.0);
}

// A width below one still yields the single pixel at origin. The result is clamped to the int
// range because casting an out-of-range double to int is undefined.
int clampPixel(double value, double origin, double extent) {
  const double last = origin + std::max(extent, 1.0) - 1.0;
  const double pixel = std::clamp(std::floor(value), origin, last);
  return static_cast<int>(std::clamp(pixel, double(std::numeric_limits<int>::min()),
                                     double(std::numeric_limits<int>::max())));
}

}  // namespace

ScreenPoint mapPoint(const CaptureRect& rect, float fx, float fy) {
  return {rect.x + clampFraction(fx) * rect.width, rect.y + clampFraction(fy) * rect.height};
}

PixelPoint pixelOf(const CaptureRect& rect, ScreenPoint point) {
  // The origins are floored so that a fractional rectangle still starts on a whole pixel. With x =
  // 0 and width 1920, the point 1920 becomes pixel 1919.
  return {clampPixel(point.x, std::floor(rect.x), rect.width), clampPixel(point.y, std::floor(rect.y), rect.height)};
}

int32_t scrollPixels(float fraction, double extent) {
  // A fraction of 0.01 on a 1080-pixel extent gives 0.01 × 1080 × 4.5 = 48.6, which rounds to 49.
  const double value = std::round(static_cast<double>(fraction) * extent * 4.5);  // halves away from zero
  if (!std::isfinite(value)) return 0;
  return static_cast<int32_t>(std::clamp(value, double(std::numeric_limits<int32_t>::min()),
                                         double(std::numeric_limits<int32_t>::max())));
}

int64_t WheelAccumulator::add(int32_t pixels, double extent) {
  // This check also rejects a NaN extent, which would slip past the comparison alone.
  if (!std::isfinite(extent) || extent <= 0) return 0;  // no screen known
  // Never less than one click's worth, so a wheel notch moves even a tiny display.
  constexpr int64_t kOneClick = (kPixelsPer3Clicks + 2) / 3;
  const auto screen = std::max(kOneClick, static_cast<int64_t>(std::min(extent, double(INT32_MAX))));
  // One event moves at most one screen's worth. Each pixel adds three to the carry, so
  // kPixelsPer3Clicks / 3 pixels make one click.
  carry_ += std::clamp<int64_t>(pixels, -screen, screen) * 3;
  const int64_t clicks = carry_ / kPixelsPer3Clicks;  // toward zero: the remainder keeps its sign
  // The leftover stays in the carry for the next event; releaseHeld resets it.
  carry_ -= clicks * kPixelsPer3Clicks;
  return clicks;
}

std::vector<ModifierChange> modifierChanges(uint8_t held, uint8_t bits) {
  // Presses and releases go out in this order. The function bit has no key here, so it never
  // produces a change.
  static constexpr std::pair<uint8_t, ModifierKey> kOrder[] = {
      {ModifierBits::command, ModifierKey::command},
      {ModifierBits::option, ModifierKey::option},
      {ModifierBits::control, ModifierKey::control},
      {ModifierBits::shift, ModifierKey::shift},
  };
  std::vector<ModifierChange> changes;
  for (auto [bit, key] : kOrder) {
    // With shift held and command plus shift requested, there is one change: command down.
    if ((held & bit) != (bits & bit)) changes.push_back({key, (bits & bit) != 0});
  }
  return changes;
}

uint64_t modifierEventFlags(uint8_t bits) {
  // Unlike modifierChanges, the function bit does set a flag here.
  uint64_t flags = 0;
  if (bits & ModifierBits::command) flags |= 0x100000;
  if (bits & ModifierBits::option) flags |= 0x80000;
  if (bits & ModifierBits::control) flags |= 0x40000;
  if (bits & ModifierBits::shift) flags |= 0x20000;
  if (bits & ModifierBits::function) flags |= 0x800000;
  return flags;
}

std::optional<uint32_t> keysymForKeyCode(uint16_t keyCode) {
  // Indexed by the wire key code (the ANSI keyboard's positions); 0 = none.
  static constexpr uint32_t kTable[128] = {
      /* 0x00 */ 'a', 's', 'd', 'f', 'h', 'g', 'z', 'x',
      /* 0x08 */ 'c', 'v', 0, 'b', 'q', 'w', 'e', 'r',
      /* 0x10 */ 'y', 't', '1', '2', '3', '4', '6', '5',
      /* 0x18 */ '=', '9', '7', '-', '8', '0', ']', 'o',
      /* 0x20 */ 'u', '[', 'i', 'p', Keysym::Return, 'l', 'j', '\'',
      /* 0x28 */ 'k', ';', '\\', ',', '/', 'n', 'm', '.',
      /* 0x30 */ Keysym::Tab, ' ', '`', Keysym::BackSpace, 0, Keysym::Escape, Keysym::SuperR, 0,
      /* 0x38 */ 0, Keysym::CapsLock, 0, 0, Keysym::ShiftR, Keysym::AltR, Keysym::ControlR, 0,
      /* 0x40 */ Keysym::F1 + 16, Keysym::KpDecimal, 0, Keysym::KpMultiply, 0, Keysym::KpAdd, 0, Keysym::NumLock,
      /* 0x48 */ Keysym::AudioRaiseVolume, Keysym::AudioLowerVolume, Keysym::AudioMute, Keysym::KpDivide,
      Keysym::KpEnter, 0, Keysym::KpSubtract, Keysym::F1 + 17,
      /* 0x50 */ Keysym::F1 + 18, Keysym::KpEqual, Keysym::Kp0, Keysym::Kp0 + 1, Keysym::Kp0 + 2, Keysym::Kp0 + 3,
      Keysym::Kp0 + 4, Keysym::Kp0 + 5,
      /* 0x58 */ Keysym::Kp0 + 6, Keysym::Kp0 + 7, Keysym::F1 + 19, Keysym::Kp0 + 8, Keysym::Kp0 + 9, 0, 0, 0,
      // F13–F15 sit where PC keyboards have Print Screen, Scroll Lock and Pause,
      // and Help where they have Insert.
      /* 0x60 */ Keysym::F1 + 4, Keysym::F1 + 5, Keysym::F1 + 6, Keysym::F1 + 2, Keysym::F1 + 7, Keysym::F1 + 8, 0,
      Keysym::F1 + 10,
      /* 0x68 */ 0, Keysym::Print, Keysym::F1 + 15, Keysym::ScrollLock, 0, Keysym::F1 + 9, Keysym::Menu, Keysym::F1 + 11,
      /* 0x70 */ 0, Keysym::Pause, Keysym::Insert, Keysym::Home, Keysym::PageUp, Keysym::Delete, Keysym::F1 + 3,
      Keysym::End,
      /* 0x78 */ Keysym::F1 + 1, Keysym::PageDown, Keysym::F1, Keysym::Left, Keysym::Right, Keysym::Down, Keysym::Up,
      0,
  };
  // Codes of 128 and above, and table gaps, give nothing, and InputInjector::key then drops the
  // event.
  if (keyCode >= std::size(kTable) || kTable[keyCode] == 0) return std::nullopt;
  return kTable[keyCode];
}

uint32_t keysymForModifier(ModifierKey key) {
  switch (key) {
    case ModifierKey::command: return Keysym::SuperL;
    case ModifierKey::option: return Keysym::AltL;
    case ModifierKey::control: return Keysym::ControlL;
    case ModifierKey::shift: return Keysym::ShiftL;
  }
  // Reached only for a value outside the four enumerators.
  return Keysym::ShiftL;
}

std::optional<std::u32string> decodeUtf8(std::string_view text) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // The input is validated first, so the loop can trust each lead byte's length and read its
  // continuation bytes without bounds checks. An empty string gives an empty result, not nothing.
  if (!isValidUtf8(bytes)) return std::nullopt;
  std::u32string out;
  for (size_t i = 0; i < bytes.size();) {
    const uint8_t b = bytes[i];
    const size_t extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    // For "é" (C3 A9), this gives (0x03 << 6) | 0x29 = 0xE9.
    for (size_t k = 1; k <= extra; ++k) cp = (cp << 6) | (bytes[i + k] & 0x3F);
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

DesktopKind desktopKindOf(std::string_view name) {
  // Only exact names match. Any other window manager gets no combo for the overview or launcher
  // actions.
  if (name == "GNOME Shell" || name == "Mutter") return DesktopKind::gnome;
  if (name == "KWin") return DesktopKind::kde;
  return DesktopKind::other;
}

std::optional<KeyCombo> desktopCombo(DesktopKind desktop, std::string_view action) {
  // GNOME: Super alone opens the overview, Super+A the application grid.
  // Plasma: Meta+W opens the overview, Meta alone the application launcher.
  if (desktop == DesktopKind::gnome) {
    // A combo with no keysym makes the injector press and release the modifier alone.
    if (action == "missionControl") return KeyCombo{ModifierBits::command, std::nullopt};
    if (action == "launchpad") return KeyCombo{ModifierBits::command, Keysym::a};
  } else if (desktop == DesktopKind::kde) {
    if (action == "missionControl") return KeyCombo{ModifierBits::command, uint32_t('w')};
    if (action == "launchpad") return KeyCombo{ModifierBits::command, std::nullopt};
  }
  return std::nullopt;
}

}  // namespace lumora
