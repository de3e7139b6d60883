/*
 * Turns the system's display reports into the published Display list and applies resolution and
 * mirroring changes, each through one DisplayConfiguration. refresh rebuilds the list from the
 * system; setMode and setMirroring publish an error message or clear it, then refresh so the list
 * shows what took effect. setMirroring saves each display's placement in beforeMirroring_ when
 * mirroring starts and restores it when mirroring ends.
 */
#include "host/DisplayManager.h"

#include <algorithm>
#include <set>

namespace lumora {

DisplayManager::DisplayManager(std::shared_ptr<DisplaySystem> system) : system_(std::move(system)) {}

// Modes 1920×1080@60, 1920×1080@50 and 1280×720 give 1920×1080@60 then 1280×720; int64_t keeps the
// pixel product from overflowing, and the stable sort keeps the system's order between equal pixel
// counts.
std::vector<DisplayMode> DisplayManager::offeredModes(const std::vector<OfferedMode>& modes) {
  std::vector<DisplayMode> result;
  std::set<std::pair<int, int>> sizes;
  for (const auto& offered : modes) {
    if (!offered.usable) continue;
    if (!sizes.insert({offered.mode.width, offered.mode.height}).second) continue;
    result.push_back(offered.mode);
  }
  std::stable_sort(result.begin(), result.end(), [](const DisplayMode& a, const DisplayMode& b) {
    return int64_t(a.width) * a.height > int64_t(b.width) * b.height;
  });
  return result;
}

std::string DisplayManager::nameOf(const SystemDisplay& display) {
  if (display.builtIn) return "Màn hình tích hợp";
  return display.isMain ? "Màn hình chính" : "Màn hình phụ";
}

void DisplayManager::refresh() {
  std::vector<Display> list;
  for (const auto& d : system_->displays()) {
    Display display;
    display.id = d.id;
    display.name = nameOf(d);
    display.isMain = d.isMain;
    // Without a known mode, the current one is made from the pixel size with mode ID 0 and refresh
    // 0.
    display.current = d.current.value_or(DisplayMode{0, d.pixelWidth, d.pixelHeight, 0});
    display.modes = offeredModes(d.modes);
    display.isMirrored = d.mirrors;
    list.push_back(std::move(display));
  }
  displays.set(std::move(list));
}

void DisplayManager::setMode(uint32_t displayID, int32_t modeID) {
  std::optional<SystemDisplay> target;
  for (auto& d : system_->displays())
    if (d.id == displayID) target = d;
  // The mode must be one this display offers, usable or not; otherwise nothing is configured.
  const bool offered = target && std::any_of(target->modes.begin(), target->modes.end(),
                                             [&](const OfferedMode& m) { return m.mode.id == modeID; });
  if (!offered) {
    message.set("Không tìm thấy chế độ hiển thị đã chọn");
    return;
  }
  auto configuration = system_->begin();
  if (!configuration) {
    message.set("Không mở được cấu hình màn hình");
    return;
  }
  // The display keeps its origin; only the mode changes.
  configuration->configure(displayID, target->x, target->y, modeID);
  if (auto error = configuration->complete())
    message.set("Đổi độ phân giải thất bại (mã " + std::to_string(*error) + ")");
  else
    message.set(std::nullopt);
  refresh();
}

void DisplayManager::setMirroring(bool on) {
  const auto known = displays.get();
  std::optional<uint32_t> master;
  for (const auto& d : known)
    if (d.isMain) {
      master = d.id;
      break;
    }
  // The main display comes from the last published list, else from the system.
  if (!master) master = system_->mainDisplay();
  auto configuration = system_->begin();
  if (!configuration) {
    message.set("Không mở được cấu hình màn hình");
    return;
  }
  const auto now = system_->displays();
  const SystemDisplay* main = nullptr;
  for (const auto& d : now)
    if (master && d.id == *master) main = &d;
  // Displays that mirror nothing are laid out left to right after this edge.
  int rightEdge = 0;
  for (const auto& d : now)
    if (!d.mirrors && d.current) rightEdge = std::max(rightEdge, d.x + d.current->width);
  for (const auto& entry : known) {
    if (master && entry.id == *master) continue;
    auto it = std::find_if(now.begin(), now.end(), [&](const SystemDisplay& d) { return d.id == entry.id; });
    if (it == now.end() || !it->current) continue;
    const auto& d = *it;
    if (on) {
      // Without a main display and its mode, turning mirroring on leaves every display as it is.
      if (!main || !main->current) continue;
      // Saved only for a display not already mirroring, so turning mirroring on twice keeps the
      // first placement.
      if (!d.mirrors) beforeMirroring_[d.id] = {d.x, d.y, d.current->id};
      // The main display's size when this one offers it; its own mode otherwise.
      int32_t mode = d.current->id;
      for (const auto& offered : d.modes)
        if (offered.usable && offered.mode.width == main->current->width &&
            offered.mode.height == main->current->height) {
          mode = offered.mode.id;
          break;
        }
      // Placed at the main display's origin, which makes it show the same picture.
      configuration->configure(d.id, main->x, main->y, mode);
    } else if (auto before = beforeMirroring_.find(d.id); before != beforeMirroring_.end()) {
      configuration->configure(d.id, before->second.x, before->second.y, before->second.mode);
      beforeMirroring_.erase(before);
    } else if (d.mirrors) {
      // A mirroring display with no saved placement goes right of the edge: with the edge at 1920
      // and a 1280-wide display it lands at x 1920, and the edge moves to 3200.
      configuration->configure(d.id, rightEdge, 0, d.current->id);
      rightEdge += d.current->width;
    }
  }
  if (auto error = configuration->complete())
    message.set("Đổi chế độ gương thất bại (mã " + std::to_string(*error) + ")");
  else
    message.set(std::nullopt);
  refresh();
}

// Displays 1920×1080 and 1280×1024, neither mirrored, give 3200×1080.
std::pair<int, int> DisplayManager::combinedSize() const {
  int width = 0, height = 0;
  for (const auto& d : displays.get()) {
    if (d.isMirrored) continue;
    width += d.current.width;
    height = std::max(height, d.current.height);
  }
  return {width, height};
}

}  // namespace lumora
