/*
 * Tests ScreenEncoder against fakes for the screen source, the encoder factory, the clock and the
 * timers. FakeSource records each capture start and keeps the frame callback, so the test delivers
 * frames itself, as the capture thread would. FakeFactory opens FakeBackend sessions that write
 * each (keyframe, grey) call and each bitrate change into the factory's vectors. The Fixture's
 * hooks turn parameter and frame output into base64 strings in `events` and errors into `errors`,
 * under a mutex, and every operation that takes a completion callback goes through settle.
 * Free-standing tests cover outputSizeFor, splitEncoderOutput, isParameterSet and SerialGate.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/Base64.h"
#include "host/AnnexB.h"
#include "host/ScreenEncoder.h"
#include "support/FakeTimers.h"
#include "support/LogProbe.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

class FakeSource final : public ScreenSource {
 public:
  // Hands `failure` back through the out-parameter together with the list;
  // FailuresReachTheErrorCallbackWithTheirTexts sets it to make display lookup fail.
  std::vector<DisplayDesc> displays(std::string& error) override {
    std::lock_guard lock(mutex);
    error = failure;
    return list;
  }
  // Returns the first window registered for the app whose sides both strictly exceed minSize.
  // Because the Tiny window (80x300) is refused, the encoder asks with a minSize of at least 80.
  std::optional<WindowDesc> findAppWindow(const std::string& id, int minSize) override {
    std::lock_guard lock(mutex);
    for (const auto& [app, window] : windows)
      if (app == id && window.frame.width > minSize && window.frame.height > minSize) return window;
    return std::nullopt;
  }
  std::optional<ScreenRect> windowFrame(uint32_t) override { return std::nullopt; }
  void declareActivity() override {}
  // Always returns std::nullopt; each call appends its settings to `started`, so tests can count
  // restarts and read the captured area.
  std::optional<std::string> start(const CaptureSettings& settings, std::function<void(const CapturedFrame&)> callback,
                                   std::function<void(std::string)> stopped) override {
    std::lock_guard lock(mutex);
    started.push_back(settings);
    onFrame = std::move(callback);
    onStopped = std::move(stopped);
    return std::nullopt;
  }
  // Counted atomically because the encoder's repeat timer and the capture path may ask from
  // different threads.
  void requestFrame() override { ++frameRequests; }
  // Clearing onFrame makes later deliver calls do nothing; the still-screen test polls for this to
  // know the stop has reached the source.
  void stop() override {
    std::lock_guard lock(mutex);
    onFrame = nullptr;
  }
  // Delivers one frame as the capture thread would.
  void deliver(bool complete = true, double seconds = 1.5) {
    // The callback is copied under the lock and called without it: the encoder may call start or
    // stop from inside it, and both take this non-recursive mutex.
    std::function<void(const CapturedFrame&)> callback;
    {
      std::lock_guard lock(mutex);
      callback = onFrame;
    }
    // Static so the pointer stays valid after deliver returns; every frame has the same content,
    // so any repeat or change is decided by the encoder, not by the pixels.
    static std::vector<uint8_t> pixels(16 * 16 * 4, 0x40);
    // A 16x16 frame with 4 bytes per pixel, hence a row stride of 64 bytes.
    CapturedFrame frame{pixels.data(), 16, 16, 64, seconds, complete, {}};
    if (callback) callback(frame);
  }

  std::mutex mutex;
  // Display 0 sits at the origin and display 1 to its right, starting at x 3024; default capture
  // takes index 0.
  std::vector<DisplayDesc> list{{7, {0, 0, 3024, 1964}}, {9, {3024, 0, 1280, 800}}};
  std::vector<std::pair<std::string, WindowDesc>> windows;
  std::string failure;
  std::vector<CaptureSettings> started;
  std::function<void(const CapturedFrame&)> onFrame;
  std::function<void(std::string)> onStopped;
  std::atomic<int> frameRequests{0};
};

// Writes what x264 writes: parameter sets in band on keyframes, mixed start codes.
class FakeBackend final : public VideoEncoderBackend {
 public:
  FakeBackend(std::vector<std::pair<bool, bool>>* calls, std::vector<int>* rates, std::atomic<size_t>* padding)
      : calls_(calls), rates_(rates), padding_(padding) {}
  // A keyframe packet holds two parameter-set units with 4-byte start codes, then a picture unit
  // with a 3-byte start code; a delta packet mixes both code lengths. The test expects every unit
  // re-emitted with a 4-byte code.
  void encode(const CapturedFrame& frame, bool key, bool grey, const std::function<void(EncodedPacket)>& out) override {
    calls_->push_back({key, grey});
    EncodedPacket packet;
    packet.keyframe = key;
    packet.seconds = frame.seconds;
    if (key)
      packet.data = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0, 0, 0, 1, 0x68, 0xee, 0x3c, 0, 0, 1, 0x65, 0x88, 0x84};
    else
      packet.data = {0, 0, 0, 1, 0x41, 0x9a, 0, 0, 1, 0x41, 0x9b};
    // Padding lands at the end of the last unit, making the packet larger without adding units;
    // the still-screen test uses it to cross kSettledRepeatBytes.
    packet.data.insert(packet.data.end(), padding_->load(), 0x55);
    out(std::move(packet));
  }
  void setBitrate(int bps) override { rates_->push_back(bps); }
  std::string name() const override { return "fake"; }

 private:
  std::vector<std::pair<bool, bool>>* calls_;
  std::vector<int>* rates_;
  std::atomic<size_t>* padding_;
};

class FakeFactory final : public VideoEncoderFactory {
 public:
  // Settings are recorded even when opening fails; a nonzero failStatus returns a null backend
  // with that status, which shows up in the error text as "(mã -5)".
  EncoderOpenResult open(const EncoderSettings& s) override {
    settings.push_back(s);
    if (failStatus) return {nullptr, failStatus};
    return {std::make_unique<FakeBackend>(&calls, &rates, &padding), 0};
  }
  std::vector<EncoderSettings> settings;
  std::vector<std::pair<bool, bool>> calls;  // (keyframe, grey)
  std::vector<int> rates;                    // what open sessions were told, in order
  std::atomic<size_t> padding{0};            // bytes added to every packet
  int failStatus = 0;
};

struct Fixture : ::testing::Test {
  // The hooks capture `this` and lock `mutex` because the encoder may call them from its capture
  // or timer threads.
  Fixture() {
    test::testLogFile();
    encoder = ScreenEncoder::create(runtime, source, factory, clock, timers);
    EncoderHooks hooks;
    hooks.onFrame = [this](Bytes data, double) {
      std::lock_guard lock(mutex);
      events.push_back("frame:" + base64Encode(data));
    };
    hooks.onParameters = [this](Bytes data) {
      std::lock_guard lock(mutex);
      events.push_back("parameters:" + base64Encode(data));
    };
    hooks.onError = [this](std::string text) {
      std::lock_guard lock(mutex);
      errors.push_back(text);
    };
    // Read on every frame, so flipping `skip` takes effect from the next delivery.
    hooks.shouldSkipFrame = [this] { return skip.load(); };
    encoder->setHooks(hooks);
  }
  // Runs an encoder operation and waits for it to settle.
  void settle(const std::function<void(std::function<void()>)>& operation) {
    std::promise<void> done;
    operation([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  }

  // The clock is declared before the timers that are built on it, and every member exists before
  // the constructor body creates the encoder.
  test::SharedFakeClock clock;
  Runtime runtime{1};
  test::FakeTimers timers{clock};
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::shared_ptr<ScreenEncoder> encoder;
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::string> errors;
  std::atomic<bool> skip{false};
};

// Worked example: 3024x1964 at most 1920 wide gives 1964 × 1920 / 3024 ≈ 1246.98, kept as 1246
// (even). 801x601 is not scaled but drops to 800x600 to keep both sides even; a zero width gives
// 0x0.
TEST(ScreenEncoderSize, ScalesDownToTheWidthAndKeepsSidesEven) {
  struct Case {
    int w, h, max, outW, outH;
  };
  for (auto c : {Case{3024, 1964, 1920, 1920, 1246}, Case{1280, 800, 1920, 1280, 800}, Case{801, 601, 1920, 800, 600},
                 Case{1920, 1080, 1280, 1280, 720}, Case{1920, 1080, 1024, 1024, 576}, Case{0, 10, 1920, 0, 0}}) {
    EXPECT_EQ(ScreenEncoder::outputSizeFor(c.w, c.h, c.max), std::make_pair(c.outW, c.outH)) << c.w << "x" << c.h;
  }
}

TEST(EncoderOutput, SplitsThreeAndFourByteStartCodes) {
  // The leading 9, 9 before the first start code is dropped, and the trailing 0 stays inside the
  // last unit.
  const Bytes data = {9, 9, 0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, 3, 0};
  auto units = splitEncoderOutput(data);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), (Bytes{0x67, 1}));
  EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), (Bytes{0x68, 2}));
  EXPECT_EQ(Bytes(units[2].begin(), units[2].end()), (Bytes{0x65, 3, 0}));
  // Input without any start code yields no units at all.
  EXPECT_TRUE(splitEncoderOutput(Bytes{1, 2, 3}).empty());
  EXPECT_TRUE(isParameterSet(Bytes{0x40, 1}, true));   // HEVC VPS
  EXPECT_FALSE(isParameterSet(Bytes{0x26, 1}, true));  // HEVC IDR slice
  EXPECT_TRUE(isParameterSet(Bytes{0x68}, false));
}

TEST_F(Fixture, EveryKeyframeCarriesTheParameterSetsAheadOfThePicture) {
  // Default capture takes display 0 at full size, so the output is the 1920x1246 worked out in
  // ScreenEncoderSize.
  settle([&](auto done) { encoder->startDefaultCapture(done); });
  ASSERT_EQ(source->started.size(), 1u);
  EXPECT_EQ(source->started[0].area, (ScreenRect{0, 0, 3024, 1964}));
  EXPECT_EQ(encoder->info().width, 1920);
  EXPECT_EQ(encoder->info().height, 1246);
  EXPECT_EQ(encoder->info().displayCount, 2);
  EXPECT_EQ(factory->settings.at(0).bitrate, 3'000'000);

  source->deliver();  // the first frame is a keyframe
  source->deliver();
  encoder->requestKeyframe();
  source->deliver();
  // The parameter-set units go out as one "parameters" event ahead of each keyframe's picture, and
  // the picture's 3-byte start code becomes a 4-byte one.
  const std::string parameters = "parameters:" + base64Encode(Bytes{0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0, 0, 0, 1,
                                                                    0x68, 0xee, 0x3c});
  const std::string key = "frame:" + base64Encode(Bytes{0, 0, 0, 1, 0x65, 0x88, 0x84});
  const std::string delta = "frame:" + base64Encode(Bytes{0, 0, 0, 1, 0x41, 0x9a, 0, 0, 0, 1, 0x41, 0x9b});
  // The first frame and the frame after requestKeyframe each yield parameters and then the key
  // picture; the frame between them is a delta.
  EXPECT_EQ(events, (std::vector<std::string>{parameters, key, delta, parameters, key}));
  EXPECT_GE(source->frameRequests.load(), 1);
}

// A frame marked incomplete never reaches the backend, so the pending first keyframe waits for the
// next complete frame.
TEST_F(Fixture, AnIncompleteFrameIsNotEncodedAndTheKeyframeStaysPending) {
  settle([&](auto done) { encoder->startDefaultCapture(done); });
  source->deliver(false);
  EXPECT_TRUE(factory->calls.empty());
  EXPECT_TRUE(encoder->wantsKeyframe());
  source->deliver();
  ASSERT_EQ(factory->calls.size(), 1u);
  EXPECT_TRUE(factory->calls[0].first);
}

TEST_F(Fixture, FlowControlSkipsFramesButNeverAKeyframeRequest) {
  settle([&](auto done) { encoder->startDefaultCapture(done); });
  source->deliver();
  // `skip` stays true through the rest of the test, so the third frame is encoded only because of
  // the keyframe request.
  skip = true;
  source->deliver();
  EXPECT_EQ(factory->calls.size(), 1u);
  encoder->requestKeyframe();
  source->deliver();
  ASSERT_EQ(factory->calls.size(), 2u);
  EXPECT_TRUE(factory->calls[1].first);
}

TEST_F(Fixture, GreyConfigurationReachesTheEncoderOnTheNextFrame) {
  settle([&](auto done) { encoder->startDefaultCapture(done); });
  source->deliver();
  // Takes effect on the very next encode call, without restarting the session.
  encoder->setGrayscale(true);
  source->deliver();
  ASSERT_EQ(factory->calls.size(), 2u);
  EXPECT_FALSE(factory->calls[0].second);
  EXPECT_TRUE(factory->calls[1].second);
}

TEST_F(Fixture, DisplaySelectionOutOfRangeDoesNothing) {
  settle([&](auto done) { encoder->startDefaultCapture(done); });
  bool called = false;
  // Only two displays exist, so indexes 5 and -1 are out of range: neither starts a capture nor
  // calls its callback.
  encoder->selectDisplay(5, [&] { called = true; });
  encoder->selectDisplay(-1, [&] { called = true; });
  settle([&](auto done) { encoder->selectDisplay(1, done); });
  EXPECT_FALSE(called);
  ASSERT_EQ(source->started.size(), 2u);
  EXPECT_EQ(source->started[1].area, (ScreenRect{3024, 0, 1280, 800}));
  EXPECT_EQ(encoder->info().currentDisplay, 1);
  EXPECT_EQ(encoder->current(), (CaptureArea{{3024, 0, 1280, 800}, false}));
  // A restart stays on the chosen display.
  auto config = encoder->config();
  config.width = 1024;
  // 1280x800 scaled to 1024 wide gives 800 × 1024 / 1280 = 640 high, on the display chosen before.
  settle([&](auto done) { encoder->restart(config, done); });
  EXPECT_EQ(source->started.back().area, (ScreenRect{3024, 0, 1280, 800}));
  EXPECT_EQ(encoder->info().width, 1024);
  EXPECT_EQ(encoder->info().height, 640);
}

TEST_F(Fixture, WindowCaptureTakesTheAppsWindowOrFallsBackToTheDisplay) {
  // Tiny is 80 wide, too small to capture, so the app request falls back to the whole of display 0
  // and logs that once.
  source->windows = {{"org.example.Tiny", {11, {5, 5, 80, 300}}}, {"org.example.Editor", {12, {100, 50, 801, 601}}}};
  settle([&](auto done) { encoder->startDefaultCapture(done); });
  settle([&](auto done) { encoder->captureApp("org.example.Tiny", done); });
  EXPECT_EQ(source->started.back().area, (ScreenRect{0, 0, 3024, 1964}));
  EXPECT_EQ(test::logCount("không tìm thấy cửa sổ nào của org.example.Tiny → chụp cả màn hình"), 1);
  settle([&](auto done) { encoder->captureApp("org.example.Editor", done); });
  EXPECT_EQ(source->started.back().area, (ScreenRect{100, 50, 801, 601}));
  // The 801x601 window is under the width limit and is captured as is; the output drops to 800x600
  // to keep both sides even.
  EXPECT_EQ(encoder->info().width, 800);
  EXPECT_EQ(encoder->info().height, 600);
  EXPECT_EQ(encoder->info().focusedApp, "org.example.Editor");
  EXPECT_EQ(encoder->current(), (CaptureArea{{100, 50, 801, 601}, true}));
  EXPECT_GE(test::logCount("xem riêng cửa sổ 801x601"), 1);
  // Going back to the whole display clears both the focused app and the window flag.
  settle([&](auto done) { encoder->captureWholeDisplay(done); });
  EXPECT_EQ(encoder->info().focusedApp, "");
  EXPECT_FALSE(encoder->current().window);
}

TEST_F(Fixture, TheBitrateIsKeptAndReachesTheSessionBeforeItsNextFrame) {
  // Set before any session: the session opens at it.
  encoder->setBitrate(1'000'000);
  EXPECT_EQ(encoder->config().bitrate, 1'000'000);
  settle([&](auto done) { encoder->startDefaultCapture(done); });
  EXPECT_EQ(factory->settings.back().bitrate, 1'000'000);
  source->deliver();
  // The session opened at the stored rate, so no setBitrate call reaches the backend.
  EXPECT_TRUE(factory->rates.empty());
  // Changed mid-session: stored, then handed over by the capture thread once.
  encoder->setBitrate(700'000);
  encoder->setBitrate(600'000);
  EXPECT_TRUE(factory->rates.empty());
  source->deliver();
  source->deliver();
  EXPECT_EQ(factory->rates, std::vector<int>{600'000});
  // A restart keeps the rate rather than the configuration's default.
  settle([&](auto done) { encoder->restart(ScreenEncoderConfig{}, done); });
  EXPECT_EQ(factory->settings.back().bitrate, 600'000);
  EXPECT_EQ(encoder->config().bitrate, 600'000);
}

// Keyframes are spaced by frame timestamps, not frame counts. At 4 s with a frame every 0.25 s
// that is every 16 frames (0, 16, 32); at a frame every 1/32 s it is frame 128. With 2 s and 0.5 s
// steps the rhythm is every 4 frames, but a request before frame 3 makes 3 a keyframe, then 7 and
// 11.
TEST_F(Fixture, KeyframesFollowTheIntervalInSecondsWhateverTheFrameRate) {
  struct Case {
    int intervalSeconds;
    double step;                   // seconds between captured frames
    int frames;
    std::optional<int> requestAt;  // frame index before which a keyframe is asked for
    std::vector<int> keyframes;    // frame indexes that are keyframes
  };
  const std::vector<Case> cases = {
      {4, 0.25, 40, std::nullopt, {0, 16, 32}},  // 4 fps on a 30 fps configuration
      {1, 1.0, 4, std::nullopt, {0, 1, 2, 3}},
      {2, 0.5, 12, 3, {0, 3, 7, 11}},            // a request restarts the count
      {4, 1.0 / 32, 160, std::nullopt, {0, 128}},
  };
  for (const auto& c : cases) {
    ScreenEncoderConfig config;
    config.keyframeIntervalSeconds = c.intervalSeconds;
    settle([&](auto done) { encoder->restart(config, done); });
    // Cleared after the restart so frame indexes count from the case's first delivery.
    factory->calls.clear();
    for (int i = 0; i < c.frames; ++i) {
      if (c.requestAt == i) encoder->requestKeyframe();
      source->deliver(true, 100.0 + i * c.step);
    }
    std::vector<int> keys;
    for (size_t i = 0; i < factory->calls.size(); ++i)
      if (factory->calls[i].first) keys.push_back(static_cast<int>(i));
    EXPECT_EQ(keys, c.keyframes) << c.intervalSeconds << " s, a frame every " << c.step << " s";
    // Every case reuses the same timestamps starting at 100 s, so this request makes its first
    // frame a keyframe.
    encoder->requestKeyframe();  // the next case starts as a new session does
  }
}

TEST_F(Fixture, AStillScreenRepeatsItsPictureEveryTwoSecondsWithoutAKeyframe) {
  settle([&](auto done) { encoder->startDefaultCapture(done); });
  source->deliver();
  const int asked = source->frameRequests.load();
  auto requests = [&] { return source->frameRequests.load() - asked; };
  // No request 1.5 s after the last frame, one after 2.1 s: an unchanged screen is asked for again
  // after about two seconds.
  timers.advance(1500ms);
  EXPECT_EQ(requests(), 0);
  timers.advance(600ms);
  ASSERT_EQ(requests(), 1);
  source->deliver(true, 3.6);  // the source answers with the unchanged picture
  ASSERT_EQ(factory->calls.size(), 2u);
  EXPECT_FALSE(factory->calls[1].first);
  // One small repeat is not yet settled: the next follows soon; after two, two seconds.
  timers.advance(500ms);
  ASSERT_EQ(requests(), 2);
  source->deliver(true, 3.8);
  timers.advance(1500ms);
  EXPECT_EQ(requests(), 2);
  // A change restarts the two seconds.
  source->deliver(true, 4.6);
  timers.advance(1500ms);
  EXPECT_EQ(requests(), 2);
  // A repeat long after the last keyframe is still no keyframe; the next change is.
  timers.advance(700ms);
  ASSERT_EQ(requests(), 3);
  // The repeat at 8.0 s is encoded as a delta although it is long after the last keyframe; the
  // following changed frame is the keyframe.
  source->deliver(true, 8.0);
  source->deliver(true, 8.5);
  ASSERT_EQ(factory->calls.size(), 6u);
  EXPECT_FALSE(factory->calls[4].first);
  EXPECT_TRUE(factory->calls[5].first);
  // While repeats still cost bytes the encoder is sharpening the picture: they come fast.
  factory->padding = ScreenEncoder::kSettledRepeatBytes;
  timers.advance(2300ms);
  ASSERT_EQ(requests(), 4);
  source->deliver(true, 9.0);
  timers.advance(500ms);
  ASSERT_EQ(requests(), 5);
  factory->padding = 0;
  source->deliver(true, 9.5);
  timers.advance(500ms);
  ASSERT_EQ(requests(), 6);
  // With the padding gone the 9.5 s and 10.0 s repeats are both small, so the wait goes back to
  // two seconds.
  source->deliver(true, 10.0);  // small twice: settled
  timers.advance(1500ms);
  EXPECT_EQ(requests(), 6);
  encoder->stop();
  // Stop reaches the source asynchronously; waiting for onFrame to clear shows it has, and the 5 s
  // that follow must bring no request.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(source->mutex);
    return !source->onFrame;
  }));
  const int stopped = source->frameRequests.load();
  timers.advance(5000ms);
  EXPECT_EQ(source->frameRequests.load(), stopped);
}

TEST_F(Fixture, FailuresReachTheErrorCallbackWithTheirTexts) {
  // The factory fails first; in the second attempt the display lookup fails and only its text is
  // reported, each with the same prefix, and neither attempt starts a capture.
  factory->failStatus = -5;
  settle([&](auto done) { encoder->startDefaultCapture(done); });
  source->failure = "không mở được màn hình X :99";
  settle([&](auto done) { encoder->startDefaultCapture(done); });
  EXPECT_EQ(errors, (std::vector<std::string>{"Không chụp được màn hình: Không tạo được bộ mã hoá (mã -5)",
                                              "Không chụp được màn hình: không mở được màn hình X :99"}));
  EXPECT_EQ(source->started.size(), 0u);
}

TEST_F(Fixture, ACaptureThatEndsByItselfIsReported) {
  settle([&](auto done) { encoder->startDefaultCapture(done); });
  // A capture that the source ends itself reaches the error callback under its own prefix.
  source->onStopped("mất kết nối với màn hình X :5 (mã 1)");
  EXPECT_EQ(errors, std::vector<std::string>{"Luồng chụp dừng: mất kết nối với màn hình X :5 (mã 1)"});
}

TEST(SerialGate, RunsOperationsOneAtATimeInOrder) {
  SerialGate gate;
  std::vector<int> order;
  std::function<void()> first;
  // The first operation keeps the gate busy until its `finished` is called, so the two after it
  // wait in order.
  gate.run([&](std::function<void()> finished) {
    order.push_back(1);
    first = finished;  // finishes later
  });
  gate.run([&](std::function<void()> finished) {
    order.push_back(2);
    finished();
  });
  gate.run([&](std::function<void()> finished) {
    order.push_back(3);
    finished();
    finished();  // a second call changes nothing
  });
  EXPECT_EQ(order, std::vector<int>{1});
  // Finishing the first lets both queued operations run at once, because each calls `finished`
  // synchronously.
  first();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // With the queue empty, a new operation runs immediately inside run.
  gate.run([&](std::function<void()> finished) {
    order.push_back(4);
    finished();
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace lumora
