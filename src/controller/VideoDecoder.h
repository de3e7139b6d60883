#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "controller/StreamClient.h"
#include "core/Bytes.h"
#include "core/Clock.h"
#include "core/MainQueue.h"
#include "core/Published.h"

namespace lumora {

// NAL units of an Annex-B byte string: only 00 00 00 01 starts a unit; bytes
// before the first start code are dropped; no start code, no unit.
std::vector<std::span<const uint8_t>> splitAnnexB(std::span<const uint8_t> data);

enum class VideoCodec { h264, hevc };

// The stream's format: the codec and its parameter sets (without start codes).
struct VideoFormat {
  VideoCodec codec = VideoCodec::h264;
  Bytes vps, sps, pps;
  bool operator==(const VideoFormat&) const = default;
};

// A decoded picture in planar 4:2:0; `owner` keeps the planes alive.
struct Picture {
  int width = 0;
  int height = 0;
  std::array<const uint8_t*, 3> planes{};
  std::array<int, 3> strides{};
  std::shared_ptr<const void> owner;
};

// A video decoder behind the controller's logic. Called on one thread at a time.
class PictureDecoder {
 public:
  virtual ~PictureDecoder() = default;
  // Prepares for a stream of this format; false when the parameter sets are unusable.
  virtual bool configure(const VideoFormat& format) = 0;
  // One access unit in Annex B (4-byte start codes). False on a decoding error.
  virtual bool decode(std::span<const uint8_t> accessUnit, std::optional<Picture>& picture) = 0;
  // Drops everything pending; decoding resumes at the next keyframe.
  virtual void flush() = 0;
};

// "%.0f×%.0f · %.1f fps · %.0f KB/s · trễ %.0f ms"
std::string formatStats(double width, double height, double fps, double kilobytesPerSecond, double rttMs);

// Whether an access unit (Annex B) holds a keyframe picture.
bool isKeyframe(std::span<const uint8_t> accessUnit, VideoCodec codec);

// The controller's video path: `parameters` become the stream's format,
// `frame` payloads are decoded into pictures that observers get on the main
// queue, and the statistics line is kept. Payloads arrive on the stream
// client's strand; malformed input is dropped without a word.
class VideoDecoder final : public ClientSink, public std::enable_shared_from_this<VideoDecoder> {
 public:
  static constexpr double kReportInterval = 2.0;

  // `others` receives what is not video (application list, clipboard).
  static std::shared_ptr<VideoDecoder> create(MainQueue& main, std::unique_ptr<PictureDecoder> decoder,
                                              std::shared_ptr<ClientSink> others = nullptr,
                                              const Clock& clock = systemClock());

  // ClientSink
  void parameters(std::span<const uint8_t> payload) override;
  void frame(std::span<const uint8_t> payload) override;
  void appList(std::span<const uint8_t> payload) override;
  void clipboard(std::span<const uint8_t> payload) override;
  void reset() override;
  void received(size_t bytes) override;

  // Main queue.
  void setOnPicture(std::function<void(const Picture&)> callback);
  // Main queue; only when the format really changed.
  void setOnFormat(std::function<void(const VideoFormat&)> callback);
  // What the statistics line shows besides rates: the host's picture size and
  // the round trip. Read on the main queue.
  void setStatsSource(std::function<std::pair<std::pair<double, double>, double>()> source);

  std::optional<VideoFormat> format() const;
  Published<std::string> stats;
  // Pictures handed to observers so far (main queue).
  Published<int64_t> picturesShown{0};

  VideoDecoder(MainQueue& main, std::unique_ptr<PictureDecoder> decoder, std::shared_ptr<ClientSink> others,
               const Clock& clock);

 private:
  double monotonicSeconds() const;
  void shown(const Picture& picture);

  MainQueue& main_;
  std::unique_ptr<PictureDecoder> decoder_;
  std::shared_ptr<ClientSink> others_;
  const Clock& clock_;

  // On the client's strand.
  std::optional<Bytes> sps_, pps_;
  bool failed_ = false;
  bool configured_ = false;

  mutable std::mutex formatMutex_;
  std::optional<VideoFormat> format_;

  std::atomic<int64_t> frames_{0};
  std::atomic<int64_t> bytes_{0};
  // Main queue.
  double lastReport_ = 0;
  std::mutex callbackMutex_;
  std::function<void(const Picture&)> onPicture_;
  std::function<void(const VideoFormat&)> onFormat_;
  std::function<std::pair<std::pair<double, double>, double>()> statsSource_;
};

}  // namespace lumora
