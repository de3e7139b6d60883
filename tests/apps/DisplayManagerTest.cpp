/*
 * Checks DisplayManager against a scripted DisplaySystem. FakeDisplays keeps a list of displays
 * and hands out Config objects that record configure calls. A Config applies those calls only when
 * complete succeeds, and the fake derives each display's mirrors flag from its position. The
 * fixture puts a built-in main display beside an external one, so refresh, setMode and
 * setMirroring can be traced through the fake's list, its completed count, and the manager's
 * displays and message. The static helpers offeredModes and nameOf are tested on their own.
 */
#include <gtest/gtest.h>

#include "host/DisplayManager.h"

namespace lumora {
namespace {

// Displays side by side; a configuration moves them when it completes.
class FakeDisplays final : public DisplaySystem {
 public:
  // Records each configure call, and nothing reaches the owner's list until complete. A failing
  // complete therefore leaves every display as it was.
  struct Config final : DisplayConfiguration {
    explicit Config(FakeDisplays& owner) : owner(owner) {}
    void configure(uint32_t display, int x, int y, int32_t mode) override { changes.push_back({display, x, y, mode}); }
    std::optional<int> complete() override {
      // Counted before the failure check, so a test can tell that a change got as far as
      // completing, even one that fails.
      ++owner.completed;
      if (owner.failWith) return owner.failWith;
      for (auto [id, x, y, mode] : changes) owner.apply(id, x, y, mode);
      return std::nullopt;
    }
    FakeDisplays& owner;
    std::vector<std::tuple<uint32_t, int, int, int32_t>> changes;
  };

  // Works on a copy, so the stored list never gains mirror flags. A non-main display at the same x
  // and y as a main one is reported as mirroring, which is how a completed mirror change shows up.
  std::vector<SystemDisplay> displays() override {
    auto result = list;
    for (auto& d : result)
      for (auto& other : result)
        d.mirrors = d.mirrors || (&d != &other && other.isMain && !d.isMain && d.x == other.x && d.y == other.y);
    return result;
  }
  // The first display in the list is taken as the main one; an empty list has none.
  std::optional<uint32_t> mainDisplay() override { return list.empty() ? std::nullopt : std::optional(list[0].id); }
  std::unique_ptr<DisplayConfiguration> begin() override {
    // Lets a test make opening a configuration fail, which the manager must report without
    // completing anything.
    if (refuseBegin) return nullptr;
    return std::make_unique<Config>(*this);
  }
  // Moves the display and switches its current mode only to a mode it offers; an unknown mode id
  // leaves current unchanged.
  void apply(uint32_t id, int x, int y, int32_t mode) {
    for (auto& d : list)
      if (d.id == id) {
        d.x = x, d.y = y;
        for (auto& m : d.modes)
          if (m.mode.id == mode) d.current = m.mode;
      }
  }

