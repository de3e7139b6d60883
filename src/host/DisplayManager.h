#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Published.h"
#include "host/DisplaySystem.h"

namespace lumora {

// The host's active displays for the settings view: their modes, a change of
// resolution, and mirroring every other display onto the main one so that
// the captured picture shrinks to one display. Main queue only.
class DisplayManager {
 public:
  struct Display {
    uint32_t id = 0;
    std::string name;
    bool isMain = false;
    DisplayMode current;
    std::vector<DisplayMode> modes;
    bool isMirrored = false;
    bool operator==(const Display&) const = default;
  };

  explicit DisplayManager(std::shared_ptr<DisplaySystem> system);

  void refresh();
  void setMode(uint32_t displayID, int32_t modeID);
  void setMirroring(bool on);
  // Width summed and the tallest height over the displays that mirror nothing.
  std::pair<int, int> combinedSize() const;

  Published<std::vector<Display>> displays;
  Published<std::optional<std::string>> message;

  // The modes offered for a change: usable ones, one per size (the first in
  // the system's order), largest pixel count first.
  static std::vector<DisplayMode> offeredModes(const std::vector<OfferedMode>& modes);
  static std::string nameOf(const SystemDisplay& display);

 private:
  struct Placement {
    int x = 0, y = 0;
    int32_t mode = 0;
  };
  std::shared_ptr<DisplaySystem> system_;
  // Where each display was before mirroring began, for its end.
  std::map<uint32_t, Placement> beforeMirroring_;
};

}  // namespace lumora
