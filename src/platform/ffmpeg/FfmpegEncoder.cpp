#include "platform/ffmpeg/FfmpegEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "platform/ffmpeg/FfmpegHandles.h"

#include <malloc.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

namespace lumora {

namespace {

using namespace ffmpeg;

constexpr const char* kRenderNode = "/dev/dri/renderD128";
// Seconds between two reopenings for a rate change.
constexpr double kReopenSpacing = 10.0;

class FfmpegEncoder final : public VideoEncoderBackend {
 public:
  explicit FfmpegEncoder(EncoderSettings settings) : settings_(settings) {}

  // 0 or the failure code.
  int open(bool allowHardware) {
    const bool hevc = settings_.codec == kCodecHEVC;
    if (allowHardware && access(kRenderNode, R_OK | W_OK) == 0) {
      if (openContext(hevc ? "hevc_vaapi" : "h264_vaapi", true) == 0) return 0;
    }
    return openContext(hevc ? "libx265" : "libx264", false);
  }

  void encode(const CapturedFrame& frame, bool forceKeyframe, bool grayscale,
              const std::function<void(EncodedPacket)>& out) override {
    if (!context_) return;
    if (std::isnan(openedAt_)) openedAt_ = frame.seconds;
    if (reopen_ && frame.seconds - openedAt_ >= kReopenSpacing) {
      // This encoder cannot change its rate in flight: a new session at the new
      // rate, at most every kReopenSpacing. Its first picture is a keyframe by
      // nature; nothing else is forced for it.
      reopen_ = false;
      if (openContext(name_.c_str(), hardware_) != 0) return;
      openedAt_ = frame.seconds;
    }
    AVFrame* target = hardware_ ? nv12_.get() : picture_.get();
    if (!scaler_ || sourceWidth_ != frame.width || sourceHeight_ != frame.height) {
      scaler_.reset(sws_getContext(frame.width, frame.height, AV_PIX_FMT_BGR0, settings_.width, settings_.height,
                                   static_cast<AVPixelFormat>(target->format), SWS_BILINEAR, nullptr, nullptr,
                                   nullptr));
      sourceWidth_ = frame.width;
      sourceHeight_ = frame.height;
      if (!scaler_) return;
    }
    if (av_frame_make_writable(target) < 0) return;
    const uint8_t* src[1] = {frame.pixels};
    const int srcStride[1] = {frame.stride};
    sws_scale(scaler_.get(), src, srcStride, 0, frame.height, target->data, target->linesize);
    if (grayscale) {
      // Neutral chroma: a grey picture for the cost of a fill.
      const int chromaHeight = (settings_.height + 1) / 2;
      const int lastPlane = hardware_ ? 1 : 2;
      for (int plane = 1; plane <= lastPlane; ++plane)
        std::memset(target->data[plane], 0x80, static_cast<size_t>(target->linesize[plane]) * chromaHeight);
    }
    int64_t pts = std::llround(std::max(frame.seconds, 0.0) * 1e6);
    if (pts <= lastPts_) pts = lastPts_ + 1;
    lastPts_ = pts;
    picture_->pts = pts;
    picture_->pict_type = forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
#if LIBAVUTIL_VERSION_MAJOR < 58
    picture_->key_frame = forceKeyframe ? 1 : 0;
#endif
    AVFrame* input = picture_.get();
    Frame hwFrame;
    if (hardware_) {
      hwFrame.reset(av_frame_alloc());
      if (av_hwframe_get_buffer(context_->hw_frames_ctx, hwFrame.get(), 0) < 0) return;
      if (av_hwframe_transfer_data(hwFrame.get(), nv12_.get(), 0) < 0) return;
      hwFrame->pts = pts;
      hwFrame->pict_type = forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
      input = hwFrame.get();
    }
    if (avcodec_send_frame(context_.get(), input) < 0) return;
    for (;;) {
      const int status = avcodec_receive_packet(context_.get(), packet_.get());
      if (status < 0) break;
      EncodedPacket result;
      result.data.assign(packet_->data, packet_->data + packet_->size);
      result.keyframe = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
      result.seconds = static_cast<double>(packet_->pts) / 1e6;
      av_packet_unref(packet_.get());
      out(std::move(result));
    }
  }

  void setBitrate(int bitsPerSecond) override {
    if (!context_ || bitsPerSecond <= 0 || bitsPerSecond == settings_.bitrate) return;
    settings_.bitrate = bitsPerSecond;
    if (name_ == "libx264") {
      // libx264 reconfigures between frames when these change.
      applyRate(context_.get());
    } else {
      reopen_ = true;
    }
  }

  std::string name() const override { return name_; }

 private:
  void applyRate(AVCodecContext* c) const {
    c->bit_rate = settings_.bitrate;
    c->rc_max_rate = settings_.bitrate;
    // A one-second buffer: at most bitrate/8 bytes in any one second.
    c->rc_buffer_size = settings_.bitrate;
  }