  std::vector<SystemDisplay> list;
  bool refuseBegin = false;
  std::optional<int> failWith;
  int completed = 0;
};

// Every display built here has y 0, so displays given x 0 and x 1512 sit side by side.
SystemDisplay display(uint32_t id, bool main, int x, DisplayMode current, std::vector<OfferedMode> modes) {
  SystemDisplay d;
  d.id = id;
  d.isMain = main;
  d.x = x;
  d.current = current;
  d.modes = std::move(modes);
  return d;
}

// Mode 4 is marked unusable and drops out. Of two modes with the same size, the 60 Hz one is
// expected: 2 rather than 3 at 120 Hz, and 1 rather than 7 at 50 Hz. 1920x1080 and 1440x1440 have
// the same area, 2,073,600 pixels, and the wider one comes first.
TEST(DisplayModes, UsableOnePerSizeLargestFirst) {
  const std::vector<OfferedMode> modes = {
      {{1, 1920, 1080, 60}},         {{2, 2560, 1440, 60}}, {{3, 2560, 1440, 120}},
      {{4, 3840, 2160, 30}, false},  {{5, 1280, 720, 60}},  {{6, 1440, 1440, 60}},
      {{7, 1920, 1080, 50}},
  };
  EXPECT_EQ(DisplayManager::offeredModes(modes),
            (std::vector<DisplayMode>{{2, 2560, 1440, 60}, {1, 1920, 1080, 60}, {6, 1440, 1440, 60}, {5, 1280, 720, 60}}));
}

// A built-in display gets one name whether it is main or not; only external displays are told
// apart by being main.
TEST(DisplayModes, Names) {
  struct Case {
    bool builtIn, main;
    const char* name;
  } cases[] = {{true, true, "Màn hình tích hợp"}, {true, false, "Màn hình tích hợp"},
               {false, true, "Màn hình chính"}, {false, false, "Màn hình phụ"}};
  for (const auto& c : cases) {
    SystemDisplay d;
    d.builtIn = c.builtIn;
    d.isMain = c.main;
    EXPECT_EQ(DisplayManager::nameOf(d), c.name);
  }
}

struct DisplayFixture : ::testing::Test {
  DisplayFixture() {
    // Main display 10 is at x 0 with 1512x982, and external display 20 is at x 1512 with
    // 1920x1080. Display 20 also offers 1512x982 as mode 6, which mirroring needs.
    system->list = {display(10, true, 0, {1, 1512, 982, 60}, {{{1, 1512, 982, 60}}, {{2, 1280, 832, 60}}}),
                    display(20, false, 1512, {5, 1920, 1080, 60},
                            {{{5, 1920, 1080, 60}}, {{6, 1512, 982, 60}}, {{7, 1280, 720, 60}}})};
    system->list[1].builtIn = false;
  }
  std::shared_ptr<FakeDisplays> system = std::make_shared<FakeDisplays>();
  DisplayManager manager{system};
};

// Before the first refresh the manager knows no displays; after a refresh over an emptied list,
// the combined size is still 0x0.
TEST_F(DisplayFixture, NothingBeforeTheFirstRefreshAndNoDisplaysIsZero) {
  EXPECT_TRUE(manager.displays.get().empty());
  EXPECT_EQ(manager.combinedSize(), std::pair(0, 0));
  system->list.clear();
  manager.refresh();
  EXPECT_EQ(manager.combinedSize(), std::pair(0, 0));
}

TEST_F(DisplayFixture, MirroringShrinksTheCombinedSizeAndItsEndRestoresIt) {
  manager.refresh();
  ASSERT_EQ(manager.displays.get().size(), 2u);
  EXPECT_EQ(manager.displays.get()[1].name, "Màn hình phụ");
  // Side by side, the width is 1512 + 1920 = 3432 and the height is the taller of 982 and 1080.
  EXPECT_EQ(manager.combinedSize(), std::pair(3432, 1080));

  // Display 20 switches to its mode matching the main display's size and is reported as mirrored,
  // so the combined size is just 1512x982.
  manager.setMirroring(true);
  EXPECT_EQ(manager.message.get(), std::nullopt);
  EXPECT_TRUE(manager.displays.get()[1].isMirrored);
  EXPECT_EQ(manager.displays.get()[1].current, (DisplayMode{6, 1512, 982, 60}));  // the main display's size
  EXPECT_EQ(manager.combinedSize(), std::pair(1512, 982));

  // Ending mirroring restores both the earlier mode 5 and the position to the right of the main
  // display.
  manager.setMirroring(false);
  EXPECT_FALSE(manager.displays.get()[1].isMirrored);
  EXPECT_EQ(manager.displays.get()[1].current, (DisplayMode{5, 1920, 1080, 60}));
  EXPECT_EQ(system->list[1].x, 1512);
  EXPECT_EQ(manager.combinedSize(), std::pair(3432, 1080));
}

TEST_F(DisplayFixture, ModeChangesAndTheirFailures) {
  manager.refresh();
  manager.setMode(20, 7);
  EXPECT_EQ(manager.message.get(), std::nullopt);
  EXPECT_EQ(manager.displays.get()[1].current, (DisplayMode{7, 1280, 720, 60}));

  // Display 20 does not offer mode 99, so a message is set and nothing changes.
  manager.setMode(20, 99);
  EXPECT_EQ(manager.message.get(), "Không tìm thấy chế độ hiển thị đã chọn");
  EXPECT_EQ(manager.displays.get()[1].current.id, 7);

  system->refuseBegin = true;
  manager.setMode(20, 5);
  EXPECT_EQ(manager.message.get(), "Không mở được cấu hình màn hình");
  manager.setMirroring(true);
  EXPECT_EQ(manager.message.get(), "Không mở được cấu hình màn hình");
  // Only the first setMode reached complete; the unknown mode and both refused begins stopped
  // before it.
  EXPECT_EQ(system->completed, 1);

  system->refuseBegin = false;
  // Now complete fails with a code, which each message carries. Nothing is applied, so mode 7
  // stays.
  system->failWith = -1001;
  manager.setMode(20, 5);
  EXPECT_EQ(manager.message.get(), "Đổi độ phân giải thất bại (mã -1001)");
  manager.setMirroring(true);
  EXPECT_EQ(manager.message.get(), "Đổi chế độ gương thất bại (mã -1001)");
  EXPECT_EQ(manager.displays.get()[1].current.id, 7);
}

TEST_F(DisplayFixture, MirroringOffWithOneDisplayCompletesAnEmptyChange) {
  // With one display there is nothing to mirror, yet turning mirroring off still opens and
  // completes a configuration and clears the earlier message.
  system->list.resize(1);
  manager.refresh();
  manager.message.set("old");
  manager.setMirroring(false);
  EXPECT_EQ(system->completed, 1);
  EXPECT_EQ(manager.message.get(), std::nullopt);
}

}  // namespace
}  // namespace lumora
