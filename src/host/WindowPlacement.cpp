/*
 * Works out window geometry for snapping, resizing and moving windows between screens. Snap names
 * map to positions, and each position becomes a rectangle inside a given area, rounded to whole
 * pixels. Resize deltas are clamped to a size range, and windows are centred on or shrunk to a
 * target area.
 */
#include "host/WindowPlacement.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace lumora {

namespace {

// Matched exactly and case-sensitively by parseSnapPosition; an unlisted name gives no position.
constexpr std::array<std::pair<std::string_view, SnapPosition>, 10> kNames{{
    {"left", SnapPosition::left},
    {"right", SnapPosition::right},
    {"top", SnapPosition::top},
    {"bottom", SnapPosition::bottom},
    {"topLeft", SnapPosition::topLeft},
    {"topRight", SnapPosition::topRight},
    {"bottomLeft", SnapPosition::bottomLeft},
    {"bottomRight", SnapPosition::bottomRight},
    {"full", SnapPosition::full},
    {"center", SnapPosition::center},
}};

int whole(double value) { return static_cast<int>(std::lround(value)); }

}  // namespace

std::optional<SnapPosition> parseSnapPosition(std::string_view name) {
  for (const auto& [text, position] : kNames)
    if (text == name) return position;
  return std::nullopt;
}

// Halves split at the area's midpoint; for a 1920-wide area at x 0, left gives x 0 width 960 and
// right gives x 960 width 960.
ScreenRect snapFrame(SnapPosition position, const ScreenRect& a) {
  const double minX = a.x, minY = a.y, w = a.width, h = a.height;
  const double midX = minX + w / 2, midY = minY + h / 2;
  auto rect = [](double x, double y, double width, double height) {
    return ScreenRect{whole(x), whole(y), whole(width), whole(height)};
  };
  switch (position) {
    case SnapPosition::left: return rect(minX, minY, w / 2, h);
    case SnapPosition::right: return rect(midX, minY, w / 2, h);
    case SnapPosition::top: return rect(minX, minY, w, h / 2);
    case SnapPosition::bottom: return rect(minX, midY, w, h / 2);
    case SnapPosition::topLeft: return rect(minX, minY, w / 2, h / 2);
    case SnapPosition::topRight: return rect(midX, minY, w / 2, h / 2);
    case SnapPosition::bottomLeft: return rect(minX, midY, w / 2, h / 2);
    case SnapPosition::bottomRight: return rect(midX, midY, w / 2, h / 2);
    case SnapPosition::full: return a;
    // A rect 70% wide and 80% high, centred; 1920x1080 at the origin gives 288,108 with size
    // 1344x864.
    case SnapPosition::center: return rect(midX - 0.35 * w, midY - 0.4 * h, 0.7 * w, 0.8 * h);
  }
  return a;
}

std::pair<int, int> resizedSize(int width, int height, double dw, double dh) {
  // A peer's huge or non-finite delta must not overflow the size.
  auto clamp = [](double value, int least) {
    if (!std::isfinite(value)) return least;
    // Held between the minimum and 32767; 800 plus a delta of -2000 becomes kMinWindowWidth.
    return static_cast<int>(std::clamp(std::round(value), double(least), 32767.0));
  };
  return {clamp(width + dw, kMinWindowWidth), clamp(height + dh, kMinWindowHeight)};
}

std::optional<std::pair<int, int>> bringPosition(const ScreenRect& window, const ScreenRect& t) {
  // Small windows and windows whose centre already lies in the target keep their place.
  if (window.width <= kSmallWindowSide || window.height <= kSmallWindowSide) return std::nullopt;
  const double cx = window.x + window.width / 2.0, cy = window.y + window.height / 2.0;
  if (cx >= t.x && cx < t.x + t.width && cy >= t.y && cy < t.y + t.height) return std::nullopt;
  // Centres on the target; a window wider than the target sits at its left edge.
  const int nx = t.x + (t.width - std::min(window.width, t.width)) / 2;
  const int ny = t.y + (t.height - std::min(window.height, t.height)) / 2;
  return std::pair{nx, ny};
}

std::pair<int, int> shrunkToFit(const ScreenRect& window, const ScreenRect& t) {
  // Leaves an 80-pixel margin but never enlarges a side.
  return {std::min(window.width, t.width - 80), std::min(window.height, t.height - 80)};
}

}  // namespace lumora
