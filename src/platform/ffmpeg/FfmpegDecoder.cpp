/*
 * Decodes H.264 or HEVC access units with libavcodec into 8-bit 4:2:0 pictures that borrow the
 * decoded frame's planes. configure() must succeed before decode() does anything; it opens a codec
 * context from the stream's parameter sets and allocates a reusable packet. Each decode() copies
 * one access unit into that packet, sends it and drains every ready frame. 4:2:0 frames pass
 * straight through, and other formats are converted with a cached swscale context.
 */
#include "platform/ffmpeg/FfmpegDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "platform/ffmpeg/FfmpegHandles.h"


namespace lumora {

namespace {

using namespace ffmpeg;

// Fixed-size frames hold at most this many pixels (8K); larger claims are refused.
constexpr int64_t kMaxPixels = 7680LL * 4320LL;

// What the stream signals; anything but BT.709 is taken as BT.601.
PictureColour colourOf(const AVFrame& frame) {
  PictureColour colour;
  colour.matrix = frame.colorspace == AVCOL_SPC_BT709 ? ColourMatrix::bt709 : ColourMatrix::bt601;
  // The JPEG variant of 4:2:0 implies full range even when the range field is unset.
  colour.fullRange = frame.color_range == AVCOL_RANGE_JPEG || frame.format == AV_PIX_FMT_YUVJ420P;
  return colour;
}

Picture pictureOf(Frame frame, PictureColour colour) {
  Picture picture;
  picture.width = frame->width;
  picture.height = frame->height;
  picture.colour = colour;
  for (int i = 0; i < 3; ++i) {
    picture.planes[i] = frame->data[i];
    picture.strides[i] = frame->linesize[i];
  }
  // The planes point into the frame's buffers, so the frame is freed only when the last Picture
  // copy drops its owner.
  std::shared_ptr<AVFrame> owner(frame.release(), [](AVFrame* f) { av_frame_free(&f); });
  picture.owner = owner;
  return picture;
}

class FfmpegDecoder final : public PictureDecoder {
 public:
  bool configure(const VideoFormat& format) override {
    // Any codec other than HEVC is decoded as H.264.
    const AVCodecID id = format.codec == VideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec) return false;
    CodecContext c(avcodec_alloc_context3(codec));
    if (!c) return false;
    // The parameter sets as extradata: the decoder reads them when it opens
    // and refuses to open on sets it cannot use.
    Bytes sets;
    // Each set gets a four-byte start code, and empty sets are skipped.
    for (const Bytes* set : {&format.vps, &format.sps, &format.pps}) {
      if (set->empty()) continue;
      sets.insert(sets.end(), {0, 0, 0, 1});
      sets.insert(sets.end(), set->begin(), set->end());
    }
    // libavcodec requires zeroed padding after extradata, hence av_mallocz with the extra bytes.
    c->extradata = static_cast<uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!c->extradata) return false;
    std::copy(sets.begin(), sets.end(), c->extradata);
    c->extradata_size = static_cast<int>(sets.size());
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c->flags2 |= AV_CODEC_FLAG2_FAST;
    // Frame threads hold pictures back; slice threads do not.
    c->thread_count = 2;
    c->thread_type = FF_THREAD_SLICE;
    // On failure, context_ is left unchanged, so a previously configured decoder stays in use.
    if (avcodec_open2(c.get(), codec, nullptr) < 0) return false;
    context_ = std::move(c);
    if (!packet_) packet_.reset(av_packet_alloc());
    return true;
  }

  bool decode(std::span<const uint8_t> accessUnit, std::optional<Picture>& picture) override {
    // Returns false before configure() has succeeded. picture is left untouched when the unit
    // yields no frame.
    if (!context_) return false;
    return send(accessUnit, picture);
  }

  void flush() override {
    if (context_) avcodec_flush_buffers(context_.get());
  }

 private:
  bool send(std::span<const uint8_t> data, std::optional<Picture>& picture) {
    // An empty unit is a no-op that succeeds.
    if (data.empty()) return true;
    if (av_new_packet(packet_.get(), static_cast<int>(data.size())) < 0) return false;
    std::copy(data.begin(), data.end(), packet_->data);
    const int status = avcodec_send_packet(context_.get(), packet_.get());
    // The reused packet is unreferenced right after sending, so only one copy of the unit is held
    // at a time.
    av_packet_unref(packet_.get());
    // EAGAIN on send is tolerated, and ready frames are drained anyway. When several frames come
    // out, picture holds the last one.
    if (status < 0 && status != AVERROR(EAGAIN)) return false;
    for (;;) {
      Frame frame(av_frame_alloc());
      const int got = avcodec_receive_frame(context_.get(), frame.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
      if (got < 0) return false;
      // A non-positive size or one above the 8K limit fails the whole call.
      if (frame->width <= 0 || frame->height <= 0 ||
          static_cast<int64_t>(frame->width) * frame->height > kMaxPixels)
        return false;
      if (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P) {
        const auto colour = colourOf(*frame);
        picture = pictureOf(std::move(frame), colour);
      } else {
        picture = convert(*frame);
        if (!picture) return false;
      }
    }
    return true;
  }

  // Anything else the decoder produces (4:4:4, 10-bit) becomes 8-bit 4:2:0.
  std::optional<Picture> convert(const AVFrame& source) {
    // sws_getCachedContext reuses the context when sizes and formats match and otherwise replaces
    // it. Ownership therefore leaves scaler_ for the call and returns with the result.
    scaler_.reset(sws_getCachedContext(scaler_.release(), source.width, source.height,
                                       static_cast<AVPixelFormat>(source.format), source.width, source.height,
                                       AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scaler_) return std::nullopt;
    Frame out(av_frame_alloc());
    out->format = AV_PIX_FMT_YUV420P;
    out->width = source.width;
    out->height = source.height;
    // Alignment 0 lets libavutil choose the alignment for the current CPU.
    if (av_frame_get_buffer(out.get(), 0) < 0) return std::nullopt;
    sws_scale(scaler_.get(), source.data, source.linesize, 0, source.height, out->data, out->linesize);
    // The scaler keeps the matrix and range; only the layout changes.
    return pictureOf(std::move(out), colourOf(source));
  }

  CodecContext context_;
  Packet packet_;
  Scaler scaler_;
};

}  // namespace

std::unique_ptr<PictureDecoder> makeFfmpegDecoder() {
  // Damaged input is expected and handled; the library need not narrate it.
  av_log_set_level(AV_LOG_FATAL);
  return std::make_unique<FfmpegDecoder>();
}

}  // namespace lumora
