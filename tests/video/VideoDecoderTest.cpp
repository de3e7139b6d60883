#include <gtest/gtest.h>

#include "controller/VideoDecoder.h"
#include "core/Base64.h"
#include "support/ManualMainQueue.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

Bytes bytesOf(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Records what reaches the decoder; fails where the test says.
class FakeDecoder final : public PictureDecoder {
 public:
  bool configure(const VideoFormat& format) override {
    configured.push_back(format);
    return acceptFormat;
  }
  bool decode(std::span<const uint8_t> unit, std::optional<Picture>& picture) override {
    decoded.push_back(bytesOf(unit));
    if (failNext) {
      failNext = false;
      return false;
    }
    Picture p;
    p.width = 64;
    p.height = 32;
    picture = p;
    return true;
  }
  void flush() override { ++flushes; }
  std::vector<VideoFormat> configured;
  std::vector<Bytes> decoded;
  bool acceptFormat = true;
  bool failNext = false;
  int flushes = 0;
};

const Bytes kSps = {0x67, 0x64, 0x00, 0x1f};
const Bytes kPps = {0x68, 0xee, 0x3c};
const Bytes kVps = {0x40, 0x01, 0x0c};
const Bytes kHevcSps = {0x42, 0x01, 0x01};
const Bytes kHevcPps = {0x44, 0x01, 0xc1};

Bytes annexB(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

Bytes framePayload(const Bytes& picture) {
  Bytes out(8, 0);
  out.insert(out.end(), picture.begin(), picture.end());
  return out;
}

struct DecoderFixture : ::testing::Test {
  DecoderFixture() {
    auto fake = std::make_unique<FakeDecoder>();
    decoder = fake.get();
    video = VideoDecoder::create(main, std::move(fake), nullptr, clock);
    video->setOnFormat([this](const VideoFormat& f) { formats.push_back(f); });
    video->setOnPicture([this](const Picture&) { ++pictures; });
    video->setStatsSource([] { return std::make_pair(std::make_pair(1920.0, 1080.0), 12.4); });
  }
  test::FakeClock clock;
  test::ManualMainQueue main{clock};
  FakeDecoder* decoder = nullptr;
  std::shared_ptr<VideoDecoder> video;
  std::vector<VideoFormat> formats;
  int pictures = 0;
};

TEST(AnnexBSplit, OnlyFourByteStartCodesSplit) {
  struct Case {
    Bytes input;
    std::vector<Bytes> units;
  };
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
  EXPECT_EQ(formatStats(1920, 1080, 29.97, 512.4, 3.6), "1920×1080 · 30.0 fps · 512 KB/s · trễ 4 ms");
}

TEST_F(DecoderFixture, ParametersPickTheCodecByTheVpsAndRepeatsDoNotNotify) {
  video->parameters(annexB({kSps, kPps}));
  main.runUntilIdle();
  ASSERT_EQ(formats.size(), 1u);
  EXPECT_EQ(formats[0].codec, VideoCodec::h264);
  EXPECT_EQ(formats[0].sps, kSps);
  EXPECT_EQ(formats[0].pps, kPps);

  video->parameters(annexB({kSps, kPps}));
  main.runUntilIdle();
  EXPECT_EQ(formats.size(), 1u);
  EXPECT_EQ(decoder->configured.size(), 1u);

  video->parameters(annexB({kVps, kHevcSps, kHevcPps}));
  main.runUntilIdle();
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats[1].codec, VideoCodec::hevc);
  EXPECT_EQ(formats[1].vps, kVps);
}

TEST_F(DecoderFixture, AFormatTheDecoderRefusesChangesNothing) {
  video->parameters(annexB({kSps, kPps}));
  decoder->acceptFormat = false;
  video->parameters(annexB({kSps, Bytes{0x68, 0x01}}));
  main.runUntilIdle();
  EXPECT_EQ(formats.size(), 1u);
  EXPECT_EQ(video->format()->pps, kPps);
}

TEST_F(DecoderFixture, FramesBeforeParametersAndShortOrEmptyFramesAreDropped) {
  video->frame(framePayload(annexB({{0x65, 1}})));
  video->parameters(annexB({kSps, kPps}));
  video->frame(Bytes(8, 0));
  video->frame(framePayload({1, 2, 3, 0, 0, 1, 5}));  // no 4-byte start code
  EXPECT_TRUE(decoder->decoded.empty());
  video->frame(framePayload(Bytes{7, 7, 0, 0, 0, 1, 0x65, 1}));
  ASSERT_EQ(decoder->decoded.size(), 1u);
  EXPECT_EQ(decoder->decoded[0], annexB({{0x65, 1}}));  // garbage before the start code is gone
  main.runUntilIdle();
  EXPECT_EQ(pictures, 1);
}

TEST_F(DecoderFixture, AfterADecodingErrorOnlyAKeyframeResumes) {
  video->parameters(annexB({kSps, kPps}));
  decoder->failNext = true;
  video->frame(framePayload(annexB({{0x41, 1}})));
  EXPECT_EQ(decoder->flushes, 1);
  video->frame(framePayload(annexB({{0x41, 2}})));
  EXPECT_EQ(decoder->decoded.size(), 1u);  // skipped while broken
  video->frame(framePayload(annexB({{0x65, 3}})));
  EXPECT_EQ(decoder->decoded.size(), 2u);
  EXPECT_EQ(decoder->flushes, 2);
  video->frame(framePayload(annexB({{0x41, 4}})));
  EXPECT_EQ(decoder->decoded.size(), 3u);
}

TEST_F(DecoderFixture, StatisticsComeAtTheFirstPictureTwoSecondsOnAndCountBytes) {
  video->parameters(annexB({kSps, kPps}));
  video->received(2048);
  video->frame(framePayload(annexB({{0x65, 1}})));
  main.runUntilIdle();
  EXPECT_EQ(video->stats.get(), "");
  clock.advance(1900ms);
  video->frame(framePayload(annexB({{0x41, 1}})));
  main.runUntilIdle();
  EXPECT_EQ(video->stats.get(), "");
  clock.advance(100ms);
  video->received(2048);
  video->frame(framePayload(annexB({{0x41, 2}})));
  main.runUntilIdle();
  EXPECT_EQ(video->stats.get(), "1920×1080 · 1.5 fps · 2 KB/s · trễ 12 ms");
}

TEST_F(DecoderFixture, ResetForgetsTheFormat) {
  video->parameters(annexB({kSps, kPps}));
  video->reset();
  EXPECT_FALSE(video->format());
  video->frame(framePayload(annexB({{0x65, 1}})));
  EXPECT_TRUE(decoder->decoded.empty());
  video->parameters(annexB({kSps, kPps}));
  main.runUntilIdle();
  EXPECT_EQ(formats.size(), 2u);
}

}  // namespace
}  // namespace lumora
