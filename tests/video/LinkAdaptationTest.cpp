/*
 * Tests how the host adapts to the link. LinkProfile::parse reads the controller's JSON report,
 * and chooseProfile maps it to a width, frame rate, keyframe interval, colour, bitrate cap and
 * label. LinkAdaptation drives a LinkEncoder from that choice and from the send backlog in
 * LinkState. Each test calls sessionStarted first, which sends the 2,000,000 bps start rate. After
 * that, adapt steps the rate by backlog, and applyProfile either re-applies the rate, switches to
 * grey with a keyframe, or restarts the encoder. RecordingEncoder holds each restart's completion
 * until the test calls it, so the steps that follow a restart can be checked in order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/LinkAdaptation.h"
#include "support/LogProbe.h"

namespace lumora {
namespace {

Bytes json(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Builds a report with all five keys, booleans as JSON literals and mode as a string; parse
// rejects a report that lacks any of them.
Bytes profile(bool cell, bool constrained, const std::string& mode, bool hevc, bool localCursor) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return json(std::string("{\"cell\":") + flag(cell) + ",\"constrained\":" + flag(constrained) + ",\"mode\":\"" + mode +
              "\",\"hevc\":" + flag(hevc) + ",\"localCursor\":" + flag(localCursor) + "}");
}

// Records what the adaptation asks of the encoder; restarts finish when the test says.
class RecordingEncoder final : public LinkEncoder {
 public:
  ScreenEncoderConfig config() const override { return config_; }
  void setGrayscale(bool grey) override { config_.grayscale = grey; }
  void setBitrate(int bps) override { bitrates.push_back(bps); }
  void requestKeyframe() override { ++keyframes; }
  // Takes the new config at once but keeps done unrun. Only calling pending() finishes the restart
  // and lets the adaptation's follow-up steps happen.
  void restart(const ScreenEncoderConfig& config, std::function<void()> done) override {
    restarts.push_back(config);
    config_ = config;
    pending = std::move(done);
  }
  ScreenEncoderConfig config_;
  std::vector<int> bitrates;
  std::vector<ScreenEncoderConfig> restarts;
  std::function<void()> pending;
  int keyframes = 0;
};

TEST(LinkProfile, ChoosesTheProfileByTheTable) {
  struct Case {
    bool cell, constrained;
    std::string mode;
    int width, fps, keyframe;
    bool grey;
    int cap;
    std::string label;
  };
  // Columns: cell, constrained, mode, width, fps, keyframe seconds, grey, cap, label. "high" wins
  // even when constrained. Constrained with "saver" or "auto" gives the 700 kbps profile. "auto"
  // on cell, or "saver" alone, gives the 1.5 Mbps profile. Anything else, including an unknown
  // mode on cell, gives balanced.
  const std::vector<Case> cases = {
      {false, false, "high", 1920, 30, 4, false, 8'000'000, "nét nhất · 1920px 30fps"},
      {false, true, "high", 1920, 30, 4, false, 8'000'000, "nét nhất · 1920px 30fps"},
      {false, true, "saver", 1024, 10, 8, true, 700'000, "dữ liệu thấp · trắng đen · 1024px 10fps"},
      {true, true, "auto", 1024, 10, 8, true, 700'000, "dữ liệu thấp · trắng đen · 1024px 10fps"},
      {true, false, "auto", 1280, 15, 6, true, 1'500'000, "di động · trắng đen · 1280px 15fps"},
      {false, false, "saver", 1280, 15, 6, true, 1'500'000, "di động · trắng đen · 1280px 15fps"},
      {false, false, "auto", 1920, 30, 4, false, 3'000'000, "cân bằng · 1920px 30fps"},
      {true, false, "whatever", 1920, 30, 4, false, 3'000'000, "cân bằng · 1920px 30fps"},
  };
  for (const auto& c : cases) {
    auto parsed = LinkProfile::parse(profile(c.cell, c.constrained, c.mode, false, false));
    ASSERT_TRUE(parsed);
    const auto choice = chooseProfile(*parsed);
    SCOPED_TRACE(c.mode + " cell=" + std::to_string(c.cell) + " constrained=" + std::to_string(c.constrained));
    EXPECT_EQ(choice.width, c.width);
    EXPECT_EQ(choice.fps, c.fps);
    EXPECT_EQ(choice.keyframeIntervalSeconds, c.keyframe);
    EXPECT_EQ(choice.grey, c.grey);
    EXPECT_EQ(choice.bitrateCap, c.cap);
    EXPECT_EQ(choice.label, c.label);
  }
}

TEST(LinkProfile, AnyMissingOrMistypedKeyIgnoresTheMessage) {
  // The inputs are a missing localCursor, a number for cell, a number for mode, an array, text
  // that isn't JSON, and no text at all.
  for (const char* text : {R"({"cell":true,"constrained":false,"mode":"auto","hevc":false})",
                           R"({"cell":1,"constrained":false,"mode":"auto","hevc":false,"localCursor":false})",
                           R"({"cell":true,"constrained":false,"mode":3,"hevc":false,"localCursor":false})",
                           R"([1,2])", "not json", ""}) {
    EXPECT_FALSE(LinkProfile::parse(json(text))) << text;
    auto encoder = std::make_shared<RecordingEncoder>();
    LinkAdaptation link(encoder);
    link.sessionStarted();
    LinkState state;
    link.applyProfile(json(text), state);
    // A rejected report changes nothing: the cap stays the session's 3 Mbps and only the start
    // rate was ever sent.
    EXPECT_EQ(link.bitrateCap(), 3'000'000);
    EXPECT_FALSE(state.qualityNote);
    EXPECT_EQ(encoder->bitrates, std::vector<int>{2'000'000});
  }
}

TEST(LinkAdaptation, FloorsAndStepsFollowTheBacklog) {
  // These pairs match a quarter of the cap held between 300,000 and 1,200,000. For example,
  // 1,199,999 / 4 falls under 300,000 and rises to it, while 4,800,000 / 4 is exactly 1,200,000.
  EXPECT_EQ(adaptationFloor(700'000), 300'000);
  EXPECT_EQ(adaptationFloor(1'500'000), 375'000);
  EXPECT_EQ(adaptationFloor(3'000'000), 750'000);
  EXPECT_EQ(adaptationFloor(8'000'000), 1'200'000);
  EXPECT_EQ(adaptationFloor(1'199'999), 300'000);
  EXPECT_EQ(adaptationFloor(4'800'000), 1'200'000);

  auto encoder = std::make_shared<RecordingEncoder>();
  LinkAdaptation link(encoder);
  link.sessionStarted();
  EXPECT_EQ(link.bitrateCap(), 3'000'000);
  LinkState state;
  std::vector<int> seen;
  auto step = [&](int64_t pending) {
    state.pendingBytes = pending;
    link.adapt(state);
    seen.push_back(link.currentBitrate());
  };
  // Little backlog raises the rate: 2.0 M to 2.5 M, then to the 3 M cap.
  step(20'000);
  step(20'000);
  // Heavy backlog cuts it by 0.6 each time: 3 M to 1.8 M, then 1.08 M. The next cut, 648,000, is
  // held at the 750,000 floor.
  step(400'000);
  step(400'000);
  step(400'000);
  step(400'000);
  step(300'000);  // exactly the upper bound: unchanged
  step(40'000);   // exactly the lower bound: unchanged
  EXPECT_EQ(seen, (std::vector<int>{2'500'000, 3'000'000, 1'800'000, 1'080'000, 750'000, 750'000, 750'000, 750'000}));
  // The session's start rate, then only changes reach the encoder.
  EXPECT_EQ(encoder->bitrates, (std::vector<int>{2'000'000, 2'500'000, 3'000'000, 1'800'000, 1'080'000, 750'000}));
  link.sessionEnded();
  EXPECT_EQ(link.currentBitrate(), LinkAdaptation::kIdleBitrate);
}

TEST(LinkAdaptation, SkippedFramesAreReportedWithoutAskingForAKeyframe) {
  test::testLogFile();
  auto encoder = std::make_shared<RecordingEncoder>();
  LinkAdaptation link(encoder);
  link.sessionStarted();
  LinkState state;
  state.skippedFrames = 4;
  state.pendingBytes = 200'000;
  link.adapt(state);
  EXPECT_EQ(state.skippedFrames, 0);
  // 200,000 pending bytes show as 200,000 / 1024 = 195 KB. Being between the 40,000 and 300,000
  // bounds, they leave the 2000 kbps rate as it was.
  EXPECT_EQ(test::logCount("bỏ 4 khung vì đường tắc (ùn 195 KB, tốc độ 2000 kbps)"), 1);
  // Frames skipped before encoding leave the stream decodable: no keyframe is owed.
  state.skippedFrames = 1;
  state.pendingBytes = 100'000;
  link.adapt(state);
  EXPECT_EQ(encoder->keyframes, 0);
}

TEST(LinkAdaptation, MobileProfileRestartsCaptureThenReannouncesThePicture) {
  test::testLogFile();
  auto encoder = std::make_shared<RecordingEncoder>();
  LinkAdaptation link(encoder);
  link.sessionStarted();
  LinkState state;
  int hellos = 0;
  state.restarted = [&] { ++hellos; };
  link.applyProfile(profile(true, false, "auto", false, false), state);
  EXPECT_EQ(link.bitrateCap(), 1'500'000);
  // The 2 M start rate is above the new 1.5 M cap, so it drops to the cap.
  EXPECT_EQ(link.currentBitrate(), 1'500'000);
  EXPECT_EQ(state.qualityNote, "di động · trắng đen · 1280px 15fps");
  ASSERT_EQ(encoder->restarts.size(), 1u);
  const auto& config = encoder->restarts[0];
  EXPECT_EQ(config.width, 1280);
  EXPECT_EQ(config.fps, 15);
  EXPECT_EQ(config.keyframeIntervalSeconds, 6);
  EXPECT_TRUE(config.grayscale);
  EXPECT_EQ(config.bitrate, 1'500'000);
  EXPECT_EQ(config.codec, kCodecH264);
  EXPECT_TRUE(config.embedCursor);
  EXPECT_EQ(test::logCount("mã hoá: H.264 · di động · trắng đen · 1280px 15fps"), 1);
  EXPECT_EQ(test::logCount("máy khách báo đường truyền: cell=true lowdata=false mode=auto con trỏ=nhúng vào hình → "
                           "di động · trắng đen · 1280px 15fps"),
            1);
  EXPECT_EQ(hellos, 0);
  // Only the finished restart re-announces the picture, then re-sends the rate and asks for one
  // keyframe, in that order.
  encoder->pending();
  EXPECT_EQ(hellos, 1);
  EXPECT_EQ(encoder->bitrates.back(), 1'500'000);
  EXPECT_EQ(encoder->keyframes, 1);
  // Below the ceiling, a restart keeps the adapted rate instead of jumping up to it.
  LinkState congested;
  congested.pendingBytes = 400'000;
  // 400,000 pending bytes cut the 1.5 M rate by 0.6 to 900,000. The balanced profile's 3 M cap
  // then does not lift it.
  link.adapt(congested);
  // This differs from the encoder's current mobile config, so it restarts even though it is the
  // balanced profile.
  link.applyProfile(profile(false, false, "auto", false, false), state);
  ASSERT_EQ(encoder->restarts.size(), 2u);
  EXPECT_EQ(encoder->restarts.back().bitrate, 900'000);
  EXPECT_EQ(link.currentBitrate(), 900'000);
  encoder->pending();
  EXPECT_EQ(encoder->bitrates.back(), 900'000);
  link.applyProfile(profile(true, false, "auto", false, false), state);
  encoder->pending();

  // The same profile again only re-applies the bitrate.
  const auto restarts = encoder->restarts.size();
  link.applyProfile(profile(true, false, "auto", false, false), state);
  EXPECT_EQ(encoder->restarts.size(), restarts);
}

TEST(LinkAdaptation, BalancedProfileMatchesTheStartConfigurationAndOnlySetsTheBitrate) {
  auto encoder = std::make_shared<RecordingEncoder>();
  LinkAdaptation link(encoder);
  link.sessionStarted();
  LinkState state;
  link.applyProfile(profile(false, false, "auto", false, false), state);
  EXPECT_TRUE(encoder->restarts.empty());
  EXPECT_EQ(encoder->keyframes, 0);
  // No restart is needed, but the rate is sent again even though it is unchanged.
  EXPECT_EQ(encoder->bitrates, (std::vector<int>{2'000'000, 2'000'000}));
  EXPECT_EQ(link.currentBitrate(), 2'000'000);
}

TEST(LinkAdaptation, ChangingOnlyTheColourAsksForAKeyframeWithoutARestart) {
  auto encoder = std::make_shared<RecordingEncoder>();
  // The encoder already has the mobile shape, so "saver" differs from it only in colour.
  encoder->config_.width = 1280;
  encoder->config_.fps = 15;
  encoder->config_.keyframeIntervalSeconds = 6;
  LinkAdaptation link(encoder);
  link.sessionStarted();
  LinkState state;
  link.applyProfile(profile(false, false, "saver", false, false), state);
  EXPECT_TRUE(encoder->restarts.empty());
  EXPECT_TRUE(encoder->config_.grayscale);
  EXPECT_EQ(encoder->keyframes, 1);
}

TEST(LinkAdaptation, HevcAndLocalCursorRestartWithThoseSettings) {
  auto encoder = std::make_shared<RecordingEncoder>();
  LinkAdaptation link(encoder);
  link.sessionStarted();
  LinkState state;
  // Mode "high" sets the 8 M cap; hevc picks HEVC, and localCursor turns off drawing the cursor
  // into the picture.
  link.applyProfile(profile(false, false, "high", true, true), state);
  ASSERT_EQ(encoder->restarts.size(), 1u);
  EXPECT_EQ(encoder->restarts[0].codec, kCodecHEVC);
  EXPECT_FALSE(encoder->restarts[0].embedCursor);
  EXPECT_EQ(link.bitrateCap(), 8'000'000);
  EXPECT_EQ(link.currentBitrate(), 2'000'000);  // kept: below the new ceiling
}

}  // namespace
}  // namespace lumora
