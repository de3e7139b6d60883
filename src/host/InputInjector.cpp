#include "host/InputInjector.h"

#include <utility>

#include "log/TechLog.h"

namespace lumora {

InputInjector::InputInjector(std::shared_ptr<InputDevice> device, CaptureRectSource captureArea)
    : device_(std::move(device)), captureArea_(std::move(captureArea)) {}

void InputInjector::setOnMessage(std::function<void(std::string)> callback) {
  std::lock_guard lock(callbackMutex_);
  onMessage_ = std::move(callback);
}

bool InputInjector::mayInject() {
  if (device_->canInject()) return true;
  std::function<void(std::string)> report;
  {
    std::lock_guard lock(callbackMutex_);
    report = onMessage_;
  }
  if (report) report(kNoInjectionMessage);
  return false;
}

CaptureRect InputInjector::targetRect() {
  if (captureArea_) {
    if (auto rect = captureArea_(); rect && rect->width > 0 && rect->height > 0) return *rect;
  }
  return device_->screenBounds();
}

void InputInjector::mouseMove(const MouseMove& move) {
  if (!mayInject()) return;
  const auto rect = targetRect();
  lastPoint_ = mapPoint(rect, move.x, move.y);
  lastPixel_ = pixelOf(rect, lastPoint_);
  placed_ = true;
  // A move with a button held is that button's drag; X derives it from the
  // button state, so the move itself is the same.
  device_->movePointer(lastPixel_);
}

void InputInjector::mouseButton(const MouseButton& button) {
  if (!mayInject()) return;
  // X presses where the pointer is now, which the host's own user may have
  // moved since; the controller clicked at its last position.
  if (placed_) device_->placePointer(lastPixel_);
  if (button.right) {
    rightButtonDown_ = button.pressed;
    device_->button(PointerButton::right, button.pressed);
  } else {
    leftButtonDown_ = button.pressed;
    device_->button(PointerButton::left, button.pressed);
  }
}

void InputInjector::clicks(int64_t count, PointerButton positive, PointerButton negative) {
  const auto button = count > 0 ? positive : negative;
  for (int64_t i = 0; i < (count > 0 ? count : -count); ++i) {
    device_->button(button, true);
    device_->button(button, false);
  }
}

void InputInjector::scroll(const Scroll& scroll) {
  if (!mayInject()) return;
  const auto rect = targetRect();
  const int32_t vertical = scrollPixels(scroll.dy, rect.height);
  const int32_t horizontal = scrollPixels(scroll.dx, rect.width);
  if (placed_) device_->placePointer(lastPixel_);
  // Positive distances scroll up and left, as the controller's wheel reports them.
  clicks(vertical_.add(vertical, rect.height), PointerButton::wheelUp, PointerButton::wheelDown);
  clicks(horizontal_.add(horizontal, rect.width), PointerButton::wheelLeft, PointerButton::wheelRight);
}

void InputInjector::key(const KeyEvent& key) {
  if (!mayInject()) return;
  auto keysym = keysymForKeyCode(key.keyCode);
  if (!keysym) return;
  if (key.down) heldKeys_.insert(*keysym);
  else heldKeys_.erase(*keysym);
  device_->key(*keysym, key.down);
}

void InputInjector::modifiers(uint8_t bits) {
  if (!mayInject()) return;
  modifierFlags_ = modifierEventFlags(bits);
  for (const auto& change : modifierChanges(heldModifiers_, bits)) {
    device_->key(keysymForModifier(change.key), change.down);
  }
  heldModifiers_ = bits;
}

void InputInjector::text(const std::string& text) {
  if (!mayInject()) return;
  auto characters = decodeUtf8(text);
  if (!characters || characters->empty()) return;
  device_->type(*characters);
}

void InputInjector::action(const std::string& name) {
  logLine("hành động: " + name);
  if (name == "showDesktop") {
    device_->toggleShowingDesktop();
    return;
  }
  if (name != "missionControl" && name != "launchpad") return;
  const auto combo = desktopCombo(desktopKindOf(device_->windowManagerName()), name);
  if (!combo || !device_->canInject()) return;
  // Modifiers the controller already holds stay as they are.
  const auto press = modifierChanges(heldModifiers_, heldModifiers_ | combo->mods);
  for (const auto& change : press) device_->key(keysymForModifier(change.key), true);
  if (combo->keysym) {
    device_->key(*combo->keysym, true);
    device_->key(*combo->keysym, false);
  }
  for (auto it = press.rbegin(); it != press.rend(); ++it) device_->key(keysymForModifier(it->key), false);
}

void InputInjector::releaseHeld() {
  const bool held = leftButtonDown_ || rightButtonDown_;
  // Buttons first, where they were pressed: a drag ends as the controller
  // was making it, before its modifiers change what the drop means.
  if (held && placed_) device_->placePointer(lastPixel_);
  if (leftButtonDown_) {
    device_->button(PointerButton::left, false);
    leftButtonDown_ = false;
  }
  if (rightButtonDown_) {
    device_->button(PointerButton::right, false);
    rightButtonDown_ = false;
  }
  if (held) logLine("khách rời đi khi còn giữ chuột — đã nhả hộ");
  for (auto keysym : std::exchange(heldKeys_, {})) device_->key(keysym, false);
  // Modifiers too: a Ctrl or Shift left down would act on every key the
  // host's own user types after the controller has gone.
  for (const auto& change : modifierChanges(heldModifiers_, 0)) device_->key(keysymForModifier(change.key), false);
  heldModifiers_ = 0;
  modifierFlags_ = 0;
  vertical_.reset();
  horizontal_.reset();
  device_->restoreKeyboard();
}

}  // namespace lumora
