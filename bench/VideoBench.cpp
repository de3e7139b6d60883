// Video measurements on an X display, printed as "key value" lines:
//   lumora-video-bench encode  --display :N --seconds S   capture+encode alone
//   lumora-video-bench latency --display :N --changes C [--warmup S]
//                                                     glass to glass over loopback, with the
//                                                     session's rate and the frames it skipped
// bench/video.sh runs both next to ffmpeg's x11grab on one Xvfb.
#include <sys/resource.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller/StreamClient.h"
#include "controller/VideoDecoder.h"
#include "core/Runtime.h"
#include "core/UserDefaults.h"
#include "host/LinkAdaptation.h"
#include "host/ScreenEncoder.h"
#include "host/StreamServer.h"
#include "identity/DeviceIdentity.h"
#include "identity/SecretFile.h"
#include "platform/ffmpeg/FfmpegDecoder.h"
#include "platform/ffmpeg/FfmpegEncoder.h"
#include "platform/x11/XShmScreenSource.h"

using namespace lumora;
using namespace std::chrono_literals;

namespace {

// User plus system CPU time of the whole process, in seconds. Differences between two calls give
// the encoder's cost across all its threads.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// The steady clock is used, so wall-clock adjustments cannot distort the intervals.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

int encode(const std::string& display, double seconds) {
  Runtime runtime(2);
  auto encoder = ScreenEncoder::create(runtime, std::make_shared<XShmScreenSource>(display),
                                       std::make_shared<FfmpegEncoderFactory>());
  // Kept as atomics because they are read here while the hooks update them.
  std::atomic<int64_t> frames{0}, bytes{0};
  EncoderHooks hooks;
  hooks.onFrame = [&](Bytes data, double) {
    ++frames;
    bytes += static_cast<int64_t>(data.size());
  };
  // Parameter data counts toward bytes_per_second but not toward frames.
  hooks.onParameters = [&](Bytes data) { bytes += static_cast<int64_t>(data.size()); };
  hooks.onError = [](std::string text) { std::cerr << text << std::endl; };
  encoder->setHooks(hooks);
  std::promise<void> started;
  encoder->startDefaultCapture([&] { started.set_value(); });
  // Blocks until capture has started, so the bitrate is applied to a running encoder.
  started.get_future().wait();
  // The default session's bitrate, as a controller that sent no profile gets it.
  encoder->setBitrate(LinkAdaptation::kStartBitrate);
  // The first 500 ms are left unmeasured. The CPU, time and counters taken afterwards serve as
  // baselines that are subtracted.
  std::this_thread::sleep_for(500ms);
  const double cpu0 = cpuSeconds(), t0 = now();
  const int64_t f0 = frames, b0 = bytes;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = cpuSeconds() - cpu0, elapsed = now() - t0;
  const int64_t f = frames - f0, b = bytes - b0;
  encoder->stop();
  std::this_thread::sleep_for(200ms);
  // Example: 300 frames in 10 s using 1.5 s of CPU prints fps 30.0, cpu_ms_per_frame 5.00 and
  // cpu_percent 15.0.
  std::printf("frames %lld\nfps %.1f\ncpu_ms_per_frame %.2f\ncpu_percent %.1f\nbytes_per_second %.0f\n",
              static_cast<long long>(f), f / elapsed, f > 0 ? cpu * 1000 / f : 0.0, cpu * 100 / elapsed, b / elapsed);
  runtime.stop();
  return 0;
}

int latency(const std::string& display, int changes, double warmup) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (!c || xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t window = xcb_generate_id(c);
  // Values follow the mask's bit order: the background pixel, then override-redirect set to 1, so
  // the window manager leaves the marker alone.
  const uint32_t values[] = {screen->black_pixel, 1};
  // The marker: a 160×160 square in its own window above everything else.
  const int mx = 880, my = 460, size = 160;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, mx, my, size, size, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                    values);
  xcb_map_window(c, window);
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, window, 0, nullptr);
  auto paint = [&](bool white) {
    const uint32_t colour = white ? 0xffffff : 0x000000;
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
    xcb_rectangle_t r{0, 0, static_cast<uint16_t>(size), static_cast<uint16_t>(size)};
    xcb_poly_fill_rectangle(c, window, gc, 1, &r);
    // A round trip to the server, which returns only after the earlier fill requests have been
    // processed.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // drawn once this returns
  };
  paint(false);

  // mkdtemp replaces the XXXXXX, so defaults and secrets live in a fresh folder that is removed at
  // the end.
  char folder[] = "/tmp/lumora-bench.XXXXXX";
  if (!mkdtemp(folder)) return 1;
  Runtime runtime(2);
  StrandMainQueue main(runtime);
  UserDefaults defaults(std::string(folder) + "/defaults.json");
  auto identity = std::make_shared<DeviceIdentity>(SecretFile(std::string(folder) + "/secrets"));
  identity->signingKey();
  const std::string head = "12345678";
  // The ID is the eight digits followed by their Luhn check digit.
  identity->setID(head + std::to_string(DeviceIdentity::luhnCheckDigit(head)));
  const auto passcode = identity->regeneratePasscode();
  auto encoder = ScreenEncoder::create(runtime, std::make_shared<XShmScreenSource>(display),
                                       std::make_shared<FfmpegEncoderFactory>());
  HostDesktop desktop;
  desktop.encoder = encoder;
  desktop.link = std::make_shared<LinkAdaptation>(encoder);
  auto server = StreamServer::create(runtime, main, identity, desktop);
  // Port 0 lets the system choose the port. The loop below waits until the server reports the port
  // it bound.
  server->setPort(0);
  server->start();
  while (server->boundPort() == 0) std::this_thread::sleep_for(10ms);

  std::mutex mutex;
  std::condition_variable changed;
  // -1 means no change is awaited, so pictures arriving between changes are ignored.
  int wanted = -1;  // luma the marker should reach: 1 white, 0 black
  double seenAt = 0;
  std::atomic<int64_t> pictures{0};
  auto decoder = VideoDecoder::create(main, makeFfmpegDecoder());
  decoder->setOnPicture([&](const Picture& picture) {
    ++pictures;
    // Pictures too small to contain the marker cannot be sampled and are skipped.
    if (picture.width < mx + size || picture.height < my + size) return;
    // Off the middle, where the pointer is drawn in.
    const int luma = picture.planes[0][static_cast<size_t>(my + 24) * picture.strides[0] + mx + 24];
    const double t = now();
    std::lock_guard lock(mutex);
    // Luma above 200 counts as white and below 50 as black, so a mid-grey transition frame matches
    // neither.
    if ((wanted == 1 && luma > 200) || (wanted == 0 && luma < 50)) {
      seenAt = t;
      // Resetting wanted makes only the first matching picture set seenAt.
      wanted = -1;
      changed.notify_all();
    }
  });
  auto client = StreamClient::create(runtime, main, defaults, decoder);
  client->connect("127.0.0.1", server->boundPort(), identity->id(), passcode);
  // Long enough for the adaptation to find the link's rate.
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  const double start = now();
  // Baselines are taken after warmup, so the rate, skips and fps exclude the handshake and the
  // settling period.
  const int64_t bytes0 = server->bytesSent.get(), skipped0 = server->framesSkipped(), pictures0 = pictures.load();

  std::vector<double> samples;
  for (int i = 0; i < changes; ++i) {
    const bool white = i % 2 == 0;
    {
      std::lock_guard lock(mutex);
      wanted = white ? 1 : 0;
      seenAt = 0;
    }
    const double t0 = now();
    paint(white);
    std::unique_lock lock(mutex);
    // If nothing is seen within 10 s, no sample is recorded, so changes_seen can be lower than
    // changes.
    if (changed.wait_for(lock, 10s, [&] { return seenAt > 0; })) samples.push_back((seenAt - t0) * 1000);
    lock.unlock();
    // The 150 ms pause lets the encoder settle before the next change; it also counts in the
    // elapsed time used for the rates.
    std::this_thread::sleep_for(150ms);
  }
  const double elapsed = now() - start;
  // Bits per second over the whole measured span, including the waits and pauses between changes.
  const double rate = (server->bytesSent.get() - bytes0) * 8 / elapsed;
  const double skipped = (server->framesSkipped() - skipped0) / elapsed;
  const double fps = static_cast<double>(pictures.load() - pictures0) / elapsed;
  client->disconnect();
  server->stop();
  std::this_thread::sleep_for(300ms);
  runtime.stop();
  xcb_disconnect(c);
  std::filesystem::remove_all(folder);
  if (samples.empty()) {
    std::printf("changes_seen 0\n");
    return 1;
  }
  std::sort(samples.begin(), samples.end());
  // Picks index floor(q·n), clamped to n − 1. With 60 samples, at(0.5) is samples[30] and at(0.95)
  // is samples[57].
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))]; };
  std::printf("changes %d\nchanges_seen %zu\nlatency_median_ms %.1f\nlatency_p95_ms %.1f\nlatency_min_ms %.1f\n",
              changes, samples.size(), at(0.5), at(0.95), samples.front());
  std::printf("video_bits_per_second %.0f\nskipped_frames_per_second %.1f\nfps %.1f\n", rate, skipped, fps);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lumora-video-bench encode|latency --display :N [--seconds S] [--changes C]\n");
    return 2;
  }
  const std::string mode = argv[1];
  std::string display;
  double seconds = 10;
  int changes = 60;
  double warmup = 1.5;
  // Options are read in pairs: an unknown option is skipped along with its value, and a trailing
  // option without a value is ignored.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--display") display = argv[i + 1];
    else if (option == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (option == "--changes") changes = std::atoi(argv[i + 1]);
    else if (option == "--warmup") warmup = std::atof(argv[i + 1]);
  }
  if (mode == "encode") return encode(display, seconds);
  if (mode == "latency") return latency(display, changes, warmup);
  // An unknown mode exits with 2, the same as missing arguments.
  return 2;
}
