/*
 * Test doubles for the host's encoder and input services that only record what a server asks of
 * them. RecordingEncoder implements both HostEncoder and LinkEncoder, runs every completion
 * callback inline, and keeps the EncoderHooks the server installs, so a test can take them and
 * feed frames itself. RecordingInput keeps mouse moves and texts and counts the other calls.
 * Counters are atomics, and the vectors and hooks sit behind `mutex`, so a test thread can read
 * them while another thread records; each text also signals `textArrived` for waitForTexts.
 */
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "host/HostDesktop.h"
#include "host/ScreenEncoder.h"

namespace lumora::test {

// Host services that only record what the server asked of them.
class RecordingEncoder final : public HostEncoder, public LinkEncoder {
 public:
  ScreenEncoderConfig config() const override { return {}; }
  void setGrayscale(bool) override {}
  // `done` runs before restart returns, so a caller sees the restart finished within the same
  // call.
  void restart(const ScreenEncoderConfig&, std::function<void()> done) override { done(); }
  void setHooks(EncoderHooks h) override {
    std::lock_guard lock(mutex);
    hooks = std::move(h);
  }
  void setBitrate(int bits) override { bitrate = bits; }
  void requestKeyframe() override { ++keyframes; }
  void startDefaultCapture(std::function<void()> done) override {
    ++captures;
    done();
  }
  void selectDisplay(int index, std::function<void()> done) override {
    selected = index;
    done();
  }
  void captureApp(const std::string&, std::function<void()> done) override { done(); }
  void captureWholeDisplay(std::function<void()> done) override { done(); }
  void stop() override { ++stops; }
  // StreamServerTest expects the host's hello built from this to report w 1280, h 720, displays 2
  // and current 0.
  EncoderInfo info() const override { return {1280, 720, 2, 0, ""}; }

  // Returns a copy taken under the lock, so a test can call onFrame without holding `mutex`.
  EncoderHooks takeHooks() {
    std::lock_guard lock(mutex);
    return hooks;
  }
  std::mutex mutex;
  EncoderHooks hooks;
  // `selected` starts at -1, so a test can tell that selectDisplay was never called.
  std::atomic<int> bitrate{0}, keyframes{0}, captures{0}, stops{0}, selected{-1};
};

class RecordingInput final : public HostInput {
 public:
  void mouseMove(const MouseMove& m) override {
    std::lock_guard lock(mutex);
    moves.push_back(m);
  }
  void mouseButton(const MouseButton&) override { ++buttons; }
  void scroll(const Scroll&) override {}
  void key(const KeyEvent&) override { ++keys; }
  void text(const std::string& t) override {
    {
      std::lock_guard lock(mutex);
      texts.push_back(t);
    }
    // Notified after the lock is released, so a woken waiter can take `mutex` at once.
    textArrived.notify_all();
  }
  void modifiers(uint8_t bits) override {
    lastModifiers = bits;
    ++modifierCalls;
  }
  void action(const std::string&) override {}
  void releaseHeld() override { ++releases; }

  size_t moveCount() {
    std::lock_guard lock(mutex);
    return moves.size();
  }
  // Bounded: true once at least `count` texts have arrived.
  bool waitForTexts(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // The predicate is checked before waiting and on every wake, so texts that arrived before the
    // call count too. It returns false only when the limit passes with fewer than `count` texts.
    return textArrived.wait_for(lock, limit, [&] { return texts.size() >= count; });
  }
  std::mutex mutex;
  std::condition_variable textArrived;
  std::vector<MouseMove> moves;
  std::vector<std::string> texts;
  std::atomic<int> buttons{0}, keys{0}, modifierCalls{0}, releases{0};
  std::atomic<uint8_t> lastModifiers{0};
};

}  // namespace lumora::test
