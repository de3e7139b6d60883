/*
 * Turns local pointer, wheel and key events into the host's input messages. setGeometry() places
 * the letterboxed picture in the view, and pointer positions become fractions of that picture.
 * Wheel notches and pixel scrolls become fractions, mirrored against a copy of the host's
 * WheelAccumulator. Keys reach wire codes through the host's keysym table, and held keys and
 * buttons are tracked for releaseAll().
 */
#include "controller/InputCapture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "protocol/Payload.h"

namespace lumora {

VideoRect videoRect(double viewWidth, double viewHeight, double pictureWidth, double pictureHeight) {
  // A picture or view with no positive size, NaN included, maps to the whole view, with negative
  // sizes clamped to zero.
  if (!(pictureWidth > 0) || !(pictureHeight > 0) || !(viewWidth > 0) || !(viewHeight > 0))
    return {0, 0, std::max(viewWidth, 0.0), std::max(viewHeight, 0.0)};
  // A 1920×1080 picture in a 1000×700 view gives s ≈ 0.5208; top rounds 68.75 to 69 and bottom
  // rounds 631.25 to 631, for a height of 562.
  const double s = std::min(viewWidth / pictureWidth, viewHeight / pictureHeight);
  // Edges on whole pixels, so painting and mapping use the same rectangle.
  const double left = std::round((viewWidth - pictureWidth * s) / 2);
  const double top = std::round((viewHeight - pictureHeight * s) / 2);
  const double right = std::round((viewWidth + pictureWidth * s) / 2);
  const double bottom = std::round((viewHeight + pictureHeight * s) / 2);
  return {left, top, right - left, bottom - top};
}

std::optional<std::pair<float, float>> pictureFraction(const VideoRect& rect, double x, double y) {
  if (rect.empty() || !std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  if (x < rect.x || y < rect.y || x >= rect.x + rect.width || y >= rect.y + rect.height) return std::nullopt;
  // Pixel positions: the last column is width - 1 from the first.
  const double fx = (x - rect.x) / std::max(rect.width - 1, 1.0);
  const double fy = (y - rect.y) / std::max(rect.height - 1, 1.0);
  return std::make_pair(float(std::clamp(fx, 0.0, 1.0)), float(std::clamp(fy, 0.0, 1.0)));
}

uint8_t modifierByte(const LocalModifiers& held) {
  uint8_t bits = 0;
  if (held.super) bits |= ModifierBits::command;
  if (held.alt) bits |= ModifierBits::option;
  if (held.control) bits |= ModifierBits::control;
  if (held.shift) bits |= ModifierBits::shift;
  return bits;
}

std::optional<uint16_t> wireKeyCodeForKeysym(uint32_t keysym) {
  // The host's table read backwards; the first code that types the keysym.
  static const auto kCodes = [] {
    std::vector<std::pair<uint32_t, uint16_t>> codes;
    for (uint16_t code = 0; code < 128; ++code) {
      if (auto sym = keysymForKeyCode(code)) codes.emplace_back(*sym, code);
    }
    // stable_sort keeps the lowest code first among codes that share a keysym, and lower_bound
    // below finds that code.
    std::stable_sort(codes.begin(), codes.end(), [](auto& a, auto& b) { return a.first < b.first; });
    return codes;
  }();
  auto it = std::lower_bound(kCodes.begin(), kCodes.end(), keysym, [](auto& entry, uint32_t s) { return entry.first < s; });
  if (it == kCodes.end() || it->first != keysym) return std::nullopt;
  return it->second;
}

bool closesWindow(uint32_t keysym, uint8_t modifierBits) {
  return keysym == '.' && (modifierBits & ModifierBits::control) != 0;
}

void InputCapture::setGeometry(double viewWidth, double viewHeight, double pictureWidth, double pictureHeight) {
  rect_ = videoRect(viewWidth, viewHeight, pictureWidth, pictureHeight);
  pictureWidth_ = pictureWidth;
  pictureHeight_ = pictureHeight;
}

void InputCapture::pointerMoved(double x, double y) {
  if (auto point = pictureFraction(rect_, x, y)) sink_.mouseMove(point->first, point->second);
}

void InputCapture::button(bool right, bool down, double x, double y) {
  pointerMoved(x, y);
  if (down) buttons_.insert(right);
  else buttons_.erase(right);
  sink_.mouseButton(right, down);
}

float InputCapture::Axis::notches(int count, double extent) {
  // The fewest host pixels that make exactly one click per notch, given the
  // remainder the host carries from earlier scrolls.
  int64_t pixels = 0;
  const int step = count > 0 ? 1 : -1;
  for (int n = 0; n < std::abs(count); ++n) {
    // Tries host pixel counts of growing size on a copy, so the real accumulator moves only by the
    // chosen amount; the search stops at twice kPixelsPer3Clicks, and a notch that finds no count
    // adds nothing.
    for (int32_t p = step; std::abs(p) <= 2 * WheelAccumulator::kPixelsPer3Clicks; p += step) {
      WheelAccumulator trial = host;
      if (trial.add(p, extent) == step) {
        host.add(p, extent);
        pixels += p;
        break;
      }
    }
  }
  // 20 pixels over a 1000-pixel extent send 20 / 4500 ≈ 0.0044.
  return float(double(pixels) / (extent * 4.5));
}

float InputCapture::Axis::fraction(double fraction, double extent) {
  const float f = float(fraction);
  // Advances the mirrored accumulator by the pixels of the sent fraction, so later notches start
  // from the remainder this scroll leaves.
  host.add(scrollPixels(f, extent), extent);
  return f;
}

void InputCapture::followSession() {
  const uint64_t session = sink_.inputSession();
  // A new input session on the sink resets both mirrored accumulators, whose remainders belonged
  // to the old session.
  if (session == mirroredSession_) return;
  mirroredSession_ = session;
  horizontal_.host.reset();
  vertical_.host.reset();
}

void InputCapture::wheel(int angleX, int angleY) {
  if (!(pictureWidth_ > 0) || !(pictureHeight_ > 0)) return;
  followSession();
  angleCarryX_ += angleX;
  angleCarryY_ += angleY;
  // Whole notches leave and the rest carries; division truncates toward zero, so −1.25 notches
  // sends −1 and keeps −0.25 of a notch.
  const int notchesX = angleCarryX_ / kNotch, notchesY = angleCarryY_ / kNotch;
  angleCarryX_ -= notchesX * kNotch;
  angleCarryY_ -= notchesY * kNotch;
  if (notchesX == 0 && notchesY == 0) return;
  // Both axes go out in one scroll message whenever either axis has a whole notch.
  sendScroll(horizontal_.notches(notchesX, pictureWidth_), vertical_.notches(notchesY, pictureHeight_));
}

void InputCapture::pixelScroll(double dx, double dy) {
  if (!(pictureWidth_ > 0) || !(pictureHeight_ > 0) || rect_.empty()) return;
  if ((dx == 0 && dy == 0) || !std::isfinite(dx) || !std::isfinite(dy)) return;
  followSession();
  // Pixel deltas become fractions of the drawn picture; 50 view pixels over a 500-wide rectangle
  // send 0.1.
  sendScroll(horizontal_.fraction(dx / rect_.width, pictureWidth_), vertical_.fraction(dy / rect_.height, pictureHeight_));
}

void InputCapture::sendScroll(float dx, float dy) { sink_.scroll(dx, dy); }

void InputCapture::key(uint32_t baseKeysym, bool down) {
  auto code = wireKeyCodeForKeysym(baseKeysym);
  // A keysym with no wire code is neither sent nor tracked.
  if (!code) return;
  if (down) keys_.insert(*code);
  else keys_.erase(*code);
  sink_.key(*code, down);
}

void InputCapture::modifiers(const LocalModifiers& held) {
  modifiers_ = modifierByte(held);
  sink_.modifiers(modifiers_);
}

void InputCapture::releaseAll() {
  for (uint16_t code : keys_) sink_.key(code, false);
  keys_.clear();
  for (bool right : buttons_) sink_.mouseButton(right, false);
  buttons_.clear();
  modifiers_ = 0;
  sink_.modifiers(0);
}

}  // namespace lumora
