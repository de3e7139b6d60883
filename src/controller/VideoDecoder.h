#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "controller/ClientSink.h"
#include "controller/DecodeQueue.h"
#include "controller/PictureDecoder.h"
#include "controller/PictureSlot.h"
#include "core/Base64.h"
#include "core/Bytes.h"
#include "core/Clock.h"
#include "core/MainQueue.h"
#include "core/Published.h"

namespace lumora {

// NAL units of an Annex-B byte string: only 00 00 00 01 starts a unit; bytes
// before the first start code are dropped; no start code, no unit.
std::vector<std::span<const uint8_t>> splitAnnexB(std::span<const uint8_t> data);

// "%.0f×%.0f · %.1f fps · %.0f KB/s · trễ %.0f ms"
std::string formatStats(double width, double height, double fps, double kilobytesPerSecond, double rttMs);

// Whether an access unit (Annex B) holds a keyframe picture.
bool isKeyframe(std::span<const uint8_t> accessUnit, VideoCodec codec);

// The controller's video path. `parameters` and `frame` payloads arrive on
// the stream client's strand and are only parsed there; decoding runs on this
// object's own worker thread behind a DecodeQueue, and the newest picture
// waits in a PictureSlot until the main queue shows it. Malformed input is
// dropped without a word; a broken or overrun stream asks for a keyframe.
class VideoDecoder final : public ClientSink, public std::enable_shared_from_this<VideoDecoder> {
 public:
  static constexpr double kReportInterval = 2.0;

  // `others` receives what is not video (application list, clipboard).
  static std::shared_ptr<VideoDecoder> create(MainQueue& main, std::unique_ptr<PictureDecoder> decoder,
                                              std::shared_ptr<ClientSink> others = nullptr,
                                              const Clock& clock = systemClock());
  ~VideoDecoder() override;

  // ClientSink
  void parameters(std::span<const uint8_t> payload) override;
  void frame(std::span<const uint8_t> payload) override;
  void appList(std::span<const uint8_t> payload) override;
  void clipboard(std::span<const uint8_t> payload) override;
  void reset() override;
  void received(size_t bytes) override;
  std::optional<double> lastDecodedAt() const override { return lastDecodedAt_.load(); }

  // Main queue.
  void setOnPicture(std::function<void(const Picture&)> callback);
  // Main queue; only when the format really changed.
  void setOnFormat(std::function<void(const VideoFormat&)> callback);
  // The stream needs a fresh keyframe (send the host `requestIDR`); any thread.
  void setOnKeyframeWanted(std::function<void()> callback);
  // What the statistics line shows besides rates: the host's picture size and
  // the round trip. Read on the main queue.
  void setStatsSource(std::function<std::pair<std::pair<double, double>, double>()> source);

  std::optional<VideoFormat> format() const;
  // Waits (at most `limit`) until the worker has handled everything handed to
  // it so far; false on time-out. For a caller that must not race the worker.
  bool waitIdle(std::chrono::milliseconds limit);
  Published<std::string> stats;
  // Pictures handed to observers so far (main queue).
  Published<int64_t> picturesShown{0};
  // Access units that decoded into a picture, shown or not; any thread.
  int64_t framesDecoded() const { return decodedTotal_.load(); }

  VideoDecoder(MainQueue& main, std::unique_ptr<PictureDecoder> decoder, std::shared_ptr<ClientSink> others,
               const Clock& clock);

 private:
  double monotonicSeconds() const;
  void submit(DecodeJob job);
  void run();
  void work(DecodeJob& job);
  void wantKeyframe();
  void shown(const Picture& picture);

  MainQueue& main_;
  std::shared_ptr<ClientSink> others_;
  const Clock& clock_;

  // On the client's strand.
  std::optional<Bytes> sps_, pps_;
  std::optional<VideoFormat> submitted_;

  // The worker's hand-over.
  std::mutex queueMutex_;
  std::condition_variable queueChanged_;
  std::condition_variable workDone_;
  DecodeQueue queue_;
  bool busy_ = false;
  bool stopping_ = false;

  // On the worker.
  std::unique_ptr<PictureDecoder> decoder_;
  bool failed_ = false;

  mutable std::mutex formatMutex_;
  std::optional<VideoFormat> format_;
  uint64_t formatEpoch_ = 0;  // resets so far; a format from before one is never published

  PictureSlot slot_;
  std::atomic<double> lastDecodedAt_{0};
  std::atomic<int64_t> decodedTotal_{0};
  std::atomic<int64_t> frames_{0};
  std::atomic<int64_t> bytes_{0};
  // Main queue.
  double lastReport_ = 0;
  std::mutex callbackMutex_;
  std::function<void(const Picture&)> onPicture_;
  std::function<void(const VideoFormat&)> onFormat_;
  std::function<void()> onKeyframeWanted_;
  std::function<std::pair<std::pair<double, double>, double>()> statsSource_;

  std::thread worker_;  // last: it starts once everything above exists
};

}  // namespace lumora
