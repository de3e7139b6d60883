/*
 * Tests the placement helpers as pure functions of rectangles. They cover parsing snap positions
 * and laying them out inside a work area, clamping a resized size, choosing where to bring a
 * window on a target display, and how far to shrink it there.
 */
#include <cmath>
#include <gtest/gtest.h>

#include "host/WindowPlacement.h"

namespace lumora {
namespace {

TEST(WindowPlacement, SnapFramesInTheWorkArea) {
  // A work area that does not start at the origin (a panel on the left and top).
  const ScreenRect area{100, 30, 1440, 875};
  struct Case {
    const char* name;
    ScreenRect frame;
  } cases[] = {
      {"left", {100, 30, 720, 875}},         {"right", {820, 30, 720, 875}},
      {"top", {100, 30, 1440, 438}},         {"bottom", {100, 468, 1440, 438}},
      {"topLeft", {100, 30, 720, 438}},      {"topRight", {820, 30, 720, 438}},
      {"bottomLeft", {100, 468, 720, 438}},  {"bottomRight", {820, 468, 720, 438}},
      {"full", {100, 30, 1440, 875}},        {"center", {316, 118, 1008, 700}},
  };
  // Half the 1440 width is 720, so right starts at 100 + 720 = 820. Half the odd 875 height rounds
  // up to 438, with bottom at 30 + 438 = 468. Center is 1008x700 (70% and 80%), offset by
  // (1440-1008)/2 = 216 and (875-700)/2 = 87.5, which rounds to 118.
  for (const auto& c : cases) {
    auto position = parseSnapPosition(c.name);
    ASSERT_TRUE(position) << c.name;
    EXPECT_EQ(snapFrame(*position, area), c.frame) << c.name;
  }
}

TEST(WindowPlacement, OnlyTheTenNamesAreSnapPositions) {
  // Matching is exact and case-sensitive, with no trimming and no other spellings or synonyms.
  for (const char* name : {"", "Left", "centre", "middle", "left ", "fullscreen"})
    EXPECT_FALSE(parseSnapPosition(name)) << name;
}

TEST(WindowPlacement, ResizeNeverGoesBelowTheSmallestWindow) {
  struct Case {
    int w, h;
    double dw, dh;
    std::pair<int, int> size;
  } cases[] = {
      {300, 200, -200, -100, {240, 160}},
      {300, 200, 50, 25, {350, 225}},
      {800, 600, -560, 0, {240, 600}},
      {800, 600, 1e300, -1e300, {32767, 160}},
      {800, 600, std::nan(""), 10, {240, 610}},
  };
  // Sizes are clamped to at least 240x160 and at most 32767; a huge delta hits the cap, and a NaN
  // width ends at the minimum 240.
  for (const auto& c : cases) EXPECT_EQ(resizedSize(c.w, c.h, c.dw, c.dh), c.size) << c.dw << "," << c.dh;
}

TEST(WindowPlacement, BringingCentresOnlyLargeWindowsThatAreElsewhere) {
  const ScreenRect target{1920, 0, 1920, 1080};
  struct Case {
    ScreenRect window;
    std::optional<std::pair<int, int>> position;
  } cases[] = {
      {{10, 10, 200, 800}, std::nullopt},                 // a palette: too narrow
      {{10, 10, 800, 200}, std::nullopt},                 // too short
      {{2380, 190, 1000, 700}, std::nullopt},             // already centred there
      {{100, 100, 1000, 700}, std::pair{2380, 190}},       // centred on the target
      {{0, 0, 3000, 2000}, std::pair{1920, 0}},            // larger than the target: its corner
      {{-1500, 900, 1600, 400}, std::pair{2080, 340}},
  };
  // A window that is too narrow, too short or already centred gives no position. For example,
  // 1000x700 centres at 1920 + (1920-1000)/2 = 2380 and (1080-700)/2 = 190, while a window larger
  // than the target goes to its corner.
  for (const auto& c : cases) EXPECT_EQ(bringPosition(c.window, target), c.position) << c.window.x;
  // A window larger than the target shrinks to 80 pixels less each way, 1840x1000; one that fits
  // keeps its size.
  EXPECT_EQ(shrunkToFit({0, 0, 3000, 2000}, target), std::pair(1840, 1000));
  EXPECT_EQ(shrunkToFit({0, 0, 1000, 700}, target), std::pair(1000, 700));
}

}  // namespace
}  // namespace lumora
