#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/Runtime.h"
#include "host/CaptureArea.h"
#include "host/HostDesktop.h"
#include "host/ScreenSource.h"
#include "host/SerialGate.h"
#include "host/VideoEncoderBackend.h"
#include "core/Timers.h"

namespace lumora {

struct ScreenEncoderConfig {
  int width = 1920;
  int fps = 30;
  int bitrate = 3'000'000;
  int keyframeIntervalSeconds = 4;
  uint32_t codec = kCodecH264;
  bool grayscale = false;
  bool embedCursor = true;
  bool operator==(const ScreenEncoderConfig&) const = default;
};

// What the link adaptation drives. Thread-safe.
class LinkEncoder {
 public:
  virtual ~LinkEncoder() = default;
  virtual ScreenEncoderConfig config() const = 0;
  // Takes effect on the next captured frame.
  virtual void setGrayscale(bool grey) = 0;
  virtual void setBitrate(int bitsPerSecond) = 0;
  virtual void requestKeyframe() = 0;
  // Restarts capture with `config` on the current display; `done` on any thread.
  virtual void restart(const ScreenEncoderConfig& config, std::function<void()> done) = 0;
};

// The host's screen as a compressed stream: captures one display or one
// application's window through a ScreenSource, encodes it with a backend from
// the factory and hands out Annex-B parameter sets and access units. Start,
// restart and stop go through one SerialGate; frames are encoded on the
// source's capture thread.
class ScreenEncoder final : public HostEncoder,
                            public LinkEncoder,
                            public CaptureAreaSource,
                            public std::enable_shared_from_this<ScreenEncoder> {
 public:
  using Config = ScreenEncoderConfig;
  static constexpr int kMinWindowSize = 80;
  static constexpr int kDisplayWaits = 12;
  static constexpr std::chrono::milliseconds kDisplayWait{700};
  static constexpr std::chrono::milliseconds kWindowFrameRefresh{100};
  // A still screen repeats its last picture this often, so the controller
  // never mistakes a quiet session for a broken one.
  static constexpr std::chrono::milliseconds kStillRepeat{2000};
  static constexpr std::chrono::milliseconds kStillCheck{250};
  // The encoder sharpens a still picture with each repeat; until two repeats
  // in a row are this small, the next one follows after kStillCheck instead
  // of kStillRepeat, so the picture settles in a second or two.
  static constexpr size_t kSettledRepeatBytes = 200;
  static constexpr int kSettledRepeats = 2;

  static std::shared_ptr<ScreenEncoder> create(Runtime& runtime, std::shared_ptr<ScreenSource> source,
                                               std::shared_ptr<VideoEncoderFactory> factory,
                                               const Clock& clock = systemClock(), Timers& timers = realTimers());
  ~ScreenEncoder() override;

  // Scale to at most `maxWidth`, never up; each side truncated, then even.
  static std::pair<int, int> outputSizeFor(int sourceWidth, int sourceHeight, int maxWidth);

  // HostEncoder
  void setHooks(EncoderHooks hooks) override;
  void setBitrate(int bitsPerSecond) override;
  void requestKeyframe() override;
  void startDefaultCapture(std::function<void()> done) override;
  void selectDisplay(int index, std::function<void()> done) override;
  void captureApp(const std::string& bundleID, std::function<void()> done) override;
  void captureWholeDisplay(std::function<void()> done) override;
  void stop() override;
  EncoderInfo info() const override;

  // LinkEncoder
  Config config() const override;
  void setGrayscale(bool grey) override;
  void restart(const Config& config, std::function<void()> done) override;

  // CaptureAreaSource
  CaptureArea current() override;

  // The captured window's frame, refreshed at most every 0.1 s.
  std::optional<ScreenRect> capturedWindowFrame();
  void clearWindowCapture();
  bool wantsKeyframe() const { return wantKeyframe_.load(); }
  std::vector<uint32_t> displayIDs() const;

  ScreenEncoder(Runtime& runtime, std::shared_ptr<ScreenSource> source, std::shared_ptr<VideoEncoderFactory> factory,
                const Clock& clock, Timers& timers);

 private:
  void gated(Config config, std::optional<uint32_t> displayID, std::function<void()> done);
  void start(Config config, std::optional<uint32_t> displayID, int waits, std::function<void()> finished);
  void stopCapture();
  std::optional<uint32_t> currentTarget() const;
  void fail(const std::string& text);
  void captured(const CapturedFrame& frame);
  void encoded(EncodedPacket packet, bool hevc, bool repeat);
  void watchStillness();
  double monotonicSeconds() const;

  Runtime& runtime_;
  std::shared_ptr<ScreenSource> source_;
  std::shared_ptr<VideoEncoderFactory> factory_;
  const Clock& clock_;
  Timers& timers_;
  Strand strand_;  // where gated operations run
  SerialGate gate_;

  mutable std::mutex mutex_;
  Config config_;
  EncoderHooks hooks_;
  std::pair<int, int> outputSize_{0, 0};
  std::vector<uint32_t> displayIDs_;
  int currentDisplayIndex_ = 0;
  std::optional<std::string> focusedApp_;
  ScreenRect captureFrame_;
  bool capturing_ = false;

  // The running compression session; used on the capture thread.
  std::mutex sessionMutex_;
  std::unique_ptr<VideoEncoderBackend> session_;
  bool sessionHevc_ = false;
  Bytes parameterSets_;        // capture thread
  int sessionBitrate_ = 0;     // what `session_` was last told
  double lastKeyframeAt_ = 0;  // capture seconds of the last keyframe
  bool keyframeSeen_ = false;

  // The link adaptation's bitrate, applied by the capture thread before the
  // next encode; 0 until someone sets one.
  std::atomic<int> targetBitrate_{0};
  // When (clock seconds) a picture was last encoded, for the still-screen repeat.
  std::atomic<double> lastEncodedAt_{0};
  // The next captured frame answers a still-screen repeat: it costs no keyframe.
  std::atomic<bool> repeatAsked_{false};
  std::atomic<bool> sharpening_{false};  // the last repeats still changed the picture
  int smallRepeats_ = 0;                 // capture thread: small repeats in a row
  std::shared_ptr<DelayedTask> stillTimer_;  // on `strand_`
  std::atomic<uint64_t> captureSerial_{0};  // moves with every start and stop

  std::atomic<bool> wantKeyframe_{true};

  std::mutex windowLock_;
  std::optional<ScreenRect> capturedWindowFrame_;
  std::optional<uint32_t> capturedWindowID_;
  double lastFrameCheck_ = 0;
};

}  // namespace lumora
