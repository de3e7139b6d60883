/*
 * Turns Annex-B video payloads into pictures. parameters() collects the parameter sets and queues
 * a configure job when they change, and frame() rebuilds each access unit and queues a decode job.
 * The worker thread started in the constructor runs the jobs in queue order against the
 * PictureDecoder. Each decoded picture passes through the PictureSlot to the main queue, where
 * shown() hands it to the observer and refreshes the statistics line. reset() bumps the format
 * epoch, so a configure job already queued cannot publish its format, and then queues a flush.
 */
#include "controller/VideoDecoder.h"

#include <cstdio>

namespace lumora {

std::vector<std::span<const uint8_t>> splitAnnexB(std::span<const uint8_t> data) {
  std::vector<std::span<const uint8_t>> units;
  const size_t n = data.size();
  std::optional<size_t> unitStart;
  // Only four-byte start codes split. For 00 00 00 01 AA 00 00 00 01 BB the units are [AA] and
  // [BB]. Two start codes in a row give an empty unit, which every caller skips.
  for (size_t i = 0; i + 4 <= n;) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
      if (unitStart) units.push_back(data.subspan(*unitStart, i - *unitStart));
      unitStart = i + 4;
      i += 4;
    } else {
      ++i;
    }
  }
  // The last unit runs to the end of the data, including any tail shorter than four bytes.
  if (unitStart) units.push_back(data.subspan(*unitStart));
  return units;
}

std::string formatStats(double width, double height, double fps, double kilobytesPerSecond, double rttMs) {
  // snprintf truncates anything past the buffer, so the line never overruns it.
  char text[160];
  std::snprintf(text, sizeof text, "%.0f×%.0f · %.1f fps · %.0f KB/s · trễ %.0f ms", width, height, fps,
                kilobytesPerSecond, rttMs);
  return text;
}

bool isKeyframe(std::span<const uint8_t> accessUnit, VideoCodec codec) {
  for (auto unit : splitAnnexB(accessUnit)) {
    if (unit.empty()) continue;
    if (codec == VideoCodec::hevc) {
      // In HEVC the NAL type is bits 1 to 6 of the first header byte; types 16 to 21 are the
      // standard's random-access picture types. For H.264 the type is the low five bits, and 5 is
      // an IDR slice.
      const int type = (unit[0] >> 1) & 0x3F;
      if (type >= 16 && type <= 21) return true;
    } else if ((unit[0] & 0x1F) == 5) {
      return true;
    }
  }
  return false;
}

std::shared_ptr<VideoDecoder> VideoDecoder::create(MainQueue& main, std::unique_ptr<PictureDecoder> decoder,
                                                   std::shared_ptr<ClientSink> others, const Clock& clock) {
  return std::make_shared<VideoDecoder>(main, std::move(decoder), std::move(others), clock);
}

VideoDecoder::VideoDecoder(MainQueue& main, std::unique_ptr<PictureDecoder> decoder, std::shared_ptr<ClientSink> others,
                           const Clock& clock)
    : main_(main), others_(std::move(others)), clock_(clock), decoder_(std::move(decoder)) {
  lastReport_ = monotonicSeconds();
  // The worker never holds the decoder object, so the last owner is never the worker itself.
  worker_ = std::thread([this] { run(); });
}

VideoDecoder::~VideoDecoder() {
  {
    std::lock_guard lock(queueMutex_);
    stopping_ = true;
  }
  queueChanged_.notify_all();
  worker_.join();
}

double VideoDecoder::monotonicSeconds() const {
  return std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
}

std::optional<VideoFormat> VideoDecoder::format() const {
  std::lock_guard lock(formatMutex_);
  return format_;
}

