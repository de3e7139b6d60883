#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "host/InputMapping.h"

namespace lumora {

enum class PointerButton { left, right, wheelUp, wheelDown, wheelLeft, wheelRight };

// The display server's synthetic input, as the injector needs it. Called on
// one thread at a time (the stream server's strand); events go out in call
// order.
class InputDevice {
 public:
  virtual ~InputDevice() = default;
  // Whether synthetic input reaches the display server at all.
  virtual bool canInject() = 0;
  // The whole screen in root coordinates.
  virtual CaptureRect screenBounds() = 0;
  virtual void movePointer(PixelPoint point) = 0;
  // Puts the pointer at `point` without a motion of its own when it is there
  // already (someone else may have moved it since the last move).
  virtual void placePointer(PixelPoint point) = 0;
  virtual void button(PointerButton button, bool down) = 0;
  // Presses or releases the key that types `keysym` in the current layout
  // (a spare key is borrowed when the layout has none). A release goes to the
  // key the press went to.
  virtual void key(uint32_t keysym, bool down) = 0;
  // Types the characters one after the other, whatever the layout holds.
  virtual void type(const std::u32string& text) = 0;
  // `_NET_WM_NAME` of the running window manager, "" without one.
  virtual std::string windowManagerName() = 0;
  // Asks the window manager to show the desktop, or to bring the windows back
  // when it already shows it.
  virtual void toggleShowingDesktop() = 0;
  // Gives back keys borrowed for characters the layout lacks.
  virtual void restoreKeyboard() = 0;
};

}  // namespace lumora
