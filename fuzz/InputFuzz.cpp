// Peer input through the host's injector (a device that only counts), and
// command-line input steps through their parser. The first byte picks which.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "controller/InputCommand.h"
#include "host/InputInjector.h"
#include "protocol/Payload.h"

namespace {

using namespace lumora;

class CountingDevice final : public InputDevice {
 public:
  bool canInject() override { return true; }
  CaptureRect screenBounds() override { return {0, 0, 1920, 1080}; }
  void movePointer(PixelPoint p) override {
    if (p.x < 0 || p.x >= 1920 || p.y < 0 || p.y >= 1080) std::abort();
    ++events;
  }
  void placePointer(PixelPoint p) override { movePointer(p); }
  void button(PointerButton, bool) override { ++events; }
  void key(uint32_t, bool) override { ++events; }
  void type(const std::u32string& text) override { events += text.size(); }
  std::string windowManagerName() override { return "GNOME Shell"; }
  void toggleShowingDesktop() override { ++events; }
  void restoreKeyboard() override {}
  size_t events = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] == 0) {
    (void)parseInputCommand(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
    return 0;
  }
  // Each following chunk: a type selector byte, a length byte, the payload.
  auto device = std::make_shared<CountingDevice>();
  InputInjector injector(device);
  for (size_t i = 0; i + 2 <= rest.size();) {
    const uint8_t type = rest[i] % 8;
    const size_t length = std::min<size_t>(rest[i + 1], rest.size() - i - 2);
    const auto payload = rest.subspan(i + 2, length);
    i += 2 + length;
    const size_t before = device->events;
    switch (type) {
      case 0: if (auto m = parseMouseMove(payload)) injector.mouseMove(*m); break;
      case 1: if (auto b = parseMouseButton(payload)) injector.mouseButton(*b); break;
      case 2: if (auto s = parseScroll(payload)) injector.scroll(*s); break;
      case 3: if (auto k = parseKeyEvent(payload)) injector.key(*k); break;
      case 4: if (auto t = parseUtf8Text(payload)) injector.text(*t); break;
      case 5: if (auto bits = parseModifiers(payload)) injector.modifiers(*bits); break;
      case 6: if (auto name = parseUtf8Text(payload)) injector.action(*name); break;
      case 7: injector.releaseHeld(); break;
    }
    // No message makes more events than a press and a release per click on both
    // axes, and one event turns at most one screen (1920 wide) of clicks, plus
    // the click a carried remainder can complete.
    constexpr size_t kMaxClicks = 1920 * 3 / WheelAccumulator::kPixelsPer3Clicks + 1;
    if (device->events - before > 4 * kMaxClicks + 4) std::abort();
  }
  return 0;
}
