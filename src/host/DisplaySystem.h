#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumora {

// A display mode; compared on all four fields.
struct DisplayMode {
  int32_t id = 0;
  int width = 0;
  int height = 0;
  double refresh = 0;  // hertz; 0 when unknown
  bool operator==(const DisplayMode&) const = default;
};

// One mode an output offers, with whether a desktop can use it (not
// interlaced, not line-doubled).
struct OfferedMode {
  DisplayMode mode;
  bool usable = true;
};

// An active display as the system reports it.
struct SystemDisplay {
  uint32_t id = 0;
  bool builtIn = false;  // the machine's own panel
  bool isMain = false;
  int x = 0, y = 0;      // its picture's origin on the desktop
  std::optional<DisplayMode> current;
  int pixelWidth = 0, pixelHeight = 0;  // when no current mode is known
  std::vector<OfferedMode> modes;       // in the system's order; empty when the query failed
  bool mirrors = false;                 // shows another display's picture
};

// One change of the display layout, applied at once by complete().
class DisplayConfiguration {
 public:
  virtual ~DisplayConfiguration() = default;
  // Shows the desktop from (x, y) on the display in the mode.
  virtual void configure(uint32_t display, int x, int y, int32_t modeID) = 0;
  // Nothing on success, else the system's error code.
  virtual std::optional<int> complete() = 0;
};

// The displays of the host. Called on the main queue.
class DisplaySystem {
 public:
  virtual ~DisplaySystem() = default;
  // The active displays in the system's order.
  virtual std::vector<SystemDisplay> displays() = 0;
  virtual std::optional<uint32_t> mainDisplay() = 0;
  // Nothing when no configuration can be opened.
  virtual std::unique_ptr<DisplayConfiguration> begin() = 0;
};

}  // namespace lumora
