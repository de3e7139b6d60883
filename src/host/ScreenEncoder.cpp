/*
 * Drives screen capture into a video encoder and hands the encoded stream to hooks. Requests that
 * change what is captured pass through gate_ and run on strand_. There start stops the old
 * capture, waits for displays, picks a display or app window, opens an encoder session and starts
 * the source. Frames then arrive on the capture thread in captured, which decides skips and
 * keyframes; encoded splits the output into parameter sets and picture data. mutex_ guards
 * configuration and display state, sessionMutex_ the session, windowLock_ the window;
 * sessionMutex_ is taken before mutex_.
 */
#include "host/ScreenEncoder.h"

#include <malloc.h>

#include <boost/asio/post.hpp>
#include <cmath>

#include "host/AnnexB.h"
#include "log/TechLog.h"

namespace lumora {

namespace {
const char* kCaptureFailed = "Không chụp được màn hình: ";
}

std::shared_ptr<ScreenEncoder> ScreenEncoder::create(Runtime& runtime, std::shared_ptr<ScreenSource> source,
                                                     std::shared_ptr<VideoEncoderFactory> factory, const Clock& clock,
                                                     Timers& timers) {
  return std::make_shared<ScreenEncoder>(runtime, std::move(source), std::move(factory), clock, timers);
}

ScreenEncoder::ScreenEncoder(Runtime& runtime, std::shared_ptr<ScreenSource> source,
                             std::shared_ptr<VideoEncoderFactory> factory, const Clock& clock, Timers& timers)
    : runtime_(runtime),
      source_(std::move(source)),
      factory_(std::move(factory)),
      clock_(clock),
      timers_(timers),
      strand_(runtime.makeStrand()) {}

ScreenEncoder::~ScreenEncoder() {
  if (source_) source_->stop();
}

// Only scales down, to at most maxWidth with the aspect kept, then truncates each side to an even
// number. Examples: 2560×1440 with maxWidth 1920 scales by 0.75 to 1920×1080; 1001×501 with
// maxWidth 4000 keeps scale 1 and gives 1000×500; a non-positive source gives 0×0.
std::pair<int, int> ScreenEncoder::outputSizeFor(int sourceWidth, int sourceHeight, int maxWidth) {
  if (sourceWidth <= 0 || sourceHeight <= 0) return {0, 0};
  const double scale = std::min(static_cast<double>(maxWidth) / sourceWidth, 1.0);
  auto even = [](double v) {
    const auto whole = static_cast<int>(std::trunc(v));
    return whole - whole % 2;
  };
  return {even(sourceWidth * scale), even(sourceHeight * scale)};
}

double ScreenEncoder::monotonicSeconds() const {
  return std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
}

void ScreenEncoder::setHooks(EncoderHooks hooks) {
  std::lock_guard lock(mutex_);
  hooks_ = std::move(hooks);
}

// Only stored: the capture thread hands it to the session before the next
// encode, so a rate change never waits for or races with an encode.
void ScreenEncoder::setBitrate(int bitsPerSecond) {
  // A non-positive rate is ignored; config_ is updated too, so config() reports the adapted rate.
  if (bitsPerSecond <= 0) return;
  targetBitrate_ = bitsPerSecond;
  std::lock_guard state(mutex_);
  config_.bitrate = bitsPerSecond;
}

void ScreenEncoder::requestKeyframe() {
  // The flag is consumed by the next complete frame; asking the source for a frame gives the
  // request a frame to ride on.
  wantKeyframe_ = true;
  source_->requestFrame();
}

void ScreenEncoder::setGrayscale(bool grey) {
  std::lock_guard lock(mutex_);
  config_.grayscale = grey;
}

ScreenEncoder::Config ScreenEncoder::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

EncoderInfo ScreenEncoder::info() const {
  std::lock_guard lock(mutex_);
  EncoderInfo info;
  info.width = outputSize_.first;
  info.height = outputSize_.second;
  info.displayCount = static_cast<int>(displayIDs_.size());
  info.currentDisplay = currentDisplayIndex_;
  info.focusedApp = focusedApp_.value_or("");
  return info;
}

std::vector<uint32_t> ScreenEncoder::displayIDs() const {
  std::lock_guard lock(mutex_);
  return displayIDs_;
}

std::optional<uint32_t> ScreenEncoder::currentTarget() const {
  std::lock_guard lock(mutex_);
  // Nothing until a display listing has succeeded, or if the index is out of range.
  if (currentDisplayIndex_ >= 0 && currentDisplayIndex_ < static_cast<int>(displayIDs_.size()))
    return displayIDs_[currentDisplayIndex_];
  return std::nullopt;
}

void ScreenEncoder::clearWindowCapture() {
  {
    std::lock_guard lock(mutex_);
    // Forgetting the app makes the next start capture the whole display.
    focusedApp_.reset();
  }
  std::lock_guard lock(windowLock_);
  capturedWindowFrame_.reset();
  capturedWindowID_.reset();
  lastFrameCheck_ = 0;
}

void ScreenEncoder::startDefaultCapture(std::function<void()> done) {
  clearWindowCapture();
  // A default Config with no display id: start picks the first display, and a bitrate already set
  // by setBitrate still overrides the default.
  gated(Config{}, std::nullopt, std::move(done));
}

void ScreenEncoder::selectDisplay(int index, std::function<void()> done) {
  std::optional<uint32_t> id;
  Config config;
  {
    std::lock_guard lock(mutex_);
    // An index outside the last listing is ignored, and done is then not called.
    if (index < 0 || index >= static_cast<int>(displayIDs_.size())) return;
    id = displayIDs_[index];
    config = config_;
  }
  gated(config, id, std::move(done));
}

void ScreenEncoder::captureApp(const std::string& bundleID, std::function<void()> done) {
  {
    std::lock_guard lock(mutex_);
    if (bundleID.empty())
      focusedApp_.reset();
    else
      focusedApp_ = bundleID;
  }
  // The app choice is stored before the gate runs, so start reads it when it searches for a
  // window; the current configuration and display are kept.
  gated(config(), currentTarget(), std::move(done));
}

void ScreenEncoder::captureWholeDisplay(std::function<void()> done) { captureApp("", std::move(done)); }

void ScreenEncoder::restart(const Config& config, std::function<void()> done) {
  gated(config, currentTarget(), std::move(done));
}

void ScreenEncoder::stop() {
  auto weak = weak_from_this();
  // Goes through gate_ like the start requests and releases it only after stopCapture has run on
  // the strand.
  gate_.run([weak](std::function<void()> finished) {
    auto self = weak.lock();
    if (!self) return finished();
    boost::asio::post(self->strand_, [self, finished] {
      self->stopCapture();
      finished();
    });
  });
}

void ScreenEncoder::gated(Config config, std::optional<uint32_t> displayID, std::function<void()> done) {
  auto weak = weak_from_this();
  // finished releases the gate. complete calls the caller's done first and then releases, and
  // start calls it on every path it ends on. If the encoder is already gone, the gate is released
  // without calling done.
  gate_.run([weak, config, displayID, done = std::move(done)](std::function<void()> finished) {
    auto self = weak.lock();
    if (!self) return finished();
    auto complete = [finished, done] {
      if (done) done();
      finished();
    };
    boost::asio::post(self->strand_, [self, config, displayID, complete] {
      self->start(config, displayID, 0, complete);
    });
  });
}

void ScreenEncoder::fail(const std::string& text) {
  // The hook is copied under the lock and called outside it, so the handler can call back into
  // methods that take mutex_.
  std::function<void(std::string)> onError;
  {
    std::lock_guard lock(mutex_);
    onError = hooks_.onError;
  }
  if (onError) onError(text);
}

void ScreenEncoder::stopCapture() {
  // Bumping the serial makes any stillness timer already queued return without re-arming.
  ++captureSerial_;
  if (stillTimer_) stillTimer_->cancel();
  stillTimer_.reset();
  source_->stop();
  {
    std::lock_guard lock(sessionMutex_);
    session_.reset();
    parameterSets_.clear();
  }
  // The encoder's threads allocated in arenas of their own; without a trim the
  // freed session stays resident and every session adds to it.
  malloc_trim(0);
  std::lock_guard lock(mutex_);
  capturing_ = false;
}

// On `strand_`, inside the gate.
void ScreenEncoder::start(Config config, std::optional<uint32_t> displayID, int waits,
                          std::function<void()> finished) {
  // Only the first attempt applies the configuration and stops the old capture; retries while
  // waiting for a display reuse the configuration resolved then.
  if (waits == 0) {
    {
      std::lock_guard lock(mutex_);
      config_ = config;
      // The adaptation's rate outlives a restart; the configuration's is only a start.
      if (const int target = targetBitrate_.load(); target > 0) config_.bitrate = target;
      config = config_;
    }
    stopCapture();
  }

  std::string error;
  auto displays = source_->displays(error);
  if (!error.empty()) {
    fail(kCaptureFailed + error);
    logLine("lỗi: " + error);
    return finished();
  }
  if (displays.empty()) {
    if (waits == 0) {
      logLine("chưa thấy màn hình nào (máy vừa dậy?) — bật màn hình rồi hỏi lại");
      // Activity is declared once, on the first empty listing; after that at most kDisplayWaits
      // retries follow, kDisplayWait apart, before the failure is reported.
      source_->declareActivity();
    }
    if (waits >= kDisplayWaits) {
      logLine("không có màn hình sau khi đã chờ");
      fail("Máy chưa dựng được màn hình để chụp — thử lại sau vài giây");
      return finished();
    }
    timers_.after(strand_, kDisplayWait, [weak = weak_from_this(), config, displayID, waits, finished] {
      if (auto self = weak.lock())
        self->start(config, displayID, waits + 1, finished);
      else
        finished();
    });
    return;
  }

  std::vector<uint32_t> ids;
  for (const auto& display : displays) ids.push_back(display.id);
  // An absent or unknown displayID falls back to the first display.
  size_t index = 0;
  if (displayID) {
    for (size_t i = 0; i < ids.size(); ++i)
      if (ids[i] == *displayID) index = i;
  }
  const DisplayDesc chosen = displays[index];
  std::optional<std::string> focused;
  {
    std::lock_guard lock(mutex_);
    displayIDs_ = ids;
    currentDisplayIndex_ = static_cast<int>(index);
    focused = focusedApp_;
  }
  logLine("thấy " + std::to_string(displays.size()) + " màn hình");

  ScreenRect area = chosen.frame;
  bool windowOnly = false;
  if (focused) {
    // An app with no window of at least kMinWindowSize falls back to the whole display;
    // focusedApp_ stays set for later starts.
    if (auto window = source_->findAppWindow(*focused, kMinWindowSize)) {
      area = window->frame;
      windowOnly = true;
      std::lock_guard lock(windowLock_);
      capturedWindowFrame_ = window->frame;
      capturedWindowID_ = window->id;
      lastFrameCheck_ = 0;
      logLine("xem riêng cửa sổ " + std::to_string(window->frame.width) + "x" + std::to_string(window->frame.height));
    } else {
      logLine("không tìm thấy cửa sổ nào của " + *focused + " → chụp cả màn hình");
    }
  }
  if (!windowOnly) {
    std::lock_guard lock(windowLock_);
    // Clears window state left from a previous capture, so current() reports the display area.
    capturedWindowFrame_.reset();
    capturedWindowID_.reset();
    lastFrameCheck_ = 0;
  }

  const auto [outWidth, outHeight] = outputSizeFor(area.width, area.height, config.width);
  {
    std::lock_guard lock(mutex_);
    outputSize_ = {outWidth, outHeight};
    captureFrame_ = area;
  }

  EncoderSettings settings;
  // The encoder is never opened below 2×2, even when the scaled size is 0.
  settings.width = std::max(outWidth, 2);
  settings.height = std::max(outHeight, 2);
  settings.fps = config.fps;
  settings.bitrate = config.bitrate;
  settings.keyframeIntervalSeconds = config.keyframeIntervalSeconds;
  settings.codec = config.codec;
  auto opened = factory_->open(settings);
  if (!opened.encoder) {
    const std::string description = "Không tạo được bộ mã hoá (mã " + std::to_string(opened.status) + ")";
    fail(kCaptureFailed + description);
    logLine("lỗi: " + description);
    return finished();
  }
  {
    std::lock_guard lock(sessionMutex_);
    session_ = std::move(opened.encoder);
    sessionHevc_ = config.codec == kCodecHEVC;
    sessionBitrate_ = settings.bitrate;
    // Until this session encodes a keyframe, the time-based interval does not apply; only
    // wantKeyframe_ or the encoder itself makes the first one.
    keyframeSeen_ = false;
  }

  CaptureSettings capture;
  capture.area = area;
  capture.fps = std::max(config.fps, 1);
  capture.embedCursor = config.embedCursor;
  if (windowOnly) {
    std::lock_guard lock(windowLock_);
    capture.window = capturedWindowID_.value_or(0);
  }
  std::weak_ptr<ScreenEncoder> weak = weak_from_this();
  // The source holds the encoder weakly; a frame after the owner is gone is
  // dropped. The capture thread's hold on the encoder is let go on the
  // strand: if it was the last, the encoder's end stops the capture, which
  // joins that thread and so must not run on it.
  auto onFrame = [weak, strand = strand_](const CapturedFrame& frame) {
    auto self = weak.lock();
    if (!self) return;
    self->captured(frame);
    boost::asio::post(strand, [self = std::move(self)] {});
  };
  // The capture object stays until the next stop or start, as a stopped stream does.
  auto onStopped = [weak, strand = strand_](std::string reason) {
    auto self = weak.lock();
    if (!self) return;
    self->fail("Luồng chụp dừng: " + reason);
    boost::asio::post(strand, [self = std::move(self)] {});
  };
  if (auto startError = source_->start(capture, onFrame, onStopped)) {
    {
      std::lock_guard lock(sessionMutex_);
      // The session just opened is dropped, so a late frame finds none and returns early.
      session_.reset();
    }
    fail(kCaptureFailed + *startError);
    logLine("lỗi: " + *startError);
    return finished();
  }
  {
    std::lock_guard lock(mutex_);
    capturing_ = true;
  }
  logLine("bắt đầu chụp " + std::to_string(outWidth) + "x" + std::to_string(outHeight) + " @" +
          std::to_string(config.fps) + "fps");
  // Stillness is measured from the start of capture, and the timer chain begins only once the
  // source is running.
  lastEncodedAt_ = monotonicSeconds();
  watchStillness();
  finished();
}

// On `strand_`: while capture runs, a screen that has not changed for
// kStillRepeat is captured again. The repeat encodes as a tiny P-frame that
// only points back at the last picture; it is not a keyframe.
void ScreenEncoder::watchStillness() {
  const uint64_t serial = captureSerial_.load();
  stillTimer_ = timers_.after(strand_, kStillCheck, [weak = weak_from_this(), serial] {
    auto self = weak.lock();
    if (!self || self->captureSerial_.load() != serial) return;
    // While repeats are still sharpening, the next one is asked after kStillCheck instead of
    // kStillRepeat.
    const auto wait = self->sharpening_.load() ? kStillCheck : kStillRepeat;
    const double still = std::chrono::duration<double>(wait).count();
    // A repeat is asked only when nothing has been encoded for the wait; the timer re-arms itself
    // each tick until the serial changes.
    if (self->monotonicSeconds() - self->lastEncodedAt_.load() >= still) {
      self->repeatAsked_ = true;
      self->source_->requestFrame();
    }
    self->watchStillness();
  });
}

// On the capture thread.
void ScreenEncoder::captured(const CapturedFrame& frame) {
  if (!frame.pixels || frame.width <= 0 || frame.height <= 0) return;
  // sessionMutex_ is held through the encode, so stopCapture cannot free the session while a frame
  // is in it.
  std::lock_guard lock(sessionMutex_);
  if (!session_) return;
  std::function<bool()> shouldSkip;
  bool grey = false;
  int interval = 4;
  {
    std::lock_guard state(mutex_);
    shouldSkip = hooks_.shouldSkipFrame;
    grey = config_.grayscale;
    interval = std::max(config_.keyframeIntervalSeconds, 1);
  }
  // A pending keyframe request is never skipped.
  if (!wantKeyframe_ && shouldSkip && shouldSkip()) return;
  // Incomplete frames return before wantKeyframe_ is cleared, so the request carries over to the
  // next complete frame.
  if (!frame.complete) return;
  {
    std::lock_guard lock(windowLock_);
    // For a window capture, the frame's area updates the window frame that current() reports.
    if (capturedWindowID_ && frame.area.width > 0) capturedWindowFrame_ = frame.area;
  }
  // A rate from setBitrate reaches the session here, between encodes, and only when it differs
  // from the session's.
  if (const int target = targetBitrate_.load(); target > 0 && target != sessionBitrate_) {
    session_->setBitrate(target);
    sessionBitrate_ = target;
  }
  // The interval is time, not a frame count: a screen that changes rarely
  // delivers far fewer frames than the rate it was configured for. A repeat of
  // a still screen never pays for a keyframe; the next change does.
  const bool repeat = repeatAsked_.exchange(false);
  // Example with interval 4: with the last keyframe at 10.0 s, a changed frame at 14.2 s is due
  // and encodes as a keyframe. A still-screen repeat at 14.2 s is not due, so the next changed
  // frame takes the keyframe.
  const bool due = !repeat && keyframeSeen_ && frame.seconds - lastKeyframeAt_ >= interval;
  const bool key = wantKeyframe_.exchange(false) || due;
  const bool hevc = sessionHevc_;
  lastEncodedAt_ = monotonicSeconds();
  session_->encode(frame, key, grey,
                   [this, hevc, repeat](EncodedPacket packet) { encoded(std::move(packet), hevc, repeat); });
}

// On the capture thread, with `sessionMutex_` held.
void ScreenEncoder::encoded(EncodedPacket packet, bool hevc, bool repeat) {
  Bytes parameters;
  Bytes picture;
  picture.reserve(packet.data.size() + 64);
  // Units are sorted into parameter sets and picture data, each written back with a start code.
  for (auto unit : splitEncoderOutput(packet.data)) {
    if (isParameterSet(unit, hevc))
      appendWithStartCode(parameters, unit);
    else
      appendWithStartCode(picture, unit);
  }
  EncoderHooks hooks;
  {
    std::lock_guard lock(mutex_);
    hooks = hooks_;
  }
  if (packet.keyframe) {
    lastKeyframeAt_ = packet.seconds;
    keyframeSeen_ = true;
    // The stored sets change only when a keyframe brings different, non-empty ones; a keyframe
    // without any reuses the last sets.
    if (!parameters.empty() && parameters != parameterSets_) parameterSets_ = parameters;
    // Every keyframe carries the parameter sets, changed or not, ahead of it.
    if (!parameterSets_.empty() && hooks.onParameters) hooks.onParameters(parameterSets_);
  }
  // A repeat that still costs bytes is still sharpening the picture: the next comes soon.
  smallRepeats_ = repeat && picture.size() < kSettledRepeatBytes ? smallRepeats_ + 1 : 0;
  // sharpening_ stays true through repeats until kSettledRepeats small repeats in a row; any frame
  // that is not a repeat clears both counters.
  sharpening_ = repeat && smallRepeats_ < kSettledRepeats;
  // Output holding only parameter sets is not delivered as a frame.
  if (!picture.empty() && hooks.onFrame) hooks.onFrame(std::move(picture), packet.seconds);
}

std::optional<ScreenRect> ScreenEncoder::capturedWindowFrame() {
  std::optional<uint32_t> id;
  {
    std::lock_guard lock(windowLock_);
    id = capturedWindowID_;
    const double now = monotonicSeconds();
    // The cached frame is returned until kWindowFrameRefresh has passed since the last lookup.
    if (now - lastFrameCheck_ < std::chrono::duration<double>(kWindowFrameRefresh).count())
      return capturedWindowFrame_;
    lastFrameCheck_ = now;
  }
  if (!id) {
    std::lock_guard lock(windowLock_);
    return capturedWindowFrame_;
  }
  // The source is asked outside windowLock_; its answer is kept only if it is larger than 1×1 and
  // the same window is still captured.
  auto bounds = source_->windowFrame(*id);
  std::lock_guard lock(windowLock_);
  if (bounds && bounds->width > 1 && bounds->height > 1 && capturedWindowID_ == id) capturedWindowFrame_ = bounds;
  return capturedWindowFrame_;
}

CaptureArea ScreenEncoder::current() {
  // A captured window takes precedence over the display area; the second value tells which of the
  // two the area is.
  if (auto window = capturedWindowFrame()) return CaptureArea{*window, true};
  std::lock_guard lock(mutex_);
  return CaptureArea{captureFrame_, false};
}

}  // namespace lumora
