#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "host/HostDesktop.h"
#include "host/InputDevice.h"
#include "host/InputMapping.h"

namespace lumora {

// Performs the controller's pointer, button, scroll, key, modifier, text and
// action messages on the host through an `InputDevice`. Every call comes from
// the stream server's strand, in message order; the state below lives there.
// Whatever the controller holds down (buttons, keys, modifiers) is let go
// when its session ends; the last position outlasts sessions.
class InputInjector final : public HostInput {
 public:
  // The captured display or window in root coordinates, asked at each
  // pointer and scroll event; nothing (or no function) means the whole screen.
  using CaptureRectSource = std::function<std::optional<CaptureRect>()>;
  static constexpr const char* kNoInjectionMessage = "Chưa có quyền Trợ năng → không điều khiển được chuột/bàn phím";

  explicit InputInjector(std::shared_ptr<InputDevice> device, CaptureRectSource captureArea = {});

  // Receives the panel message shown when input cannot be injected; called on
  // the injecting thread. Set before the server starts.
  void setOnMessage(std::function<void(std::string)> callback);

  void mouseMove(const MouseMove& move) override;
  void mouseButton(const MouseButton& button) override;
  void scroll(const Scroll& scroll) override;
  void key(const KeyEvent& key) override;
  void text(const std::string& text) override;
  void modifiers(uint8_t bits) override;
  void action(const std::string& name) override;
  void releaseHeld() override;

  ScreenPoint lastPoint() const { return lastPoint_; }
  uint64_t modifierFlags() const { return modifierFlags_; }
  uint8_t heldModifiers() const { return heldModifiers_; }
  bool leftButtonDown() const { return leftButtonDown_; }
  bool rightButtonDown() const { return rightButtonDown_; }

 private:
  // False (and the panel told) when events cannot be posted.
  bool mayInject();
  CaptureRect targetRect();
  void clicks(int64_t count, PointerButton positive, PointerButton negative);

  std::shared_ptr<InputDevice> device_;
  CaptureRectSource captureArea_;
  std::mutex callbackMutex_;
  std::function<void(std::string)> onMessage_;

  ScreenPoint lastPoint_;
  PixelPoint lastPixel_;
  bool placed_ = false;  // a move has set the last position
  std::set<uint32_t> heldKeys_;  // keysyms pressed and not yet released
  uint64_t modifierFlags_ = 0;
  uint8_t heldModifiers_ = 0;
  bool leftButtonDown_ = false;
  bool rightButtonDown_ = false;
  WheelAccumulator vertical_;
  WheelAccumulator horizontal_;
};

}  // namespace lumora