void VideoDecoder::parameters(std::span<const uint8_t> payload) {
  // The VPS is kept only for this payload, so the codec is HEVC only when this very payload
  // carried one. The SPS and PPS persist across calls.
  std::optional<Bytes> vps;
  for (auto unit : splitAnnexB(payload)) {
    if (unit.empty()) continue;
    const uint8_t b = unit[0];
    const int hevcType = (b >> 1) & 0x3F;
    // A slot is rewritten only when its bytes differ, so an identical repeat leaves the stored
    // copy as it is.
    auto store = [&](std::optional<Bytes>& slot) {
      if (!slot || !std::equal(slot->begin(), slot->end(), unit.begin(), unit.end()))
        slot = Bytes(unit.begin(), unit.end());
    };
    // HEVC types are tested before the H.264 types, so a first byte that matches 32 to 34 is taken
    // as HEVC.
    if (hevcType == 32) {
      vps = Bytes(unit.begin(), unit.end());
    } else if (hevcType == 33) {
      store(sps_);
    } else if (hevcType == 34) {
      store(pps_);
    } else if ((b & 0x1F) == 7) {
      store(sps_);
    } else if ((b & 0x1F) == 8) {
      store(pps_);
    }
  }
  // Nothing is configured until both an SPS and a PPS have been seen, possibly in different
  // payloads.
  if (!sps_ || !pps_ || !decoder_) return;
  VideoFormat next;
  next.codec = vps ? VideoCodec::hevc : VideoCodec::h264;
  if (vps) next.vps = *vps;
  next.sps = *sps_;
  next.pps = *pps_;
  // The same description again (every keyframe repeats it): nothing to do.
  if (submitted_ == next) return;
  submitted_ = next;
  DecodeJob job;
  job.kind = DecodeJob::Kind::configure;
  job.format = std::move(next);
  {
    std::lock_guard lock(formatMutex_);
    // The job carries the epoch at queue time. If reset() runs before the worker reaches the job,
    // the job's format is never published.
    job.epoch = formatEpoch_;
  }
  submit(std::move(job));
}

void VideoDecoder::frame(std::span<const uint8_t> payload) {
  // Frames before any usable parameters are dropped without a word.
  if (payload.size() < 9 || !submitted_ || !decoder_) return;
  const auto picture = payload.subspan(8);
  DecodeJob job;
  job.accessUnit.reserve(picture.size() + 16);
  // Each unit is written again behind a four-byte start code. This drops bytes before the first
  // code and any empty units, so the decoder sees a uniform stream.
  for (auto unit : splitAnnexB(picture)) {
    if (unit.empty()) continue;
    static constexpr uint8_t kStart[] = {0, 0, 0, 1};
    job.accessUnit.insert(job.accessUnit.end(), std::begin(kStart), std::end(kStart));
    job.accessUnit.insert(job.accessUnit.end(), unit.begin(), unit.end());
  }
  if (job.accessUnit.empty()) return;
  // The keyframe flag is worked out here, on the strand, so the worker can decide after an error
  // without parsing again.
  job.keyframe = isKeyframe(job.accessUnit, submitted_->codec);
  submit(std::move(job));
}

void VideoDecoder::submit(DecodeJob job) {
  DecodeQueue::Push pushed;
  {
    std::lock_guard lock(queueMutex_);
    // The push happens under the lock that run() waits on. The notify comes after the lock is
    // released.
    pushed = queue_.push(std::move(job));
  }
  if (pushed == DecodeQueue::Push::queued) queueChanged_.notify_one();
  // The decoder fell behind: skip to a fresh keyframe rather than fall further behind.
  if (pushed == DecodeQueue::Push::overflowed) wantKeyframe();
}

void VideoDecoder::wantKeyframe() {
  std::function<void()> callback;
  {
    std::lock_guard lock(callbackMutex_);
    // The callback is copied and then called outside the lock. That way it may call the setters,
    // which take the same non-recursive mutex, without deadlocking.
    callback = onKeyframeWanted_;
  }
  if (callback) callback();
}

// The worker thread.
void VideoDecoder::run() {
  std::unique_lock lock(queueMutex_);
  for (;;) {
    // Stopping wins over queued work: jobs still waiting at destruction are never run.
    queueChanged_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    DecodeJob job = std::move(*queue_.pop());
    // busy_ is set before the lock is released. Otherwise waitIdle could see an empty queue while
    // a job is still running and return early.
    busy_ = true;
    lock.unlock();
    // The job runs without the lock, so submit() on the strand is never blocked by a slow decode.
    work(job);
    lock.lock();
    busy_ = false;
    workDone_.notify_all();
  }
}

bool VideoDecoder::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(queueMutex_);
  return workDone_.wait_for(lock, limit, [this] { return !busy_ && queue_.empty(); });
}

