#pragma once
#include <functional>
#include <optional>

#include "prefs/HotkeyCombo.h"

namespace lumora {

// A system-wide key grab for one combination, as the desktop offers it.
// Main thread only; presses of a grabbed combination are reported through
// `setOnPressed` on the main thread.
class KeyGrabber {
 public:
  virtual ~KeyGrabber() = default;
  // Nothing on success; the desktop's error code when the grab was refused
  // (nothing stays grabbed then).
  virtual std::optional<int> grab(HotkeyCombo combo) = 0;
  virtual void ungrab(HotkeyCombo combo) = 0;
  virtual void setOnPressed(std::function<void(HotkeyCombo combo)> callback) = 0;
};

}  // namespace lumora
