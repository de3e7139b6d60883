#pragma once
#include "host/ScreenSource.h"

namespace lumora {

// What the host is streaming, in root coordinates: pointer positions from the
// controller (0…1 over the picture) map onto this rectangle.
struct CaptureArea {
  ScreenRect frame;
  bool window = false;  // a single application's window rather than a display
  bool operator==(const CaptureArea&) const = default;
};

class CaptureAreaSource {
 public:
  virtual ~CaptureAreaSource() = default;
  // Thread-safe; cheap enough to ask at pointer rate (a window's frame is
  // looked up again at most every 0.1 s). Empty rectangle before a capture.
  virtual CaptureArea current() = 0;
};

}  // namespace lumora
