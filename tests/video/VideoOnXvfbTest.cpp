/*
 * End-to-end tests of screen streaming against an Xvfb display. A Painter draws known content
 * through its own xcb connection. The fixture wires a ScreenEncoder over an XShmScreenSource into
 * a StreamServer, and a StreamClient with an ffmpeg VideoDecoder receives the stream over
 * loopback. Decoder callbacks and the server's byte counter store the latest picture, its format
 * and the size of each frame under one mutex, and the tests poll these with bounded waits.
 * Pictures are judged against screenshots by PSNR or by mean colour; the tests cover profile
 * changes, window and monitor capture, and how the encoder ends when its last owner lets go
 * mid-frame.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "controller/StreamClient.h"
#include "controller/VideoDecoder.h"
#include "core/UserDefaults.h"
#include "host/LinkAdaptation.h"
#include "host/ScreenEncoder.h"
#include "host/StreamServer.h"
#include "identity/DeviceIdentity.h"
#include "identity/SecretFile.h"
#include "platform/ffmpeg/FfmpegDecoder.h"
#include "platform/ffmpeg/FfmpegEncoder.h"
#include "platform/x11/XShmScreenSource.h"
#include "protocol/Payload.h"
#include "support/DeviceIDs.h"
#include "support/FakeTimers.h"
#include "support/LogProbe.h"
#include "support/TempFolder.h"
#include "support/RandrMonitors.h"
#include "support/XvfbDisplay.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

// Draws on the test's Xvfb through its own connection.
class Painter {
 public:
  // Creates a window over the whole first screen with a black background. The values follow the
  // mask's bit order, back pixel then override-redirect set to 1.
  explicit Painter(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const uint32_t values[] = {screen_->black_pixel, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, screen_->width_in_pixels,
                      screen_->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, window_);
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, window_, 0, nullptr);
    // The pointer goes to a corner, out of the way of the comparisons.
    xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, screen_->width_in_pixels - 1,
                     screen_->height_in_pixels - 1);
    // The round trip makes sure the window is mapped and the pointer warped before any drawing or
    // capture.
    sync();
  }
  // Closing the connection also releases the window and graphics context made on it.
  ~Painter() { xcb_disconnect(c_); }
  bool ok() const { return c_ && !xcb_connection_has_error(c_); }
  xcb_connection_t* connection() { return c_; }
  xcb_window_t root() const { return screen_->root; }

  // A target of 0 means the painter's own full-screen window. Coordinates are narrowed to 16 bits,
  // so they must fit X's rectangle fields.
  void fill(int x, int y, int w, int h, uint32_t rgb, xcb_window_t target = 0) {
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t r{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(w),
                      static_cast<uint16_t>(h)};
    xcb_poly_fill_rectangle(c_, target ? target : window_, gc_, 1, &r);
  }
  void move(xcb_window_t window, int x, int y) {
    // X then Y, in the bit order of the mask.
    const uint32_t position[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
    xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
    sync();
  }
  // Blocks of colour with soft gradients: something an encoder must work for.
  void pattern(int width, int height) {
    // Each 160x120 block takes colour (column + 3 × row) mod 8. For example, column 2 of row 1
    // gives 5, which is 0xf0f0f0, so vertically adjacent blocks differ.
    const uint32_t colours[] = {0xd04040, 0x40a040, 0x4060d0, 0xe0c040, 0x202020, 0xf0f0f0, 0x9040a0, 0x40c0c0};
    for (int by = 0; by < height; by += 120)
      for (int bx = 0; bx < width; bx += 160) fill(bx, by, 160, 120, colours[(bx / 160 + by / 120 * 3) % 8]);
    // An 80-pixel-high grey ramp across the middle in 8-pixel columns. At x = 960 of 1920, v =
    // 127, which gives 0x7f7f7f.
    for (int x = 0; x < width; x += 8) {
      const uint32_t v = static_cast<uint32_t>(x * 255 / width);
      fill(x, height / 2 - 40, 8, 80, (v << 16) | (v << 8) | v);
    }
    sync();
  }
  void sync() {
    // GetInputFocus needs a reply, so waiting for it means every earlier request has been handled.
    // The reply is only freed.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  // The root window's picture as packed RGB.
  std::vector<uint8_t> screenshot(int x, int y, int w, int h) {
    sync();
    // Z-pixmap with every plane. A failed request gives an empty vector, which psnr then scores as
    // 0.
    auto* reply = xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, x, y, w, h, ~0u), nullptr);
    std::vector<uint8_t> rgb;
    if (!reply) return rgb;
    const uint8_t* data = xcb_get_image_data(reply);
    rgb.resize(static_cast<size_t>(w) * h * 3);
    // Each source pixel is read as 4 bytes with blue first and red third, and is written out as R,
    // G, B.
    for (int i = 0; i < w * h; ++i) {
      rgb[i * 3] = data[i * 4 + 2];
      rgb[i * 3 + 1] = data[i * 4 + 1];
      rgb[i * 3 + 2] = data[i * 4];
    }
    free(reply);
    return rgb;
  }

  // Two RandR monitors side by side; the left one holds the output and is primary.
  bool splitIntoTwoMonitors(int width, int height) { return test::splitIntoTwoMonitors(c_, root(), width, height); }

  // A mapped top-level window of an application, named by its WM_CLASS.
  xcb_window_t appWindow(int x, int y, int w, int h, const std::string& instance, const std::string& klass) {
    xcb_window_t id = xcb_generate_id(c_);
    // Every app window starts as 0x808080 grey, the colour the window-capture test looks for.
    const uint32_t values[] = {0x808080, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, screen_->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    // WM_CLASS is the instance then the class, each ending in NUL. The length written counts both
    // NULs.
    const std::string wmClass = instance + '\0' + klass + '\0';
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, wmClass.size(),
                        wmClass.data());
    xcb_map_window(c_, id);
    sync();
    return id;
  }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
};

// PSNR in dB over every byte. It is 0 for pictures of different sizes or empty ones, and 99 for
// identical ones. For example, an MSE of 65.025 gives 10·log10(65025/65.025) = 30 dB, the
// threshold the tests use.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(a.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The mean RGB of a rectangle of a packed RGB picture of width `w`.
std::array<double, 3> meanColour(const std::vector<uint8_t>& rgb, int w, int x, int y, int rw, int rh) {
  std::array<double, 3> sum{};
  for (int j = y; j < y + rh; ++j)
    for (int i = x; i < x + rw; ++i)
      for (int ch = 0; ch < 3; ++ch) sum[ch] += rgb[(static_cast<size_t>(j) * w + i) * 3 + ch];
  for (auto& s : sum) s /= static_cast<double>(rw) * rh;
  return sum;
}

// Every channel must be strictly within the tolerance. For example, a mean of (240, 40, 30)
// against 0xff2020 differs by 15, 8 and 2, so it counts as near.
bool near(const std::array<double, 3>& colour, uint32_t rgb, double tolerance = 24) {
  return std::abs(colour[0] - ((rgb >> 16) & 0xFF)) < tolerance && std::abs(colour[1] - ((rgb >> 8) & 0xFF)) < tolerance &&
         std::abs(colour[2] - (rgb & 0xFF)) < tolerance;
}

class VideoOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    test::testLogFile();
    // A test that needs X fails here rather than passing unseen.
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    painter = std::make_unique<Painter>(xvfb.name());
    ASSERT_TRUE(painter->ok());
  }
  // The client and server end first, and three passes of the main strand let work they posted run
  // before the encoder stops. The runtime stops last.
  void TearDown() override {
    if (client) client->disconnect();
    if (server) server->stop();
    for (int i = 0; i < 3; ++i) test::runOn(main.strand());
    if (encoder) encoder->stop();
    std::this_thread::sleep_for(100ms);
    runtime.stop();
  }

  void connect() {
    identity = std::make_shared<DeviceIdentity>(SecretFile(secrets.path()));
    identity->signingKey();
    identity->setID(test::validDeviceID());
    // The client presents this passcode when it connects.
    const auto passcode = identity->regeneratePasscode();
    encoder = ScreenEncoder::create(runtime, std::make_shared<XShmScreenSource>(xvfb.name()),
                                    std::make_shared<FfmpegEncoderFactory>(false));
    HostDesktop desktop;
    desktop.encoder = encoder;
    desktop.link = std::make_shared<LinkAdaptation>(encoder);
    server = StreamServer::create(runtime, main, identity, desktop);
    // Port 0 leaves the choice to the system; boundPort is then polled until it is non-zero.
    server->setPort(0);
    // The size of every frame sent, from the byte count's steps (main queue).
    server->bytesSent.observe([this](const int64_t& total) {
      std::lock_guard lock(mutex);
      // lastTotal starts at 0, so the first entry is the whole count sent so far.
      sizes.push_back(total - lastTotal);
      lastTotal = total;
    });
    server->start();
    ASSERT_TRUE(test::eventually([&] { return server->boundPort() != 0; }));
    decoder = VideoDecoder::create(main, makeFfmpegDecoder());
    // The decoder's callbacks copy the picture and format under the mutex, so the test thread
    // never sees a half-written value.
    decoder->setOnPicture([this](const Picture& picture) {
      std::lock_guard lock(mutex);
      last = picture;
      ++pictures;
    });
    decoder->setOnFormat([this](const VideoFormat& format) {
      std::lock_guard lock(mutex);
      lastFormat = format;
    });
    client = StreamClient::create(runtime, main, defaults, decoder);
    client->connect("127.0.0.1", server->boundPort(), test::validDeviceID(), passcode);
    ASSERT_TRUE(test::eventually([&] { return client->authenticated.get(); }, 10s));
  }

  // Waits (bounded) for a picture that satisfies `good`; returns the last one seen.
  std::optional<Picture> pictureWhere(const std::function<bool(const Picture&)>& good,
                                      std::chrono::milliseconds limit = 10s) {
    std::optional<Picture> found;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Copies the latest picture under the lock, then tests it outside the lock so slow pixel
    // conversion does not block the decoder. It checks every 50 ms, and the result is empty if
    // nothing matches before the deadline.
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<Picture> current;
      {
        std::lock_guard lock(mutex);
        current = last;
      }
      if (current && good(*current)) return current;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // Frames so small they can only repeat the last picture.
  static constexpr int64_t kRepeatBytes = 200;
  std::string sentSizes() {
    std::lock_guard lock(mutex);
    std::string text;
    for (auto n : sizes) text += std::to_string(n) + " ";
    return text;
  }

  // The JSON text goes as the raw bytes of a linkProfile message.
  void sendProfile(const std::string& json) { client->send(StreamMessage::linkProfile, Bytes(json.begin(), json.end())); }

  // Members are destroyed in reverse order, so the client, server and encoder go before main and
  // runtime.
  test::XvfbDisplay xvfb{1920, 1080};
  std::unique_ptr<Painter> painter;
  test::TempFolder secrets;
  test::TempFolder prefs;
  UserDefaults defaults{prefs / "defaults.json"};
  Runtime runtime{2};
  StrandMainQueue main{runtime};
  std::shared_ptr<DeviceIdentity> identity;
  std::shared_ptr<ScreenEncoder> encoder;
  std::shared_ptr<StreamServer> server;
  std::shared_ptr<VideoDecoder> decoder;
  std::shared_ptr<StreamClient> client;
  // Guards last, lastFormat, pictures, sizes and lastTotal, which callbacks on other threads
  // write.
  std::mutex mutex;
  std::optional<Picture> last;
  std::optional<VideoFormat> lastFormat;
  int pictures = 0;
  std::vector<int64_t> sizes;
  int64_t lastTotal = 0;
};

TEST_F(VideoOnXvfb, ThePictureMatchesTheScreenFollowsChangesAndCostsNothingWhileStill) {
  painter->pattern(1920, 1080);
  connect();
  auto first = pictureWhere([](const Picture& p) { return p.width == 1920 && p.height == 1080; });
  ASSERT_TRUE(first);
  // Taken only once a full-size picture has arrived, so the screen is complete.
  const auto shot = painter->screenshot(0, 0, 1920, 1080);
  // The first picture may predate the last strokes; a later one must match.
  auto matching = pictureWhere([&](const Picture& p) { return psnr(pictureToRgb(p), shot) >= 30; });
  ASSERT_TRUE(matching) << "PSNR " << psnr(pictureToRgb(*first), shot);

  // The sample region is inset 50 pixels inside the 400x300 red rectangle, away from edges
  // softened by encoding.
  painter->fill(300, 200, 400, 300, 0xff2020);
  painter->sync();
  auto changed = pictureWhere([](const Picture& p) {
    return near(meanColour(pictureToRgb(p), p.width, 350, 250, 300, 200), 0xff2020);
  });
  ASSERT_TRUE(changed) << "the red rectangle never showed";

  // Still screen: the picture settles into repeats of tens of bytes, every two
  // seconds, with no keyframe among them (three in a row span the controller's
  // 3 s rule and the 4 s keyframe interval); a request still gets a keyframe.
  auto settled = [&] {
    std::lock_guard lock(mutex);
    // Only the three most recent frames count.
    return sizes.size() >= 3 &&
           std::all_of(sizes.end() - 3, sizes.end(), [](int64_t n) { return n < kRepeatBytes; });
  };
  ASSERT_TRUE(test::eventually(settled, 30s)) << "sizes: " << sentSizes();
  {
    std::lock_guard lock(mutex);
    // Clearing means only frames sent after the request are looked at.
    sizes.clear();
  }
  client->send(StreamMessage::requestIDR, {});
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard lock(mutex);
    return std::any_of(sizes.begin(), sizes.end(), [](int64_t n) { return n > 10 * kRepeatBytes; });
  }, 10s)) << "sizes after the request: " << sentSizes();
}

TEST_F(VideoOnXvfb, TheMobileProfileSendsAGreyPicture1280Wide) {
  painter->pattern(1920, 1080);
  connect();
  ASSERT_TRUE(pictureWhere([](const Picture& p) { return p.width == 1920; }));
  sendProfile(R"({"cell":true,"constrained":false,"mode":"auto","hevc":false,"localCursor":false})");
  // 1280x720 is the 1920x1080 screen scaled by 2/3.
  auto grey = pictureWhere([](const Picture& p) { return p.width == 1280 && p.height == 720; });
  ASSERT_TRUE(grey);
  // The note is compared as written.
  EXPECT_TRUE(test::eventually([&] { return server->qualityNote.get() == "di động · trắng đen · 1280px 15fps"; }));
  EXPECT_TRUE(test::eventually([&] { return client->remoteSize.get() == std::make_pair(1280.0, 720.0); }));
  // Every chroma sample is neutral.
  int off = 0;
  // Planes 1 and 2 are read as 640x360, half of 1280x720 in each direction. A sample counts as
  // neutral when it is within 2 of 128.
  for (int plane = 1; plane <= 2; ++plane)
    for (int y = 0; y < 360; ++y)
      for (int x = 0; x < 640; ++x) {
        const int v = grey->planes[plane][static_cast<size_t>(y) * grey->strides[plane] + x];
        if (std::abs(v - 128) > 2) ++off;
      }
  EXPECT_EQ(off, 0);
}

TEST_F(VideoOnXvfb, HevcCarriesThePictureAsWellAsH264) {
  painter->pattern(1920, 1080);
  connect();
  ASSERT_TRUE(pictureWhere([](const Picture& p) { return p.width == 1920; }));
  sendProfile(R"({"cell":false,"constrained":false,"mode":"high","hevc":true,"localCursor":true})");
  ASSERT_TRUE(test::eventually(
      [&] {
        std::lock_guard lock(mutex);
        // A non-empty VPS confirms the format really came from an HEVC stream.
        return lastFormat && lastFormat->codec == VideoCodec::hevc && !lastFormat->vps.empty();
      },
      10s));
  const auto shot = painter->screenshot(0, 0, 1920, 1080);
  {
    std::lock_guard lock(mutex);
    // Clearing stops a picture decoded before the codec switch from passing the comparison.
    last.reset();
  }
  auto picture = pictureWhere([&](const Picture& p) { return psnr(pictureToRgb(p), shot) >= 30; });
  ASSERT_TRUE(picture);
  // The log line must appear exactly once, so the switch happened a single time.
  EXPECT_EQ(test::logCount("mã hoá: HEVC · nét nhất · 1920px 30fps"), 1);
}

}  // namespace
}  // namespace lumora

namespace lumora {
namespace {

TEST_F(VideoOnXvfb, WindowCaptureFindsTheApplicationsWindowByItsClass) {
  painter->pattern(1920, 1080);
  // The test expects the 60x60 window to fall under kMinWindowSize and go unfound.
  const auto tiny = painter->appWindow(10, 10, 60, 60, "tiny", "Tiny");
  const auto editor = painter->appWindow(100, 120, 401, 301, "editor", "Editor");
  XShmScreenSource probe(xvfb.name());
  // A reverse-domain id is expected to find the window whose WM_CLASS class is Editor.
  auto found = probe.findAppWindow("org.example.Editor", ScreenEncoder::kMinWindowSize);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, editor);
  EXPECT_EQ(found->frame, (ScreenRect{100, 120, 401, 301}));
  EXPECT_FALSE(probe.findAppWindow("org.example.Tiny", ScreenEncoder::kMinWindowSize));
  EXPECT_FALSE(probe.findAppWindow("org.example.Absent", ScreenEncoder::kMinWindowSize));
  (void)tiny;

  connect();
  ASSERT_TRUE(pictureWhere([](const Picture& p) { return p.width == 1920; }));
  std::promise<void> done;
  // The callback fulfils the promise once the switch to window capture is done.
  encoder->captureApp("org.example.Editor", [&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  // The flag is true for a window and false for a monitor, as the monitor test shows.
  EXPECT_EQ(encoder->current(), (CaptureArea{{100, 120, 401, 301}, true}));
  encoder->requestKeyframe();
  // A 401x301 window is expected to give a 400x300 picture, with the odd sizes rounded down to
  // even.
  auto picture = pictureWhere([](const Picture& p) { return p.width == 400 && p.height == 300; });
  ASSERT_TRUE(picture) << "the window's picture never came";
  // The window's own grey, not the pattern around it.
  EXPECT_TRUE(near(meanColour(pictureToRgb(*picture), 400, 50, 50, 300, 200), 0x808080));

  // The window moves, then shows green: the picture follows it, and so does input.
  painter->move(editor, 900, 500);
  // Fill coordinates are relative to the editor window itself.
  painter->fill(0, 0, 401, 301, 0x30c030, editor);
  painter->sync();
  // The capture area is expected to follow the window to its new position.
  EXPECT_TRUE(test::eventually([&] { return encoder->current() == CaptureArea{{900, 500, 401, 301}, true}; }));
  auto moved = pictureWhere([](const Picture& p) {
    return p.width == 400 && near(meanColour(pictureToRgb(p), 400, 50, 50, 300, 200), 0x30c030);
  });
  EXPECT_TRUE(moved) << "the picture stayed where the window was";
}

}  // namespace
}  // namespace lumora

namespace lumora {
namespace {

TEST_F(VideoOnXvfb, SelectingTheSecondMonitorSwitchesThePicture) {
  // Yields two 960-wide monitors; the test stops if RandR refuses.
  ASSERT_TRUE(painter->splitIntoTwoMonitors(1920, 1080));
  painter->fill(0, 0, 960, 1080, 0x30c030);
  painter->fill(960, 0, 960, 1080, 0x3030d0);
  painter->sync();
  connect();
  auto left = pictureWhere([](const Picture& p) {
    return p.width == 960 && near(meanColour(pictureToRgb(p), p.width, 100, 100, 400, 400), 0x30c030);
  });
  ASSERT_TRUE(left) << "the main (left) monitor never showed";
  EXPECT_TRUE(test::eventually([&] { return client->displayCount.get() == 2; }));
  // Index 1 names the second (right) monitor.
  client->send(StreamMessage::selectDisplay, Bytes{1});
  auto right = pictureWhere([](const Picture& p) {
    return p.width == 960 && near(meanColour(pictureToRgb(p), p.width, 100, 100, 400, 400), 0x3030d0);
  });
  ASSERT_TRUE(right) << "selecting display 1 did not switch the picture";
  EXPECT_TRUE(test::eventually([&] { return client->currentDisplay.get() == 1; }));
  // The right monitor's area, marked as not a window.
  EXPECT_EQ(encoder->current(), (CaptureArea{{960, 0, 960, 1080}, false}));
}

std::string threadName() {
  // A pthread name is at most 16 bytes including the NUL; the zeroed buffer keeps it terminated.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// This process's threads named as the capture thread.
int captureThreads() {
  // Counts the entries under /proc/self/task whose comm is tavro.capture. getline drops the
  // trailing newline, so the comparison is exact.
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "tavro.capture") ++count;
  }
  return count;
}

// The real X source, noting whether it was ever stopped from its own capture
// thread (which cannot join itself).
class WatchedSource final : public ScreenSource {
 public:
  // Every call goes to the real source; only stop adds the thread check.
  explicit WatchedSource(const std::string& display) : real_(display) {}
  std::vector<DisplayDesc> displays(std::string& error) override { return real_.displays(error); }
  std::optional<WindowDesc> findAppWindow(const std::string& id, int minSize) override {
    return real_.findAppWindow(id, minSize);
  }
  std::optional<ScreenRect> windowFrame(uint32_t id) override { return real_.windowFrame(id); }
  void declareActivity() override { real_.declareActivity(); }
  std::optional<std::string> start(const CaptureSettings& settings, std::function<void(const CapturedFrame&)> onFrame,
                                   std::function<void(std::string)> onStopped) override {
    return real_.start(settings, std::move(onFrame), std::move(onStopped));
  }
  void requestFrame() override { real_.requestFrame(); }
  void stop() override {
    if (threadName() == "tavro.capture") ++stopsOnCaptureThread;
    real_.stop();
  }
  std::atomic<int> stopsOnCaptureThread{0};

 private:
  XShmScreenSource real_;
};

// The last outside owner lets go while the capture thread is inside a frame:
// the encoder's end (which stops and joins that thread) must not run on it.
TEST_F(VideoOnXvfb, LettingGoOfTheEncoderMidFrameJoinsTheCaptureThread) {
  painter->pattern(1920, 1080);
  // Fifty rounds give a racing end many chances to land on the capture thread.
  for (int round = 0; round < 50; ++round) {
    auto source = std::make_shared<WatchedSource>(xvfb.name());
    auto encoder = ScreenEncoder::create(runtime, source, std::make_shared<FfmpegEncoderFactory>(false));
    auto inFrame = std::make_shared<std::promise<void>>();
    auto letGo = std::make_shared<std::promise<void>>();
    auto first = std::make_shared<std::atomic<bool>>(true);
    EncoderHooks hooks;
    // Only the first frame blocks, for up to 10 s, until letGo is set; later frames return at
    // once. The shared future is captured by value so the hook never refers to test locals.
    hooks.onFrame = [inFrame, first, goAhead = letGo->get_future().share()](Bytes, double) {
      if (!first->exchange(false)) return;
      inFrame->set_value();
      goAhead.wait_for(10s);
    };
    encoder->setHooks(hooks);
    ScreenEncoderConfig small;
    // A narrow capture keeps each round quick.
    small.width = 320;
    encoder->restart(small, {});
    ASSERT_EQ(inFrame->get_future().wait_for(10s), std::future_status::ready) << "round " << round;
    std::weak_ptr<ScreenEncoder> weak = encoder;
    // The test drops its reference while the capture thread waits in the hook. Releasing the hook
    // afterwards lets any remaining reference fall away while that thread runs.
    encoder.reset();
    letGo->set_value();
    ASSERT_TRUE(test::eventually([&] { return weak.expired(); }, 10s)) << "round " << round;
    // No thread named tavro.capture remains, so the capture thread has ended.
    ASSERT_TRUE(test::eventually([] { return captureThreads() == 0; })) << "round " << round;
    // The encoder's end stopped the capture from elsewhere and joined it.
    ASSERT_EQ(source->stopsOnCaptureThread.load(), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace lumora
