/*
 * Tests ClipboardSync against an in-memory pasteboard and fake timers. The sync polls the
 * pasteboard once per configured period, passes newly copied text to a callback, and puts the
 * peer's text on the pasteboard through setText. The fixture's start, tick and receive wrap those
 * steps and wait wherever the sync works on its own runtime threads. Host and controller
 * configurations run the same cases through a test parameter.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/MemoryPasteboard.h"
#include "host/ClipboardSync.h"
#include "support/FakeTimers.h"
#include "support/LogProbe.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

// Builds long test texts from n copies of one unit.
std::string repeat(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

class ClipboardSyncTest : public ::testing::Test {
 protected:
  void make(ClipboardSync::Config config) {
    config_ = config;
    sync_ = ClipboardSync::create(runtime_, board_, config, timers_);
  }
  void start() {
    // The callback may run on a runtime thread, so sent_ is guarded by mutex_ both here and where
    // it is read.
    sync_->startWatching([this](std::string text) {
      std::lock_guard lock(mutex_);
      sent_.push_back(std::move(text));
    });
    // Waits until the first poll timer is scheduled, since ticking before that would advance past
    // nothing.
    ASSERT_TRUE(test::eventually([&] { return timers_.pending() == 1; }));
  }
  // One watch period passes.
  void tick() { timers_.advance(config_.period); }
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // The peer's text, once it is on the clipboard.
  void receive(const std::string& text) {
    const auto before = board_->changeCount();
    sync_->setText(text);
    // setText applies the text asynchronously; a changed count shows it has landed.
    ASSERT_TRUE(test::eventually([&] { return board_->changeCount() != before; }));
  }

  Runtime runtime_{2};
  test::SharedFakeClock clock_;
  test::FakeTimers timers_{clock_};
  std::shared_ptr<test::MemoryPasteboard> board_ = std::make_shared<test::MemoryPasteboard>();
  ClipboardSync::Config config_;
  std::shared_ptr<ClipboardSync> sync_;
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

// Both sides follow the same rules; only the period and the logging differ.
class BothSides : public ClipboardSyncTest, public ::testing::WithParamInterface<bool> {
 protected:
  // True selects the host configuration and false the controller one, and the test names follow
  // the same choice.
  void SetUp() override { make(GetParam() ? ClipboardSync::hostConfig() : ClipboardSync::controllerConfig()); }
};
INSTANTIATE_TEST_SUITE_P(Clipboard, BothSides, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "host" : "controller"; });

// Text already on the pasteboard when watching starts counts as seen and is not sent.
TEST_P(BothSides, TextAlreadyThereIsNotSentANewCopyIsSentOnce) {
  board_->copy("old text");
  start();
  tick();
  EXPECT_TRUE(sent().empty());
  board_->copy("new text");
  // Not before the period is over.
  timers_.advance(config_.period - 1ms);
  EXPECT_TRUE(sent().empty());
  timers_.advance(1ms);
  EXPECT_EQ(sent(), std::vector<std::string>{"new text"});
  tick();
  // The same text copied again changes the count but is not sent twice.
  board_->copy("new text");
  tick();
  EXPECT_EQ(sent(), std::vector<std::string>{"new text"});
}

TEST_P(BothSides, TextFromThePeerIsPutOnTheClipboardAndNotSentBack) {
  start();
  receive("from the peer");
  EXPECT_EQ(board_->text(), "from the peer");
  tick();
  tick();
  EXPECT_TRUE(sent().empty());
  // Nor when the user copies it again afterwards: it equals the last text.
  board_->copy("from the peer");
  tick();
  EXPECT_TRUE(sent().empty());
  board_->copy("my own text");
  tick();
  EXPECT_EQ(sent(), std::vector<std::string>{"my own text"});
}

TEST_P(BothSides, EmptyTextAndTheLastTextFromThePeerLeaveTheClipboardAlone) {
  start();
  receive("shared");
  board_->copy("typed locally");
  tick();
  // Empty text and text equal to the last one sent both leave the pasteboard alone, so of the
  // three calls below only receive raises the count, by one.
  const auto count = board_->changeCount();
  sync_->setText("");
  sync_->setText("typed locally");  // equals the last text sent
  receive("next from peer");        // posted after the two above, so they have run
  EXPECT_EQ(board_->changeCount(), count + 1);
  EXPECT_EQ(board_->text(), "next from peer");
}

TEST_P(BothSides, TheLimitCountsUserPerceivedCharacters) {
  // Each unit is one character but several bytes and code points.
  const struct {
    const char* what;
    std::string unit;
    size_t count;
    bool sent;
  } cases[] = {
      {"99,999 letters with a combining accent", "e\u0301", 99'999, true},
      {"100,000 letters with a combining accent", "e\u0301", 100'000, false},
      {"99,999 family emoji", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 99'999, true},
      {"100,000 flags", "\U0001F1FB\U0001F1F3", 100'000, false},
      {"99,999 ASCII letters", "a", 99'999, true},
  };
  // 100,000 user-perceived characters exceed the limit whatever their byte count, while 99,999 of
  // any unit get through, so three of the five cases are sent.
  start();
  size_t expected = 0;
  for (const auto& c : cases) {
    board_->copy(repeat(c.unit, c.count));
    tick();
    if (c.sent) ++expected;
    ASSERT_EQ(sent().size(), expected) << c.what;
  }
}

TEST_P(BothSides, NonTextAndEmptyTextSendNothing) {
  start();
  // An image on the pasteboard and empty text both count as nothing to send.
  board_->copyImage();
  tick();
  board_->copy("");
  tick();
  EXPECT_TRUE(sent().empty());
}

TEST_P(BothSides, NothingIsSentOnceTheWatchStopsAndARestartTakesTheClipboardAsSeen) {
  start();
  // After stopping, the pending timer goes away; the wait covers the stop running on another
  // thread.
  sync_->stopWatching();
  ASSERT_TRUE(test::eventually([&] { return timers_.pending() == 0; }));
  board_->copy("after stop");
  tick();
  EXPECT_TRUE(sent().empty());
  // Restarting takes the text copied while stopped as already seen.
  start();
  tick();
  EXPECT_TRUE(sent().empty());
  board_->copy("after restart");
  tick();
  EXPECT_EQ(sent(), std::vector<std::string>{"after restart"});
}

TEST_F(ClipboardSyncTest, TheHostLogsEachTextWithItsCharacterCount) {
  test::testLogFile();
  make(ClipboardSync::hostConfig());
  start();
  board_->copy("Vie\u0323\u0302t");  // 4 characters, 8 bytes
  tick();
  // Counts are in characters: an e with two combining marks is one character, so the copied text
  // is 4. The flag pair plus " ok" is also 4.
  EXPECT_EQ(test::logCount("gửi clipboard sang khách: 4 ký tự"), 1);
  receive("\U0001F1FB\U0001F1F3 ok");
  EXPECT_EQ(test::logCount("nhận clipboard từ khách: 4 ký tự"), 1);
}

}  // namespace
}  // namespace lumora
