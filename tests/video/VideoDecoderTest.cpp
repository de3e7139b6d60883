/*
 * Tests VideoDecoder with a FakeDecoder on its decoding worker and a LockedMainQueue in place of
 * the main thread, plus splitAnnexB, formatStats and DecodeQueue on their own. Frames are an
 * 8-byte zero prefix followed by Annex B units with 4-byte start codes. FakeDecoder's mutex and
 * condition variable let the test wait until a number of units have entered decode() and hold the
 * worker inside it to build a backlog. Format and picture callbacks arrive through the main queue,
 * so they run only when the test calls runUntilIdle and the vectors they fill are touched on the
 * test thread alone.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "controller/DecodeQueue.h"
#include "controller/VideoDecoder.h"
#include "support/FakeTimers.h"
#include "core/Base64.h"
#include "support/ManualMainQueue.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

Bytes bytesOf(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// A main queue that worker threads may post to; the test drains it.
class LockedMainQueue final : public MainQueue {
 public:
  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // Delayed tasks are dropped, so nothing scheduled for later ever runs in these tests.
  std::shared_ptr<DelayedTask> postAfter(std::chrono::milliseconds, std::function<void()>) override { return nullptr; }
  // Swaps the tasks out under the lock and runs them without it, so a task may post more without
  // deadlock; those run in the next round, and the loop ends when a round finds none.
  void runUntilIdle() {
    for (;;) {
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
      }
      if (tasks.empty()) return;
      for (auto& task : tasks) task();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

// Records what reaches the decoder, on the decoding worker; fails where the
// test says and, when held, stops inside decode() until released.
class FakeDecoder final : public PictureDecoder {
 public:
  bool configure(const VideoFormat& format) override {
    std::lock_guard lock(mutex);
    configured.push_back(format);
    return acceptFormat;
  }
  // The unit is recorded and waiters woken before the hold check, so entered() sees a unit even
  // while the worker is held inside decode.
  bool decode(std::span<const uint8_t> unit, std::optional<Picture>& picture) override {
    std::unique_lock lock(mutex);
    decoded.push_back(bytesOf(unit));
    changed.notify_all();
    changed.wait(lock, [this] { return !held; });
    // A failure is used up by one call, so only the next decode fails.
    if (failNext) {
      failNext = false;
      return false;
    }
    Picture p;
    // Width is 64 plus the number of units seen so far: the third unit's picture is 67 wide.
    p.width = 64 + static_cast<int>(decoded.size());  // tells the pictures apart
    p.height = 32;
    picture = p;
    return true;
  }
  void flush() override {
    std::lock_guard lock(mutex);
    ++flushes;
  }
  // Waits (bounded) until `n` access units have entered decode().
  bool entered(size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return decoded.size() >= n; });
  }
  void failNextDecode() {
    std::lock_guard lock(mutex);
    failNext = true;
  }
  void hold(bool on) {
    std::lock_guard lock(mutex);
    held = on;
    // Wakes a decode blocked on `held` so it checks the flag again.
    changed.notify_all();
  }
  std::vector<Bytes> units() {
    std::lock_guard lock(mutex);
    return decoded;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<VideoFormat> configured;
  std::vector<Bytes> decoded;
  bool acceptFormat = true;
  bool failNext = false;
  bool held = false;
  int flushes = 0;
};

const Bytes kSps = {0x67, 0x64, 0x00, 0x1f};
const Bytes kPps = {0x68, 0xee, 0x3c};
const Bytes kVps = {0x40, 0x01, 0x0c};
const Bytes kHevcSps = {0x42, 0x01, 0x01};
const Bytes kHevcPps = {0x44, 0x01, 0xc1};

// Each unit gets a 4-byte start code: annexB({{0x65, 1}}) is 0, 0, 0, 1, 0x65, 1.
Bytes annexB(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// An 8-byte zero prefix goes before the picture; a payload of just these 8 bytes is dropped as an
// empty frame.
Bytes framePayload(const Bytes& picture) {
  Bytes out(8, 0);
  out.insert(out.end(), picture.begin(), picture.end());
  return out;
}

// The two differ only in the unit's first byte, which VideoDecoder reads to tell a keyframe, as
// ASlowDecoderCostsPicturesNotDelay shows.
Bytes key(uint8_t n) { return framePayload(annexB({{0x65, n}})); }
Bytes delta(uint8_t n) { return framePayload(annexB({{0x41, n}})); }

struct DecoderFixture : ::testing::Test {
  DecoderFixture() {
    // A raw pointer is kept while ownership moves into VideoDecoder, so it stays valid as long as
    // `video` lives.
    auto fake = std::make_unique<FakeDecoder>();
    decoder = fake.get();
    video = VideoDecoder::create(main, std::move(fake), nullptr, clock);
    video->setOnFormat([this](const VideoFormat& f) { formats.push_back(f); });
    video->setOnPicture([this](const Picture& p) { shownWidths.push_back(p.width); });
    video->setOnKeyframeWanted([this] { ++keyframesWanted; });
    // The pair and the 12.4 come back as the size and the "trễ 12 ms" part of the statistics line.
    video->setStatsSource([] { return std::make_pair(std::make_pair(1920.0, 1080.0), 12.4); });
  }
  // Releases any hold so a worker blocked in decode can finish before `video` is destroyed.
  ~DecoderFixture() override { decoder->hold(false); }
  test::SharedFakeClock clock;
  LockedMainQueue main;
  FakeDecoder* decoder = nullptr;
  std::shared_ptr<VideoDecoder> video;
  std::vector<VideoFormat> formats;
  std::vector<int> shownWidths;
  std::atomic<int> keyframesWanted{0};
};

TEST(AnnexBSplit, OnlyFourByteStartCodesSplit) {
  struct Case {
    Bytes input;
    std::vector<Bytes> units;
  };
  // Only 4-byte start codes split: leading bytes before the first code are dropped, a 3-byte code
  // stays inside the data, and a code at the very end yields an empty unit.
  const std::vector<Case> cases = {
      {{}, {}},
      {{0, 0, 0}, {}},
      {{0, 0, 0, 1}, {{}}},
      {{1, 2, 3, 4, 5}, {}},
      {{9, 9, 0, 0, 0, 1, 0x65, 1}, {{0x65, 1}}},                        // leading garbage dropped
      {{0, 0, 0, 1, 0x41, 0, 0, 1, 0x41}, {{0x41, 0, 0, 1, 0x41}}},        // 3-byte code is data
      {{0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68, 7}, {{0x67}, {0x68, 7}}},
      {{0, 0, 0, 1, 0, 0, 0, 1}, {{}, {}}},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> got;
    for (auto u : splitAnnexB(c.input)) got.push_back(bytesOf(u));
    EXPECT_EQ(got, c.units) << base64Encode(c.input);
  }
}

TEST(Stats, FormatsTheLine) {
  // 29.97 fps is printed with one decimal as 30.0, 512.4 as 512 KB/s, and the delay of 3.6 as 4
  // ms.
  EXPECT_EQ(formatStats(1920, 1080, 29.97, 512.4, 3.6), "1920×1080 · 30.0 fps · 512 KB/s · trễ 4 ms");
}

TEST_F(DecoderFixture, ParametersPickTheCodecByTheVpsAndRepeatsDoNotNotify) {
  video->parameters(annexB({kSps, kPps}));
  // An identical second set of parameters neither notifies nor configures the decoder again.
  video->parameters(annexB({kSps, kPps}));
  video->frame(key(1));
  ASSERT_TRUE(decoder->entered(1));  // formats are handled before the frame that follows them
  main.runUntilIdle();
  ASSERT_EQ(formats.size(), 1u);
  EXPECT_EQ(formats[0].codec, VideoCodec::h264);
  EXPECT_EQ(formats[0].sps, kSps);
  EXPECT_EQ(formats[0].pps, kPps);
  EXPECT_EQ(decoder->configured.size(), 1u);

  // A set that holds a VPS unit is taken as HEVC.
  video->parameters(annexB({kVps, kHevcSps, kHevcPps}));
  video->frame(key(2));
  ASSERT_TRUE(decoder->entered(2));
  main.runUntilIdle();
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats[1].codec, VideoCodec::hevc);
  EXPECT_EQ(formats[1].vps, kVps);
}

TEST_F(DecoderFixture, AFormatTheDecoderRefusesChangesNothing) {
  video->parameters(annexB({kSps, kPps}));
  video->frame(key(1));
  ASSERT_TRUE(decoder->entered(1));
  {
    // Set under the decoder's mutex because configure runs on the worker.
    std::lock_guard lock(decoder->mutex);
    decoder->acceptFormat = false;
  }
  video->parameters(annexB({kSps, Bytes{0x68, 0x01}}));
  video->frame(key(2));
  ASSERT_TRUE(decoder->entered(2));
  main.runUntilIdle();
  // The refused set is not announced and format() still holds the first PPS.
  EXPECT_EQ(formats.size(), 1u);
  EXPECT_EQ(video->format()->pps, kPps);
}

TEST_F(DecoderFixture, FramesBeforeParametersAndShortOrEmptyFramesAreDropped) {
  // Dropped because no parameters have arrived yet.
  video->frame(key(1));
  video->parameters(annexB({kSps, kPps}));
  video->frame(Bytes(8, 0));
  // Only a 3-byte start code, which does not split, so the payload holds no unit and is dropped.
  video->frame(framePayload({1, 2, 3, 0, 0, 1, 5}));  // no 4-byte start code
  video->frame(framePayload(Bytes{7, 7, 0, 0, 0, 1, 0x65, 1}));
  ASSERT_TRUE(decoder->entered(1));
  EXPECT_EQ(decoder->units(), std::vector<Bytes>{annexB({{0x65, 1}})});  // garbage before the start code is gone
  // The picture is posted from the worker, so the main queue is drained until it turns up.
  ASSERT_TRUE(test::eventually([&] {
    main.runUntilIdle();
    return shownWidths.size() == 1;
  }));
}

TEST_F(DecoderFixture, AfterADecodingErrorOnlyAKeyframeResumesAndOneIsAskedFor) {
  video->parameters(annexB({kSps, kPps}));
  decoder->failNextDecode();
  // The worker is held inside the first delta, so the next two frames are queued behind it before
  // it fails.
  decoder->hold(true);
  video->frame(delta(1));
  ASSERT_TRUE(decoder->entered(1));
  // After the failure, deltas are skipped until the keyframe.
  video->frame(delta(2));  // skipped while broken
  video->frame(key(3));
  decoder->hold(false);
  ASSERT_TRUE(decoder->entered(2));
  video->frame(delta(4));
  ASSERT_TRUE(decoder->entered(3));
  EXPECT_EQ(decoder->units(), (std::vector<Bytes>{annexB({{0x41, 1}}), annexB({{0x65, 3}}), annexB({{0x41, 4}})}));
  std::lock_guard lock(decoder->mutex);
  EXPECT_EQ(decoder->flushes, 2);
  // The error asks the host for one keyframe; the decoder is flushed twice.
  EXPECT_EQ(keyframesWanted.load(), 1);
}

TEST_F(DecoderFixture, ASlowDecoderCostsPicturesNotDelay) {
  video->parameters(annexB({kSps, kPps}));
  decoder->hold(true);
  // The worker is held inside key 0; deltas 1 and 2 then fill the two waiting places.
  video->frame(key(0));
  ASSERT_TRUE(decoder->entered(1));  // the worker is busy with it
  video->frame(delta(1));
  video->frame(delta(2));
  EXPECT_EQ(keyframesWanted.load(), 0);
  video->frame(delta(3));  // a third waiting unit: dropped, and the host is asked for a keyframe
  EXPECT_EQ(keyframesWanted.load(), 1);
  video->frame(delta(4));  // nothing before the next keyframe is worth decoding
  // A keyframe arriving while deltas are being dropped takes the place of what waits, and delta 6
  // is queued behind it.
  video->frame(key(5));    // replaces what waits
  video->frame(delta(6));
  EXPECT_EQ(keyframesWanted.load(), 1);
  decoder->hold(false);
  ASSERT_TRUE(decoder->entered(3));
  ASSERT_TRUE(test::eventually([&] { return video->framesDecoded() == 3; }));
  // Decoded are key 0, key 5 and delta 6, giving pictures 65, 66 and 67 wide.
  EXPECT_EQ(decoder->units(), (std::vector<Bytes>{annexB({{0x65, 0}}), annexB({{0x65, 5}}), annexB({{0x41, 6}})}));
  // Only the newest picture waited for the main queue.
  main.runUntilIdle();
  // Pictures not yet handed to the main queue are replaced by newer ones, so only the 67-wide one
  // is shown.
  EXPECT_EQ(shownWidths, std::vector<int>{64 + 3});
  EXPECT_EQ(video->picturesShown.get(), 1);
}

TEST_F(DecoderFixture, OnlyADecodedFrameCountsAsAFrameForTheSilenceRule) {
  EXPECT_EQ(video->lastDecodedAt(), 0.0);
  video->parameters(annexB({kSps, kPps}));
  decoder->failNextDecode();
  video->frame(key(1));
  ASSERT_TRUE(decoder->entered(1));
  // A failed decode asks for a keyframe but leaves lastDecodedAt at zero.
  ASSERT_TRUE(test::eventually([&] { return keyframesWanted.load() == 1; }));
  EXPECT_EQ(video->lastDecodedAt(), 0.0);
  clock.advance(5s);
  video->frame(key(2));
  ASSERT_TRUE(test::eventually([&] { return video->framesDecoded() == 1; }));
  // A successful decode stores the fake clock's current time in seconds.
  EXPECT_EQ(video->lastDecodedAt(), std::chrono::duration<double>(clock.now().time_since_epoch()).count());
}

TEST_F(DecoderFixture, StatisticsComeAtTheFirstPictureTwoSecondsOnAndCountBytes) {
  auto showNext = [&](const Bytes& payload, int64_t decodedBefore) {
    video->frame(payload);
    ASSERT_TRUE(test::eventually([&] { return video->framesDecoded() == decodedBefore + 1; }));
    main.runUntilIdle();
  };
  video->parameters(annexB({kSps, kPps}));
  // Bytes count from the first call on: 2048 now and 2048 later make 4096.
  video->received(2048);
  showNext(key(1), 0);
  EXPECT_EQ(video->stats.get(), "");
  clock.advance(1900ms);
  showNext(delta(1), 1);
  EXPECT_EQ(video->stats.get(), "");
  clock.advance(100ms);
  video->received(2048);
  showNext(delta(2), 2);
  // Two seconds after the first picture: three pictures over 2 s give 1.5 fps, 4096 bytes over 2 s
  // give 2 KB/s, and the size and delay come from the stats source.
  EXPECT_EQ(video->stats.get(), "1920×1080 · 1.5 fps · 2 KB/s · trễ 12 ms");
}

TEST_F(DecoderFixture, ResetForgetsTheFormat) {
  video->parameters(annexB({kSps, kPps}));
  video->reset();
  EXPECT_FALSE(video->format());
  // Dropped because the reset forgot the format; only key 2 reaches decode after the new
  // parameters.
  video->frame(key(1));
  video->parameters(annexB({kSps, kPps}));
  video->frame(key(2));
  ASSERT_TRUE(decoder->entered(1));
  EXPECT_EQ(decoder->units(), std::vector<Bytes>{annexB({{0x65, 2}})});
  main.runUntilIdle();
  // Configured once before the reset and again after it.
  EXPECT_EQ(decoder->configured.size(), 2u);
}

TEST(DecodeQueue, HoldsTwoUnitsThenDropsUntilAKeyframe) {
  using Push = DecodeQueue::Push;
  auto unit = [](uint8_t n, bool keyframe) {
    DecodeJob job;
    job.accessUnit = {n};
    job.keyframe = keyframe;
    return job;
  };
  auto flush = [] {
    DecodeJob job;
    job.kind = DecodeJob::Kind::flush;
    return job;
  };
  struct Step {
    DecodeJob job;
    Push expected;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<uint8_t> drained;  // access units left, in order (flushes and formats skipped)
  };
  // Two decode units fit. A third is refused as overflowed and later units are dropped until a
  // keyframe, which replaces what waits. A keyframe with room keeps the waiting units, and a flush
  // clears them and ends the skipping, which is why only unit 4 is left.
  const std::vector<Case> cases = {
      {"two fit", {{unit(1, true), Push::queued}, {unit(2, false), Push::queued}}, {1, 2}},
      {"the third overflows, the rest wait for a keyframe",
       {{unit(1, true), Push::queued},
        {unit(2, false), Push::queued},
        {unit(3, false), Push::overflowed},
        {unit(4, false), Push::dropped},
        {unit(5, true), Push::queued},
        {unit(6, false), Push::queued}},
       {5, 6}},
      {"a keyframe with room keeps what waits",
       {{unit(1, false), Push::queued}, {unit(2, true), Push::queued}, {unit(3, false), Push::overflowed}},
       {1, 2}},
      {"a flush ends the skipping",
       {{unit(1, false), Push::queued},
        {unit(2, false), Push::queued},
        {unit(3, false), Push::overflowed},
        {flush(), Push::queued},
        {unit(4, false), Push::queued}},
       {4}},
  };
  for (const auto& c : cases) {
    DecodeQueue queue;
    for (size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(queue.push(c.steps[i].job), c.steps[i].expected) << c.name << ", step " << i;
    std::vector<uint8_t> drained;
    // Draining empties the queue, so waitingUnits must read zero afterwards.
    while (auto job = queue.pop())
      if (job->kind == DecodeJob::Kind::decode) drained.push_back(job->accessUnit.at(0));
    EXPECT_EQ(drained, c.drained) << c.name;
    EXPECT_EQ(queue.waitingUnits(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace lumora
