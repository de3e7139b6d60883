#include <gtest/gtest.h>

#include "platform/ffmpeg/FfmpegEncoder.h"

// A rate change mid-stream on the real software encoders: libx264 takes it in
// place; libx265 needs a new session, at most one per 10 s, and no keyframe
// is forced for it beyond the one a new session starts with.
namespace lumora {
namespace {

TEST(EncoderRate, ARateChangeCostsNoKeyframeAndReopensAtMostEveryTenSeconds) {
  struct Case {
    std::string name;
    uint32_t codec;
    std::vector<double> keyframes;  // capture seconds of the keyframes that come out
  };
  const std::vector<Case> cases = {
      {"libx264 reconfigures in place", kCodecH264, {0.0}},
      {"libx265 reopens once, ten seconds on", kCodecHEVC, {0.0, 10.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderSettings settings;
    settings.width = 64;
    settings.height = 64;
    settings.fps = 2;
    settings.keyframeIntervalSeconds = 1000;  // only what the test does makes keyframes
    settings.codec = c.codec;
    auto opened = FfmpegEncoderFactory(false).open(settings);
    ASSERT_TRUE(opened.encoder) << opened.status;
    std::vector<uint8_t> pixels(64 * 64 * 4);
    std::vector<double> keyframes;
    for (int i = 0; i <= 28; ++i) {
      const double seconds = i * 0.5;
      // Three changes within two seconds, as a congested link's steps might come.
      if (seconds == 1.0 || seconds == 1.5 || seconds == 2.5) opened.encoder->setBitrate(1'000'000 - i * 100'000);
      std::fill(pixels.begin(), pixels.end(), static_cast<uint8_t>(i * 7));
      CapturedFrame frame{pixels.data(), 64, 64, 256, seconds, true, {}};
      opened.encoder->encode(frame, i == 0, false, [&](EncodedPacket packet) {
        if (packet.keyframe) keyframes.push_back(packet.seconds);
      });
    }
    EXPECT_EQ(keyframes, c.keyframes);
  }
}

}  // namespace
}  // namespace lumora
