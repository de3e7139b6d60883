#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumora {

// A rectangle in the X root window's pixel coordinates.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct DisplayDesc {
  uint32_t id = 0;
  ScreenRect frame;
};

struct WindowDesc {
  uint32_t id = 0;
  ScreenRect frame;
};

// One captured picture: BGRA, top-down rows. Valid only during the callback.
struct CapturedFrame {
  const uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  double seconds = 0;     // monotonic capture time
  bool complete = true;   // false: nothing usable was captured (failed read)
  ScreenRect area;        // where on the root window the picture was taken
};

struct CaptureSettings {
  ScreenRect area;
  int fps = 30;
  bool embedCursor = true;
  // A window the capture follows: when it moves or changes size, the area
  // moves with it. 0 keeps the area fixed.
  uint32_t window = 0;
};

// The desktop a host captures. Queries may be called from any thread. The
// capture itself runs on the source's own thread ("tavro.capture") between
// start() and stop(): a change of the area is captured at once, unless the
// last capture is less than 1/fps old, and then at that moment; an unchanged
// area is not captured unless requestFrame() asked for a picture.
class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // Main display first. Empty when the server shows no display yet; an error
  // text when the desktop cannot be reached.
  virtual std::vector<DisplayDesc> displays(std::string& error) = 0;
  // The first mapped window of the application (a desktop-file ID) wider and
  // taller than `minSize`.
  virtual std::optional<WindowDesc> findAppWindow(const std::string& desktopID, int minSize) = 0;
  // The window's current frame; nothing when it is gone.
  virtual std::optional<ScreenRect> windowFrame(uint32_t id) = 0;
  // Lights a blanked screen (user activity).
  virtual void declareActivity() = 0;
  // Starts capturing; an error text when it cannot. `onFrame` runs on the
  // capture thread, one frame at a time; `onStopped` there too, with the
  // reason, when the capture ends by itself (the display went away).
  virtual std::optional<std::string> start(const CaptureSettings& settings,
                                           std::function<void(const CapturedFrame&)> onFrame,
                                           std::function<void(std::string)> onStopped) = 0;
  // The next capture happens even when nothing changed. Any thread.
  virtual void requestFrame() = 0;
  // Stops and joins the capture thread; no `onFrame` runs after it returns.
  virtual void stop() = 0;
};

}  // namespace lumora
