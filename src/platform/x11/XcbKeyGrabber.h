#pragma once
#include <memory>
#include <string>
#include <variant>

#include "app/KeyGrabber.h"

namespace lumora {

// Global hot keys with XGrabKey on the root window, on a connection of its
// own. Its owner watches `fd()` and calls `dispatchPending()` on the main
// thread when it becomes readable.
class XcbKeyGrabber : public KeyGrabber {
 public:
  virtual int fd() const = 0;
  virtual void dispatchPending() = 0;
};

// The grabber for `display` (empty: $DISPLAY), or why there is none.
std::variant<std::unique_ptr<XcbKeyGrabber>, std::string> openXcbKeyGrabber(const std::string& display = {});

}  // namespace lumora
