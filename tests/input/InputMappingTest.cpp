#include "host/InputMapping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lumora {
namespace {

TEST(PointMapping, FractionsAreClampedOntoTheRectangle) {
  const CaptureRect display{0, 0, 1920, 1080};
  const CaptureRect window{100, 200, 800, 600};
  struct Case {
    CaptureRect rect;
    float fx, fy;
    ScreenPoint point;
    PixelPoint pixel;
  } cases[] = {
      {display, 0.5f, 0.5f, {960, 540}, {960, 540}},
      {display, -0.2f, 1.7f, {0, 1080}, {0, 1079}},  // left and bottom edges
      {display, 1.0f, 0.0f, {1920, 0}, {1919, 0}},
      {window, 0.5f, 0.5f, {500, 500}, {500, 500}},
      {window, -5.0f, 9.0f, {100, 800}, {100, 799}},
      {window, std::nanf(""), std::numeric_limits<float>::infinity(), {100, 800}, {100, 799}},
  };
  for (const auto& c : cases) {
    const auto point = mapPoint(c.rect, c.fx, c.fy);
    EXPECT_EQ(point, c.point) << c.fx << "," << c.fy;
    EXPECT_EQ(pixelOf(c.rect, point), c.pixel) << c.fx << "," << c.fy;
  }
}

TEST(ScrollDistance, PixelsAreFractionTimesExtentTimesFourAndAHalf) {
  EXPECT_EQ(scrollPixels(0.1f, 900), 405);
  EXPECT_EQ(scrollPixels(-0.00012f, 900), 0);
  EXPECT_EQ(scrollPixels(-0.1f, 900), -405);
  EXPECT_EQ(scrollPixels(0.5f, 1.0), 2);  // 2.25
  EXPECT_EQ(scrollPixels(-0.5f, 3.0), -7);  // -6.75
  EXPECT_EQ(scrollPixels(std::nanf(""), 900), 0);
  EXPECT_EQ(scrollPixels(std::numeric_limits<float>::infinity(), 900), 0);
  EXPECT_EQ(scrollPixels(1e30f, 900), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(scrollPixels(-1e30f, 900), std::numeric_limits<int32_t>::min());
}

TEST(WheelAccumulator, SmallDistancesAddUpAndRemaindersCarry) {
  WheelAccumulator wheel;
  // 160 pixels are 3 clicks.
  EXPECT_EQ(wheel.add(405, 900), 7);  // 7.59 clicks: 0.59 carried
  EXPECT_EQ(wheel.add(405, 900), 8);  // 8.18
  int64_t total = 0;
  for (int i = 0; i < 100; ++i) total += wheel.add(1, 900);  // a slow trackpad
  EXPECT_EQ(total, 2);  // 0.19 + 100 × 3/160
  // Changing direction first uses up what was carried.
  WheelAccumulator back;
  EXPECT_EQ(back.add(40, 900), 0);
  EXPECT_EQ(back.add(-40, 900), 0);
  EXPECT_EQ(back.add(-54, 900), -1);
}

TEST(WheelAccumulator, OneEventMovesAtMostOneScreen) {
  struct Case {
    int32_t pixels;
    double extent;
    int64_t clicks;
  };
  const Case cases[] = {
      {900, 900, 16},                                     // exactly one screen: 16.9 clicks
      {4050, 900, 16},                                    // ten times a screen's wheel delta
      {-4050, 900, -16},
      {std::numeric_limits<int32_t>::max(), 900, 16},
      {std::numeric_limits<int32_t>::min(), 1600, -30},   // a wide screen, sideways
      {20000, 1080, 20},
      {500, 17, 1},                                       // a tiny display still gets its click
      {500, 0, 0},                                        // no screen known: nothing
      {500, std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) {
    WheelAccumulator wheel;
    EXPECT_EQ(wheel.add(c.pixels, c.extent), c.clicks) << c.pixels << " over " << c.extent;
  }
  // The cap leaves less than a click behind, not the rest of the flick.
  WheelAccumulator wheel;
  wheel.add(1'000'000, 900);
  EXPECT_EQ(wheel.add(0, 900), 0);
  EXPECT_EQ(wheel.add(10, 900), 1);  // 0.875 carried + 0.19
}

TEST(Modifiers, OnlyChangedBitsMoveKeysInFixedOrder) {
  using K = ModifierKey;
  EXPECT_EQ(modifierChanges(0x00, 0x09), (std::vector<ModifierChange>{{K::command, true}, {K::shift, true}}));
  EXPECT_EQ(modifierChanges(0x09, 0x01), (std::vector<ModifierChange>{{K::shift, false}}));
  EXPECT_EQ(modifierChanges(0x00, 0x0F).size(), 4u);
  EXPECT_TRUE(modifierChanges(0x00, 0x10).empty());  // Fn moves no key
  EXPECT_TRUE(modifierChanges(0x00, 0xE0).empty());
  EXPECT_EQ(modifierEventFlags(0x09), 0x100000u | 0x20000u);
  EXPECT_EQ(modifierEventFlags(0x10), 0x800000u);
  EXPECT_EQ(keysymForModifier(K::command), Keysym::SuperL);
  EXPECT_EQ(keysymForModifier(K::option), Keysym::AltL);
}

TEST(KeyTable, WireKeyCodesBecomeKeysyms) {
  struct Case {
    uint16_t code;
    uint32_t keysym;
  } cases[] = {
      {0, 'a'},      {11, 'b'},      {29, '0'},      {18, '1'},      {24, '='},      {27, '-'},
      {33, '['},     {30, ']'},      {39, '\''},     {41, ';'},      {42, '\\'},     {43, ','},
      {44, '/'},     {47, '.'},      {50, '`'},      {49, ' '},      {36, 0xff0d},   {48, 0xff09},
      {51, 0xff08},  {117, 0xffff},  {53, 0xff1b},   {115, 0xff50},  {119, 0xff57},  {116, 0xff55},
      {121, 0xff56}, {123, 0xff51},  {124, 0xff53},  {125, 0xff54},  {126, 0xff52},  {122, 0xffbe},
      {120, 0xffbf}, {99, 0xffc0},   {118, 0xffc1},  {96, 0xffc2},   {101, 0xffc6},  {109, 0xffc7},
      {103, 0xffc8}, {111, 0xffc9},  {105, 0xff61},  {90, 0xffbe + 19},
      // Caps Lock and the right-hand modifiers are keys of their own.
      {57, 0xffe5},  {60, 0xffe2},   {62, 0xffe4},   {61, 0xffea},   {54, 0xffec},
  };
  for (const auto& c : cases) EXPECT_EQ(keysymForKeyCode(c.code), c.keysym) << c.code;
  for (uint16_t none : {10, 52, 55, 56, 58, 59, 63, 127, 128, 65535})
    EXPECT_FALSE(keysymForKeyCode(none)) << none;
}

TEST(Utf8, DecodesCodePointsAndRefusesInvalidText) {
  EXPECT_EQ(decodeUtf8("a\xC3\xA9"), std::u32string(U"a\u00E9"));
  EXPECT_EQ(decodeUtf8("\xF0\x9F\x98\x80"), std::u32string(U"\U0001F600"));
  EXPECT_EQ(decodeUtf8(""), std::u32string());
  EXPECT_FALSE(decodeUtf8("\xC3"));
  EXPECT_FALSE(decodeUtf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(decodeUtf8("\xFF"));
}

TEST(DesktopActions, OverviewAndGridFollowTheRunningDesktop) {
  EXPECT_EQ(desktopKindOf("GNOME Shell"), DesktopKind::gnome);
  EXPECT_EQ(desktopKindOf("KWin"), DesktopKind::kde);
  EXPECT_EQ(desktopKindOf(""), DesktopKind::other);
  EXPECT_EQ(desktopCombo(DesktopKind::gnome, "missionControl"), (KeyCombo{0x01, std::nullopt}));
  EXPECT_EQ(desktopCombo(DesktopKind::gnome, "launchpad"), (KeyCombo{0x01, 'a'}));
  EXPECT_EQ(desktopCombo(DesktopKind::kde, "missionControl"), (KeyCombo{0x01, 'w'}));
  EXPECT_FALSE(desktopCombo(DesktopKind::other, "missionControl"));
  EXPECT_FALSE(desktopCombo(DesktopKind::gnome, "showDesktop"));
}

}  // namespace
}  // namespace lumora
