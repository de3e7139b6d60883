/*
 * Drives FileQueue through a fake send function (Wire) and a sink (Reports). Wire records each
 * message and can hold back completions, and Reports records each finished file. The first test
 * checks that files go out one at a time in order, and that a missing file fails without stopping
 * the rest. The second holds the sends, cancels on the main queue and then releases them. Calls to
 * the queue are posted to the StrandMainQueue, and the test thread blocks on condition variables
 * or promises for the results.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "controller/FileQueue.h"
#include "core/MainQueue.h"
#include "core/Runtime.h"
#include "support/TempFolder.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

// What the session would carry, recorded in order; completions are either
// given at once or held until the test lets them go.
struct Wire {
  // Guards messages, held and hold, which the queue's threads and the test thread both touch.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<StreamMessage, Bytes>> messages;
  std::vector<std::function<void(bool)>> held;
  bool hold = false;

  FileSender::Send send() {
    // The completion runs after the lock is released, so a completion that sends again does not
    // block on this non-recursive mutex.
    return [this](StreamMessage type, Bytes payload, std::function<void(bool)> done) {
      std::unique_lock lock(mutex);
      messages.emplace_back(type, std::move(payload));
      changed.notify_all();
      if (hold) {
        // Held completions leave the sender waiting, which keeps the current file in flight.
        held.push_back(std::move(done));
        return;
      }
      lock.unlock();
      if (done) done(true);
    };
  }
  void release() {
    // Swapped out under the lock and called outside it, for the same reason as in send.
    std::vector<std::function<void(bool)>> now;
    {
      std::lock_guard lock(mutex);
      hold = false;
      now.swap(held);
    }
    for (auto& done : now)
      if (done) done(true);
  }
};

struct Finished {
  std::string name;
  FileSender::Outcome outcome;
};

struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Finished> finished;

  FileQueue::Events events() {
    // Only the finish callback is filled in; the first member stays empty and the third argument
    // is ignored.
    return {{}, [this](const std::string& name, FileSender::Outcome outcome, const std::string&) {
              std::lock_guard lock(mutex);
              finished.push_back({name, outcome});
              changed.notify_all();
            }};
  }
  bool waitFor(size_t count) {
    std::unique_lock lock(mutex);
    // Returns false after 20 s so that the ASSERT fails instead of hanging.
    return changed.wait_for(lock, 20s, [&] { return finished.size() >= count; });
  }
};

std::filesystem::path writeFile(const test::TempFolder& folder, const std::string& name, size_t bytes) {
  const auto path = folder / name;
  // The temporary stream is closed at the end of the statement, so the file is complete once this
  // returns.
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  return path;
}

TEST(FileQueue, FilesGoOneAfterAnotherAndAFailedOneDoesNotStopTheRest) {
  Runtime runtime(2);
  StrandMainQueue main(runtime);
  test::TempFolder folder;
  Wire wire;
  Reports reports;
  auto queue = FileQueue::create(runtime, main, wire.send(), reports.events());
  // Three full pieces plus 5 bytes force several fileData messages for one file.
  const auto a = writeFile(folder, "a.bin", FileSender::kPieceBytes * 3 + 5);
  const auto c = writeFile(folder, "c.txt", 10);
  // Queue calls are made only on the main queue.
  main.post([&] { queue->add({a, folder / "missing.bin", c}); });
  ASSERT_TRUE(reports.waitFor(3));

  ASSERT_EQ(reports.finished.size(), 3u);
  EXPECT_EQ(reports.finished[0].name, "a.bin");
  EXPECT_EQ(reports.finished[0].outcome, FileSender::Outcome::sent);
  EXPECT_EQ(reports.finished[1].name, "missing.bin");
  EXPECT_EQ(reports.finished[1].outcome, FileSender::Outcome::failed);
  EXPECT_EQ(reports.finished[2].name, "c.txt");
  EXPECT_EQ(reports.finished[2].outcome, FileSender::Outcome::sent);

  // On the wire: a whole file, its end, then the next; never two at once.
  std::vector<StreamMessage> kinds;
  size_t dataBytes = 0;
  for (const auto& [type, payload] : wire.messages) {
    // Runs of the same type collapse, so start, data×4, end becomes start, data, end. The missing
    // file sends nothing, so only two groups remain.
    if (kinds.empty() || kinds.back() != type) kinds.push_back(type);
    if (type == StreamMessage::fileData) dataBytes += payload.size();
  }
  const std::vector<StreamMessage> expected = {StreamMessage::fileStart, StreamMessage::fileData, StreamMessage::fileEnd,
                                               StreamMessage::fileStart, StreamMessage::fileData, StreamMessage::fileEnd};
  EXPECT_EQ(kinds, expected);
  // 3 pieces + 5 bytes from a.bin plus 10 bytes from c.txt.
  EXPECT_EQ(dataBytes, FileSender::kPieceBytes * 3 + 5 + 10);
  runtime.stop();
}

TEST(FileQueue, CancellingEndsTheFileInFlightForTheHostAndForgetsTheRest) {
  Runtime runtime(2);
  StrandMainQueue main(runtime);
  test::TempFolder folder;
  Wire wire;
  // Set before the queue exists, so the first send's completion is already held.
  wire.hold = true;
  Reports reports;
  auto queue = FileQueue::create(runtime, main, wire.send(), reports.events());
  // Eight pieces keep big.bin unfinished while its sends are held.
  const auto big = writeFile(folder, "big.bin", FileSender::kPieceBytes * 8);
  const auto next = writeFile(folder, "next.bin", 10);
  main.post([&] { queue->add({big, next}); });
  {
    std::unique_lock lock(wire.mutex);
    // Waiting for a first message shows that big.bin has started.
    ASSERT_TRUE(wire.changed.wait_for(lock, 10s, [&] { return !wire.messages.empty(); }));
  }
  main.post([&] { queue->cancelAll(); });
  // The cancel is on the main queue before the held sends complete.
  std::promise<void> cancelled;
  // This post runs after cancelAll on the same strand, so once the future is ready the cancel has
  // already happened.
  main.post([&] { cancelled.set_value(); });
  cancelled.get_future().wait();
  // Only now do the held sends complete, after the cancel.
  wire.release();
  ASSERT_TRUE(reports.waitFor(1));
  std::promise<size_t> left;
  // count is read on the main queue; 0 means next.bin was dropped as well.
  main.post([&] { left.set_value(queue->count()); });
  EXPECT_EQ(left.get_future().get(), 0u);

  ASSERT_EQ(reports.finished.size(), 1u);
  EXPECT_EQ(reports.finished[0].outcome, FileSender::Outcome::cancelled);
  std::lock_guard lock(wire.mutex);
  ASSERT_FALSE(wire.messages.empty());
  EXPECT_EQ(wire.messages.back().first, StreamMessage::fileEnd);
  // The file in flight is closed by a fileEnd whose payload is the single byte 0x01.
  EXPECT_EQ(wire.messages.back().second, Bytes{0x01});
  for (const auto& [type, payload] : wire.messages) {
    if (type == StreamMessage::fileStart) {
      // No fileStart names next.bin, so it was never begun.
      EXPECT_EQ(std::string(payload.begin(), payload.end()).find("next.bin"), std::string::npos);
    }
  }
  runtime.stop();
}

}  // namespace
}  // namespace lumora