void VideoDecoder::work(DecodeJob& job) {
  switch (job.kind) {
    case DecodeJob::Kind::flush:
      decoder_->flush();
      failed_ = false;
      return;
    case DecodeJob::Kind::configure: {
      // A rejected configuration leaves failed_ and the published format unchanged.
      if (!decoder_->configure(job.format)) return;
      failed_ = false;
      {
        std::lock_guard lock(formatMutex_);
        // A reset since the job was queued, or an unchanged format, means no onFormat call.
        if (job.epoch != formatEpoch_ || format_ == job.format) return;
        format_ = job.format;
      }
      main_.post([weak = weak_from_this(), format = std::move(job.format)] {
        auto self = weak.lock();
        if (!self) return;
        std::function<void(const VideoFormat&)> callback;
        {
          std::lock_guard lock(self->callbackMutex_);
          callback = self->onFormat_;
        }
        if (callback) callback(format);
      });
      return;
    }
    case DecodeJob::Kind::decode:
      break;
  }
  if (failed_) {
    // After an error only a keyframe can start a clean picture again.
    if (!job.keyframe) return;
    decoder_->flush();
    failed_ = false;
  }
  std::optional<Picture> decoded;
  if (!decoder_->decode(job.accessUnit, decoded)) {
    failed_ = true;
    // The decoder is flushed right away and a keyframe is requested. Later non-keyframes are then
    // skipped above until one arrives.
    decoder_->flush();
    wantKeyframe();
    return;
  }
  // A unit the decoder swallowed without a picture (a slice it could not
  // place) leaves the screen as stale as no frame at all.
  if (!decoded) return;
  // frames_ counts decoded pictures, not shown ones, so the fps figure can exceed what the screen
  // displayed.
  lastDecodedAt_ = monotonicSeconds();
  ++frames_;
  ++decodedTotal_;
  if (!slot_.put(std::move(*decoded))) return;  // a show is already scheduled
  main_.post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    if (auto picture = self->slot_.take()) self->shown(*picture);
  });
}

void VideoDecoder::shown(const Picture& picture) {
  std::function<void(const Picture&)> callback;
  std::function<std::pair<std::pair<double, double>, double>()> source;
  {
    std::lock_guard lock(callbackMutex_);
    callback = onPicture_;
    source = statsSource_;
  }
  if (callback) callback(picture);
  picturesShown.set(picturesShown.get() + 1);
  const double now = monotonicSeconds();
  const double elapsed = now - lastReport_;
  if (elapsed < kReportInterval) return;
  // Both counters are zeroed as they are read. For example, 120 frames and 1,048,576 bytes over
  // 2.0 s give 60.0 fps and 512 KB/s.
  const double fps = static_cast<double>(frames_.exchange(0)) / elapsed;
  const double kbps = static_cast<double>(bytes_.exchange(0)) / 1024.0 / elapsed;
  lastReport_ = now;
  // The picture's own size is shown unless the stats source supplies the host's size and round
  // trip.
  std::pair<double, double> size{static_cast<double>(picture.width), static_cast<double>(picture.height)};
  double rtt = 0;
  if (source) std::tie(size, rtt) = source();
  stats.set(formatStats(size.first, size.second, fps, kbps, rtt));
}

void VideoDecoder::appList(std::span<const uint8_t> payload) {
  if (others_) others_->appList(payload);
}

void VideoDecoder::clipboard(std::span<const uint8_t> payload) {
  if (others_) others_->clipboard(payload);
}

void VideoDecoder::reset() {
  // Clearing submitted_ makes frame() drop everything until new parameters arrive.
  sps_.reset();
  pps_.reset();
  submitted_.reset();
  {
    std::lock_guard lock(formatMutex_);
    format_.reset();
    // The bump makes any configure job still in the queue unpublishable; see work().
    ++formatEpoch_;
  }
  if (decoder_) {
    DecodeJob flush;
    flush.kind = DecodeJob::Kind::flush;
    // The flush is queued behind any jobs already waiting, so those jobs still run first.
    submit(std::move(flush));
  }
  // A picture waiting in the slot is discarded, and a show already posted then finds the slot
  // empty.
  slot_.take();
  if (others_) others_->reset();
}

void VideoDecoder::received(size_t bytes) {
  // Every received byte counts toward the KB/s figure, not only video bytes.
  bytes_ += static_cast<int64_t>(bytes);
  if (others_) others_->received(bytes);
}

void VideoDecoder::setOnPicture(std::function<void(const Picture&)> callback) {
  std::lock_guard lock(callbackMutex_);
  onPicture_ = std::move(callback);
}

void VideoDecoder::setOnFormat(std::function<void(const VideoFormat&)> callback) {
  std::lock_guard lock(callbackMutex_);
  onFormat_ = std::move(callback);
}

void VideoDecoder::setOnKeyframeWanted(std::function<void()> callback) {
  std::lock_guard lock(callbackMutex_);
  onKeyframeWanted_ = std::move(callback);
}

void VideoDecoder::setStatsSource(std::function<std::pair<std::pair<double, double>, double>()> source) {
  std::lock_guard lock(callbackMutex_);
  statsSource_ = std::move(source);
}

}  // namespace lumora