  int openContext(const char* name, bool hardware) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec) return AVERROR_ENCODER_NOT_FOUND;
    CodecContext c(avcodec_alloc_context3(codec));
    if (!c) return AVERROR(ENOMEM);
    c->width = settings_.width;
    c->height = settings_.height;
    c->time_base = AVRational{1, 1'000'000};
    c->framerate = AVRational{std::max(settings_.fps, 1), 1};
    c->gop_size = std::max(settings_.fps, 1) * std::max(settings_.keyframeIntervalSeconds, 1);
    c->max_b_frames = 0;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // What the scaler below produces, said in the stream so decoders need not guess.
    c->colorspace = AVCOL_SPC_SMPTE170M;
    c->color_range = AVCOL_RANGE_MPEG;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    applyRate(c.get());
    const bool hevc = settings_.codec == kCodecHEVC;
    Buffer device;
    if (hardware) {
      AVBufferRef* created = nullptr;
      if (av_hwdevice_ctx_create(&created, AV_HWDEVICE_TYPE_VAAPI, kRenderNode, nullptr, 0) < 0) return -1;
      device.reset(created);
      Buffer frames(av_hwframe_ctx_alloc(device.get()));
      if (!frames) return AVERROR(ENOMEM);
      auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
      fc->format = AV_PIX_FMT_VAAPI;
      fc->sw_format = AV_PIX_FMT_NV12;
      fc->width = settings_.width;
      fc->height = settings_.height;
      fc->initial_pool_size = 4;
      if (av_hwframe_ctx_init(frames.get()) < 0) return -1;
      c->hw_frames_ctx = av_buffer_ref(frames.get());
      c->pix_fmt = AV_PIX_FMT_VAAPI;
      c->profile = hevc ? FF_PROFILE_HEVC_MAIN : FF_PROFILE_H264_HIGH;
    } else if (hevc) {
      av_opt_set(c->priv_data, "preset", "ultrafast", 0);
      av_opt_set(c->priv_data, "tune", "zerolatency", 0);
      av_opt_set(c->priv_data, "forced-idr", "1", 0);
      av_opt_set(c->priv_data, "x265-params", "log-level=error:bframes=0:repeat-headers=1", 0);
      c->profile = FF_PROFILE_HEVC_MAIN;
    } else {
      av_opt_set(c->priv_data, "preset", "ultrafast", 0);
      av_opt_set(c->priv_data, "tune", "zerolatency", 0);
      av_opt_set(c->priv_data, "profile", "high", 0);
      av_opt_set(c->priv_data, "forced-idr", "1", 0);
      // CABAC and 8×8 transforms make it a High-profile stream; the rest stays the fastest preset.
      av_opt_set(c->priv_data, "x264-params", "cabac=1:8x8dct=1:repeat-headers=1", 0);
    }
    const int status = avcodec_open2(c.get(), codec, nullptr);
    if (status < 0) return status;
    Frame picture(av_frame_alloc());
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = settings_.width;
    picture->height = settings_.height;
    if (av_frame_get_buffer(picture.get(), 0) < 0) return AVERROR(ENOMEM);
    Frame nv12;
    if (hardware) {
      // The upload wants the device's own layout.
      nv12.reset(av_frame_alloc());
      nv12->format = AV_PIX_FMT_NV12;
      nv12->width = settings_.width;
      nv12->height = settings_.height;
      if (av_frame_get_buffer(nv12.get(), 0) < 0) return AVERROR(ENOMEM);
    }
    context_ = std::move(c);
    picture_ = std::move(picture);
    nv12_ = std::move(nv12);
    if (!packet_) packet_.reset(av_packet_alloc());
    name_ = name;
    hardware_ = hardware;
    return 0;
  }

  EncoderSettings settings_;
  CodecContext context_;
  Frame picture_;
  Frame nv12_;
  Packet packet_;
  Scaler scaler_;
  int sourceWidth_ = 0, sourceHeight_ = 0;
  int64_t lastPts_ = -1;
  double openedAt_ = std::nan("");  // capture seconds of the first frame since the last open
  std::string name_;
  bool hardware_ = false;
  bool reopen_ = false;
};

}  // namespace

FfmpegEncoderFactory::FfmpegEncoderFactory(bool allowHardware) : allowHardware_(allowHardware) {
  // A session's picture buffers are megabytes each. By default the allocator
  // raises its mmap threshold once the first such buffer is freed, and from
  // the second session on they land in heaps that stay resident after it
  // ends. A fixed threshold keeps them mapped singly, returned when freed.
  // Threads that come and go with each session would also leave arenas of
  // their own behind, which trimming does not shrink: one arena serves all.
  static const bool settled = mallopt(M_MMAP_THRESHOLD, 1 << 20) == 1 && mallopt(M_ARENA_MAX, 1) == 1;
  (void)settled;
}

EncoderOpenResult FfmpegEncoderFactory::open(const EncoderSettings& settings) {
  av_log_set_level(AV_LOG_ERROR);
  auto encoder = std::make_unique<FfmpegEncoder>(settings);
  const int status = encoder->open(allowHardware_);
  if (status != 0) return {nullptr, status};
  return {std::move(encoder), 0};
}

}  // namespace lumora
