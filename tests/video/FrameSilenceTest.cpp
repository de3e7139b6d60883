#include <gtest/gtest.h>

#include "controller/StreamClient.h"
#include "controller/VideoDecoder.h"
#include "core/UserDefaults.h"
#include "host/AnnexB.h"
#include "host/HostFakes.h"
#include "host/StreamServer.h"
#include "identity/DeviceIdentity.h"
#include "identity/SecretFile.h"
#include "platform/ffmpeg/FfmpegDecoder.h"
#include "platform/ffmpeg/FfmpegEncoder.h"
#include "support/DeviceIDs.h"
#include "support/FakeTimers.h"
#include "support/LogProbe.h"
#include "support/TempFolder.h"

// The controller's keep-alive asks for a keyframe when no picture came for
// 3 s. Frames that arrive but never decode must count as no picture: a real
// server sends them, a real client with a real decoder receives them.
namespace lumora {
namespace {

using namespace std::chrono_literals;

// Real parameter sets and pictures from the software encoder.
struct EncodedStill {
  Bytes parameters;
  std::vector<Bytes> pictures;
};

EncodedStill encodeStill(int count) {
  EncoderSettings settings;
  settings.width = 64;
  settings.height = 64;
  auto opened = FfmpegEncoderFactory(false).open(settings);
  EncodedStill out;
  if (!opened.encoder) return out;
  std::vector<uint8_t> pixels(64 * 64 * 4);
  for (int i = 0; i < count; ++i) {
    std::fill(pixels.begin(), pixels.end(), static_cast<uint8_t>(40 + 20 * i));
    CapturedFrame frame{pixels.data(), 64, 64, 256, i / 30.0, true, {}};
    opened.encoder->encode(frame, i == 0, false, [&](EncodedPacket packet) {
      Bytes picture;
      for (auto unit : splitEncoderOutput(packet.data)) {
        if (isParameterSet(unit, false))
          appendWithStartCode(out.parameters, unit);
        else
          appendWithStartCode(picture, unit);
      }
      out.pictures.push_back(picture);
    });
  }
  return out;
}

TEST(FrameSilence, FramesThatNeverDecodeStillAskForAKeyframe) {
  test::testLogFile();
  const auto still = encodeStill(6);
  ASSERT_EQ(still.pictures.size(), 6u);
  // An IDR slice naming a picture parameter set the stream never had: it arrives, it never decodes.
  const Bytes undecodable = {0, 0, 0, 1, 0x65, 0x88, 0x37, 0xff, 0x12, 0x34, 0x56, 0x78};

  struct Case {
    std::string name;
    bool decodable;
  };
  for (const auto& c : {Case{"decodable", true}, Case{"undecodable", false}}) {
    SCOPED_TRACE(c.name);
    test::TempFolder secrets, prefs;
    UserDefaults defaults{prefs / "defaults.json"};
    test::SharedFakeClock clock;
    Runtime runtime{2};
    StrandMainQueue main{runtime};
    test::FakeTimers timers{clock};
    auto identity = std::make_shared<DeviceIdentity>(SecretFile(secrets.path()));
    identity->signingKey();
    identity->setID(test::validDeviceID());
    const auto passcode = identity->regeneratePasscode();
    auto encoder = std::make_shared<test::RecordingEncoder>();
    HostDesktop desktop;
    desktop.encoder = encoder;
    auto server = StreamServer::create(runtime, main, identity, desktop, clock, timers);
    server->setPort(0);
    server->start();
    ASSERT_TRUE(test::eventually([&] { return server->boundPort() != 0; }));
    auto video = VideoDecoder::create(main, makeFfmpegDecoder(), nullptr, clock);
    auto client = StreamClient::create(runtime, main, defaults, video, clock, timers);
    client->connect("127.0.0.1", server->boundPort(), test::validDeviceID(), passcode);
    // The server's own request at session start, and the client's after the handshake.
    ASSERT_TRUE(test::eventually([&] { return encoder->keyframes.load() >= 2; }));
    const int asked = encoder->keyframes.load();

    auto hooks = encoder->takeHooks();
    ASSERT_TRUE(hooks.onParameters && hooks.onFrame);
    hooks.onParameters(still.parameters);
    hooks.onFrame(c.decodable ? still.pictures[0] : undecodable, 0);
    if (c.decodable) {
      ASSERT_TRUE(test::eventually([&] { return video->framesDecoded() == 1; }));
    }
    // A frame every second for four seconds, with the keep-alive ticking every two.
    for (int second = 1; second <= 4; ++second) {
      timers.advance(1s);
      hooks.onFrame(c.decodable ? still.pictures[second] : undecodable, second);
      if (c.decodable) {
        ASSERT_TRUE(test::eventually([&] { return video->framesDecoded() == second + 1; }));
      }
    }
    if (c.decodable) {
      EXPECT_GT(video->lastDecodedAt().value_or(0), 0);
    } else {
      EXPECT_TRUE(test::eventually([&] { return encoder->keyframes.load() > asked; }));
      EXPECT_EQ(video->framesDecoded(), 0);
    }
    client->disconnect();
    server->stop();
    for (int i = 0; i < 3; ++i) test::runOn(main.strand());
    runtime.stop();
  }
}

}  // namespace
}  // namespace lumora
