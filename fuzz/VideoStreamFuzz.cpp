// What a host sends for video, fed to the controller's decoding path: a run
// of `parameters`, `frame` and reset steps. Input layout: per step one kind
// byte (0 parameters, 1 frame, 2 reset), a 2-byte big-endian length, the
// payload. Nothing may crash, whatever the bytes.
#include <cstdlib>
#include <deque>
#include <functional>

#include "controller/VideoDecoder.h"
#include "platform/ffmpeg/FfmpegDecoder.h"

namespace {

using namespace lumora;

void check(bool ok) {
  if (!ok) std::abort();
}

// Pictures are shown on the decoding worker itself: the harness has no main loop.
class InlineQueue final : public MainQueue {
 public:
  void post(std::function<void()> task) override { task(); }
  std::shared_ptr<DelayedTask> postAfter(std::chrono::milliseconds, std::function<void()>) override { return nullptr; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  // The splitter's units lie inside the input, in order, without their start codes.
  size_t covered = 0;
  const auto units = splitAnnexB(input);
  for (auto unit : units) {
    check(unit.data() >= data && unit.data() + unit.size() <= data + size);
    covered += unit.size() + 4;
  }
  check(covered <= size);

  InlineQueue main;
  auto decoder = VideoDecoder::create(main, makeFfmpegDecoder());
  int shown = 0;
  decoder->setOnPicture([&](const Picture& picture) {
    check(picture.width > 0 && picture.height > 0 && picture.planes[0]);
    ++shown;
  });
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t kind = data[at];
    const size_t length = std::min<size_t>((size_t(data[at + 1]) << 8) | data[at + 2], size - at - 3);
    auto payload = input.subspan(at + 3, length);
    at += 3 + length;
    if (kind == 0)
      decoder->parameters(payload);
    else if (kind == 1)
      decoder->frame(payload);
    else
      decoder->reset();
    decoder->received(length);
    // One step at a time, so the decoder sees every unit instead of the newest two.
    check(decoder->waitIdle(std::chrono::seconds(10)));
  }
  return 0;
}
