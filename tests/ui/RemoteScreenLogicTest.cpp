// The remote screen window's logic without a display: picture placement,
// pointer mapping, keys, modifiers, wheel arithmetic against the host's own,
// releases, the window registry and the colour matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <variant>
#include <vector>

#include "controller/ColourMatrix.h"
#include "controller/InputCapture.h"
#include "controller/RemoteApps.h"
#include "controller/RemoteScreensState.h"
#include "controller/WakeLine.h"
#include "protocol/Payload.h"

namespace lumora {
namespace {

// Cases pass when the picture is scaled by the smaller of the two ratios and centred, with the
// edges rounded to whole pixels. For example, 1920x1080 in 1280x800 scales by 2/3 to 1280x720,
// leaving bars (800-720)/2 = 40 high. In 1281x801 the height is 720.56 and the top is 40.22;
// rounding the top to 40 and the bottom (760.78) to 761 gives 721.
TEST(VideoRect, LetterboxesAndPillarboxesOnWholePixels) {
  struct Case {
    double W, H, w, h;
    VideoRect expected;
  };
  const Case cases[] = {
      {1280, 800, 1920, 1080, {0, 40, 1280, 720}},
      {1280, 800, 1280, 800, {0, 0, 1280, 800}},
      {1280, 800, 1000, 1000, {240, 0, 800, 800}},
      {800, 800, 1000, 500, {0, 200, 800, 400}},
      {1281, 801, 1920, 1080, {0, 40, 1281, 721}},  // 720.56 rounds on both edges
      {1280, 800, 0, 0, {0, 0, 1280, 800}},        // size not known yet: the whole view
      {0, 0, 1920, 1080, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // The streamed message names the view and picture sizes, so a failing case can be told apart
    // from the others.
    EXPECT_EQ(videoRect(c.W, c.H, c.w, c.h), c.expected) << c.W << "x" << c.H << " showing " << c.w << "x" << c.h;
  }
}

// The first and last pixel centres of the picture map to exactly 0 and 1, so x divides by width-1.
// For example, 639.5/1279 = 0.5, and (399.5-40)/719 = 0.5. Points in the bars, outside the rect,
// or NaN give no fraction.
TEST(PictureFraction, EdgesMapToZeroAndOneAndBarsToNothing) {
  const VideoRect rect{0, 40, 1280, 720};
  struct Case {
    double x, y;
    std::optional<std::pair<float, float>> expected;
  };
  const Case cases[] = {
      {0, 40, std::pair{0.0f, 0.0f}},        // top-left pixel
      {1279, 759, std::pair{1.0f, 1.0f}},    // bottom-right pixel
      {0, 759, std::pair{0.0f, 1.0f}},       // left edge, bottom edge
      {1279.5, 759.5, std::pair{1.0f, 1.0f}},  // inside the last pixel: clamped
      {639.5, 399.5, std::pair{0.5f, 0.5f}},
      {640, 39.9, std::nullopt},             // the top bar
      {640, 20, std::nullopt},
      {640, 760, std::nullopt},              // the bottom bar
      {1280, 100, std::nullopt},             // past the right edge
      {-1, 100, std::nullopt},
      {NAN, 100, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = pictureFraction(rect, c.x, c.y);
    // Presence is asserted before the values, because dereferencing an empty expectation would be
    // undefined.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.x << "," << c.y;
    if (!got) continue;
    EXPECT_FLOAT_EQ(got->first, c.expected->first) << c.x << "," << c.y;
    EXPECT_FLOAT_EQ(got->second, c.expected->second) << c.x << "," << c.y;
  }
  // An empty rect has no pixels to map, so even its origin gives nothing.
  EXPECT_FALSE(pictureFraction(VideoRect{}, 0, 0));
}

TEST(Keys, ModifierByteAndCloseCombo) {
  struct Case {
    LocalModifiers held;
    uint8_t bits;
  };
  // The last case requires the four modifier flags together to fill exactly the low four bits.
  const Case cases[] = {
      {{}, 0},
      {{.control = true}, ModifierBits::control},
      {{.alt = true}, ModifierBits::option},
      {{.shift = true}, ModifierBits::shift},
      {{.super = true}, ModifierBits::command},
      {{true, true, true, true}, 0x0F},
  };
  for (const auto& c : cases) EXPECT_EQ(modifierByte(c.held), c.bits);

  // Control+. closes the window whether or not other modifiers are also held; without Control the
  // combination is left for the host.
  EXPECT_TRUE(closesWindow('.', ModifierBits::control));
  EXPECT_TRUE(closesWindow('.', ModifierBits::control | ModifierBits::shift));
  EXPECT_FALSE(closesWindow('.', 0));
  EXPECT_FALSE(closesWindow('.', ModifierBits::command));  // Super+. goes to the host
  EXPECT_FALSE(closesWindow(',', ModifierBits::control));
}

TEST(Keys, WireCodesAreTheHostTableReadBackwards) {
  struct Case {
    uint32_t keysym;
    std::optional<uint16_t> code;
  };
  const Case cases[] = {
      {'a', 0},   {'s', 1},    {'z', 6},     {'y', 16},         {'q', 12},         {'1', 18},
      {'.', 47},  {' ', 49},   {0xff0d, 36}, {0xff1b, 53},      {0xff08, 51},      {0xff51, 123},
      {0xff54, 125}, {0xff09, 48}, {'A', std::nullopt},  // level-0 symbols only
      {0xffe1, std::nullopt},                             // Shift travels as `modifiers`
      {0xfc, std::nullopt},                               // ü: no key on the wire
  };
  // The keysym is printed in hex so a failure names the key as X11 writes it.
  for (const auto& c : cases) EXPECT_EQ(wireKeyCodeForKeysym(c.keysym), c.code) << std::hex << c.keysym;
  // Every code the host types maps back to a code that types the same keysym.
  for (uint16_t code = 0; code < 128; ++code) {
    // Codes the host table leaves empty are skipped.
    auto sym = keysymForKeyCode(code);
    if (!sym) continue;
    auto back = wireKeyCodeForKeysym(*sym);
    ASSERT_TRUE(back) << code;
    // Keysyms are compared rather than codes, because two codes may type the same keysym and the
    // reverse lookup may settle on either one.
    EXPECT_EQ(keysymForKeyCode(*back), sym) << code;
  }
}

// What the capture sent, in order.
struct Move { float x, y; bool operator==(const Move&) const = default; };
struct Button { bool right, pressed; bool operator==(const Button&) const = default; };
struct ScrollBy { float dx, dy; bool operator==(const ScrollBy&) const = default; };
struct Key { uint16_t code; bool down; bool operator==(const Key&) const = default; };
struct Mods { uint8_t bits; bool operator==(const Mods&) const = default; };
using Sent = std::variant<Move, Button, ScrollBy, Key, Mods>;

// Each sink call is stored as one variant in call order, so whole sequences can be compared with
// ==. The session field is what inputSession reports, and tests bump it to stand for a fresh
// session on the host.
class RecordingSink final : public InputSink {
 public:
  void mouseMove(float x, float y) override { sent.push_back(Move{x, y}); }
  void mouseButton(bool right, bool pressed) override { sent.push_back(Button{right, pressed}); }
  void scroll(float dx, float dy) override { sent.push_back(ScrollBy{dx, dy}); }
  void key(uint16_t code, bool down) override { sent.push_back(Key{code, down}); }
  void modifiers(uint8_t bits) override { sent.push_back(Mods{bits}); }
  uint64_t inputSession() const override { return session; }
  std::vector<Sent> sent;
  uint64_t session = 1;
};

// The view is 1280x800 showing 1920x1080, so the picture spans y 40 to 759. A press over a bar is
// sent without a move, and a pointer move over a bar sends nothing. Over the picture, each button
// event is preceded by a Move to its fraction, even when the position has not changed since the
// last one.
TEST(InputCapture, ButtonsGoOutOverTheBarsButMovesOnlyOverThePicture) {
  RecordingSink sink;
  InputCapture capture(sink);
  capture.setGeometry(1280, 800, 1920, 1080);
  capture.button(false, true, 640, 20);   // top bar
  capture.pointerMoved(640, 790);         // bottom bar
  capture.button(false, false, 0, 40);    // picture's corner
  capture.button(true, true, 1279, 759);
  capture.button(true, false, 1279, 759);
  const std::vector<Sent> expected{Button{false, true}, Move{0, 0},         Button{false, false},
                                   Move{1, 1},          Button{true, true}, Move{1, 1},
                                   Button{true, false}};
  EXPECT_EQ(sink.sent, expected);
}

// The host's side of a scroll: fraction → pixels of its display → clicks.
struct HostWheel {
  // The height in pixels of the host's display, which scroll fractions are scaled against.
  double extent;
  WheelAccumulator wheel;
  // The host turns the fraction into pixels of its own display, and the accumulator turns those
  // pixels into whole clicks while carrying the remainder into the next call.
  int64_t clicks(float fraction) { return wheel.add(scrollPixels(fraction, extent), extent); }
};

TEST(InputCapture, EachWheelNotchIsExactlyOneHostClick) {
  // Odd heights such as 17 and 801 are included so that rounding in the pixel conversion has cases
  // where it could lose or gain a click.
  for (double height : {1080.0, 720.0, 1440.0, 2160.0, 17.0, 801.0}) {
    RecordingSink sink;
    InputCapture capture(sink);
    capture.setGeometry(1280, 800, height * 16 / 9, height);
    HostWheel host{height};
    // Down, up, alternating, and a run long enough for any drift to show.
    const int pattern[] = {-1, -1, -1, 1, 1, -1, 1, -1, -1, 1};
    // 60 rounds of the 10-notch pattern make 600 notches, enough for any drift in the carried
    // remainder to cross a click.
    for (int round = 0; round < 60; ++round) {
      for (int notch : pattern) {
        sink.sent.clear();
        capture.wheel(0, notch * InputCapture::kNotch);
        ASSERT_EQ(sink.sent.size(), 1u);
        const auto& scroll = std::get<ScrollBy>(sink.sent[0]);
        ASSERT_EQ(host.clicks(scroll.dy), notch) << "height " << height << " round " << round;
      }
    }
    // Two notches in one event are two clicks, where the host's one-screen
    // cap per event leaves room for two.
    if (height * 3 < 2 * WheelAccumulator::kPixelsPer3Clicks) continue;
    // This step is reached only when two clicks' worth of pixels, 2*kPixelsPer3Clicks/3, fits
    // within one display height.
    sink.sent.clear();
    capture.wheel(0, 2 * InputCapture::kNotch);
    EXPECT_EQ(host.clicks(std::get<ScrollBy>(sink.sent.at(0)).dy), 2);
  }
}

TEST(InputCapture, FineWheelStepsAddUpToNotchesAndPixelsScrollInProportion) {
  RecordingSink sink;
  InputCapture capture(sink);
  capture.setGeometry(1280, 800, 1920, 1080);
  HostWheel host{1080};
  // Seven steps of 15 make 105, short of a notch, so nothing is sent. The eighth reaches 120, and
  // the capture then sends one scroll, which the host reads as one click down.
  for (int i = 0; i < 7; ++i) capture.wheel(0, -15);
  EXPECT_TRUE(sink.sent.empty());  // less than a notch so far
  capture.wheel(0, -15);
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(host.clicks(std::get<ScrollBy>(sink.sent[0]).dy), -1);

  // A touchpad's pixels: a fraction of the shown picture (720 pixels high here).
  sink.sent.clear();
  // Touchpad pixels are divided by the shown picture's size, here 1280x720: -64/1280 = -0.05 and
  // 72/720 = 0.1.
  capture.pixelScroll(-64, 72);
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_FLOAT_EQ(std::get<ScrollBy>(sink.sent[0]).dx, -0.05f);
  EXPECT_FLOAT_EQ(std::get<ScrollBy>(sink.sent[0]).dy, 0.1f);
  host.clicks(std::get<ScrollBy>(sink.sent[0]).dy);
  // The host keeps a remainder from that scroll; the next notch is still one click.
  sink.sent.clear();
  // The capture mirrors the host's remainder, so after an uneven touchpad scroll a notch still
  // yields exactly one click.
  capture.wheel(0, InputCapture::kNotch);
  EXPECT_EQ(host.clicks(std::get<ScrollBy>(sink.sent.at(0)).dy), 1);

  // Before the host's size is known nothing can be scaled: nothing is sent.
  RecordingSink early;
  InputCapture unsized(early);
  // With a zero picture size there is nothing to divide by, so both the wheel and the pixel scroll
  // are dropped.
  unsized.setGeometry(1280, 800, 0, 0);
  unsized.wheel(0, 120);
  unsized.pixelScroll(0, 10);
  EXPECT_TRUE(early.sent.empty());
}

// A session that starts afresh on the host (a reconnect, the move onto the
// direct pipe) starts its wheel remainder at zero: the mirror follows.
TEST(InputCapture, TheWheelMirrorStartsAfreshWithTheHostsNextSession) {
  // Each amount leaves a different remainder in the old host's accumulator.
  for (double touchpad : {10.0, 37.0, -23.0, 55.0}) {
    RecordingSink sink;
    InputCapture capture(sink);
    capture.setGeometry(1280, 800, 1920, 1080);
    HostWheel old{1080};
    capture.pixelScroll(0, touchpad);
    old.clicks(std::get<ScrollBy>(sink.sent.at(0)).dy);
    // A new session number makes the capture discard its mirrored remainder, so it matches the
    // fresh host, which starts at zero.
    sink.session += 1;
    HostWheel fresh{1080};
    for (int notch : {1, 1, -1, 1, -1, -1}) {
      sink.sent.clear();
      capture.wheel(0, notch * InputCapture::kNotch);
      ASSERT_EQ(sink.sent.size(), 1u);
      EXPECT_EQ(fresh.clicks(std::get<ScrollBy>(sink.sent[0]).dy), notch) << "after " << touchpad << " pixels";
    }
  }
}

// Only 'a' (wire code 0) and the left button are still held: 's' was released, and the Shift
// keysym has no wire code, so it was never sent. The release order is keys, then buttons, then a
// zeroed modifier byte.
TEST(InputCapture, ReleaseAllLetsGoOfEverythingHeldOnce) {
  RecordingSink sink;
  InputCapture capture(sink);
  capture.setGeometry(1280, 800, 1920, 1080);
  capture.modifiers({.shift = true});
  capture.key('a', true);
  capture.key('s', true);
  capture.key('s', false);
  capture.key(0xffe1, true);  // no wire code: dropped
  capture.button(false, true, 10, 100);
  EXPECT_TRUE(capture.holding());
  sink.sent.clear();
  capture.releaseAll();
  const std::vector<Sent> expected{Key{0, false}, Button{false, false}, Mods{0}};
  EXPECT_EQ(sink.sent, expected);
  EXPECT_FALSE(capture.holding());
  sink.sent.clear();
  capture.releaseAll();
  // The modifier byte is reset on every call, even when nothing was held.
  EXPECT_EQ(sink.sent, std::vector<Sent>{Mods{0}});
}

// Counts raise calls and keeps the closed callback that the registry passed in, so that calling
// close stands for the window closing.
class CountingWindow final : public RemoteScreenHandle {
 public:
  void raise() override { ++raised; }
  int raised = 0;
  std::function<void()> close;
};

// open returns true only when it creates a window. A repeat open creates nothing new, and by the
// time the check runs, A's first window has been raised once.
TEST(RemoteScreensState, OneWindowPerDeviceForAsLongAsItIsOpen) {
  std::vector<std::shared_ptr<CountingWindow>> made;
  RemoteScreensState screens([&](const RemoteDevice&, std::function<void()> closed) {
    auto window = std::make_shared<CountingWindow>();
    window->close = closed;
    made.push_back(window);
    return window;
  });
  RemoteDevice a{.name = "A", .deviceID = "111111118"}, b{.name = "B", .deviceID = "222222226"};
  EXPECT_TRUE(screens.open(a));
  EXPECT_FALSE(screens.open(a));
  EXPECT_TRUE(screens.open(b));
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0]->raised, 1);
  EXPECT_EQ(screens.openIDs.get(), (std::set<std::string>{a.deviceID, b.deviceID}));

  made[0]->close();
  EXPECT_EQ(screens.openIDs.get(), std::set<std::string>{b.deviceID});
  // After its close, A has no entry left in the registry.
  EXPECT_EQ(screens.window(a.deviceID), nullptr);
  EXPECT_TRUE(screens.open(a));  // a new window after the old one closed
  ASSERT_EQ(made.size(), 3u);
  // A close arriving from a replaced window must not remove its successor, so the registry must
  // check which window is closing, not only which device.
  made[0]->close();  // a second close of the old window leaves the new one registered
  EXPECT_EQ(screens.window(a.deviceID), made[2]);
  EXPECT_EQ(screens.openIDs.get(), (std::set<std::string>{a.deviceID, b.deviceID}));
}

// The forward transform a stream's encoder uses, in 8-bit codes.
std::array<double, 3> encode(ColourMatrix matrix, bool full, double r, double g, double b) {
  // The luma weights Kr and Kb are the standard BT.709 and BT.601 constants.
  const double kr = matrix == ColourMatrix::bt709 ? 0.2126 : 0.299, kb = matrix == ColourMatrix::bt709 ? 0.0722 : 0.114;
  const double y = kr * r + (1 - kr - kb) * g + kb * b;
  // Both chroma differences are scaled into the range -0.5 to 0.5.
  const double u = (b - y) / (2 * (1 - kb)), v = (r - y) / (2 * (1 - kr));
  // In full range, Y spans codes 0 to 255 and chroma is centred on 128.
  if (full) return {y * 255, 128 + u * 255, 128 + v * 255};
  // In limited range, Y spans codes 16 to 235 (16+219) and chroma spans 128±112.
  return {16 + y * 219, 128 + u * 224, 128 + v * 224};
}

TEST(ColourMatrix, InvertsTheEncodersTransformForEachMatrixAndRange) {
  const double colours[][3] = {{1, 1, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.2, 0.6, 0.9}};
  for (auto matrix : {ColourMatrix::bt601, ColourMatrix::bt709}) {
    for (bool full : {false, true}) {
      const auto t = yuvToRgb({matrix, full});
      for (const auto& c : colours) {
        const auto yuv = encode(matrix, full, c[0], c[1], c[2]);
        for (int row = 0; row < 3; ++row) {
          double value = 0;
          // Each code is normalised by 255, the transform's offset is subtracted, and then one row
          // of the row-major 3x3 matrix is applied.
          for (int k = 0; k < 3; ++k) value += t.matrix[row * 3 + k] * (yuv[k] / 255.0 - t.offset[k]);
          EXPECT_NEAR(value, c[row], 1e-5) << int(matrix) << full << " row " << row;
        }
      }
    }
  }
}

TEST(WakeLine, OfferedOnlyForAKnownMachineOnOneOfOurNetworks) {
  const std::vector<WakeOnLAN::Interface> ours{{"eth0", "192.168.1.20", "192.168.1.255", "", 0xFFFFFF00},
                                               {"wlan0", "10.0.0.5", "10.255.255.255", "", 0xFF000000}};
  struct Case {
    std::optional<std::string> mac, lan;
    bool offered;
  };
  const Case cases[] = {
      {"aa:bb:cc:dd:ee:ff", "192.168.1.77", true},
      {"aa:bb:cc:dd:ee:ff", "10.200.1.1", true},
      {"aa:bb:cc:dd:ee:ff", "192.168.2.77", false},  // another network
      {"aa:bb:cc:dd:ee:ff", std::nullopt, false},
      {std::nullopt, "192.168.1.77", false},
      {"", "192.168.1.77", false},
      {"aa:bb:cc:dd:ee:ff", "not an address", false},
  };
  for (const auto& c : cases) {
    RemoteDevice device{.name = "A", .deviceID = "111111118", .mac = c.mac, .lanIP = c.lan};
    // A wake line requires a non-empty MAC and a parseable LAN address inside one of the given
    // interfaces' networks.
    EXPECT_EQ(offersWake(device, ours), c.offered) << c.lan.value_or("-");
  }
  // With no interfaces at all, no network can contain the device, so wake is never offered.
  EXPECT_FALSE(offersWake({.mac = "aa:bb:cc:dd:ee:ff", .lanIP = "192.168.1.77"}, {}));
}

std::span<const uint8_t> bytes(std::string_view text) {
  // The span points into the viewed text without copying it, so that text must outlive the span;
  // string literals do.
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Entries whose id is not a string, that have no id, or that are not objects are skipped. Missing
// booleans read as false and a missing icon as empty. The fields of RemoteApp run id, name,
// active, hidden, windows, icon.
TEST(RemoteApps, ReadsTheRosterAndSkipsWhatIsNotAnEntry) {
  auto roster = parseRoster(bytes(
      R"({"running":[{"id":"a.b","name":"Editor","active":true,"hidden":false,"windows":true,"icon":"iVBO"},)"
      R"({"id":"c","name":"Hidden","hidden":true},{"id":3,"name":"bad"},{"name":"no id"},"x"],)"
      R"("installed":[{"id":"d","name":"Mail","windows":"yes"}]})"));
  ASSERT_TRUE(roster);
  const std::vector<RemoteApp> running{{"a.b", "Editor", true, false, true, std::string("iVBO")},
                                       {"c", "Hidden", false, true, false, std::nullopt}};
  EXPECT_EQ(roster->running, running);
  ASSERT_EQ(roster->installed.size(), 1u);
  EXPECT_FALSE(roster->installed[0].windows);  // not a boolean: false
  // Empty or truncated input, and any top level that is not an object, fail; an empty object gives
  // an empty roster.
  for (std::string_view bad : {"", "[]", "{\"running\":", "null", "\"text\""}) EXPECT_FALSE(parseRoster(bytes(bad))) << bad;
  EXPECT_EQ(parseRoster(bytes("{}")), RemoteRoster{});
}

// The checks run in order: shown alone (the id equals the third argument), then no windows (only
// for running apps), then front when active, then hidden, then none. An active, hidden, windowless
// app therefore shows as no windows.
TEST(RemoteApps, OneMarkerPerRowTheFirstThatApplies) {
  struct Case {
    RemoteApp app;
    bool running;
    AppMarker marker;
  };
  const Case cases[] = {
      {{"f", "F", true, true, false}, true, AppMarker::shownAlone},  // shown alone wins over everything
      {{"a", "A", true, true, false}, true, AppMarker::noWindows},
      {{"a", "A", true, true, true}, true, AppMarker::front},
      {{"a", "A", false, true, true}, true, AppMarker::hidden},
      {{"a", "A", false, false, true}, true, AppMarker::none},
      {{"a", "A", false, false, false}, false, AppMarker::none},  // installed apps have no windows to miss
  };
  for (const auto& c : cases) EXPECT_EQ(markerOf(c.app, c.running, "f"), c.marker) << c.app.id;
  // An empty id is not taken as matching an empty shown-alone id.
  EXPECT_EQ(markerOf({"", "A"}, false, ""), AppMarker::none);
  // The noWindows label is in Vietnamese, and none has no text.
  EXPECT_EQ(markerText(AppMarker::noWindows), "không có cửa sổ");
  EXPECT_EQ(markerText(AppMarker::none), "");
}

TEST(RemoteApps, FilterAndCommandPayload) {
  const std::vector<RemoteApp> apps{{"1", "Text Editor"}, {"2", "Terminal"}, {"3", "Files"}};
  EXPECT_EQ(filterApps(apps, "").size(), 3u);
  // "te" matches "Text Editor" and "Terminal" only through their capital "Te", so the match
  // ignores case. The results keep the list's order.
  auto hits = filterApps(apps, "te");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[1].id, "2");
  EXPECT_TRUE(filterApps(apps, "xyz").empty());
  const auto payload = appCommandPayload("capture", "org.gnome.Terminal");
  // The payload is compact JSON with cmd before id.
  EXPECT_EQ(std::string(payload.begin(), payload.end()), R"({"cmd":"capture","id":"org.gnome.Terminal"})");
}

}  // namespace
}  // namespace lumora
