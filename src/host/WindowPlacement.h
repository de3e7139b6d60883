#pragma once
#include <optional>
#include <string_view>

#include "host/ScreenSource.h"

namespace lumora {

enum class SnapPosition { left, right, top, bottom, topLeft, topRight, bottomLeft, bottomRight, full, center };

// The `windowCommand` "to" names; nothing for any other text.
std::optional<SnapPosition> parseSnapPosition(std::string_view name);

// The frame a snapped window takes in the work area `area`.
ScreenRect snapFrame(SnapPosition position, const ScreenRect& area);

// A window resized by (dw, dh), never smaller than 240 × 160.
std::pair<int, int> resizedSize(int width, int height, double dw, double dh);
inline constexpr int kMinWindowWidth = 240;
inline constexpr int kMinWindowHeight = 160;

// Where a window goes when brought onto `target`: nothing for a small window
// (either side ≤ 200) or one whose centre already lies on the target;
// otherwise centred as it would be when clipped to the target.
std::optional<std::pair<int, int>> bringPosition(const ScreenRect& window, const ScreenRect& target);
inline constexpr int kSmallWindowSide = 200;

// The size tried when a window refuses to move onto the target.
std::pair<int, int> shrunkToFit(const ScreenRect& window, const ScreenRect& target);

}  // namespace lumora
