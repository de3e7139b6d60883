/*
 * Turns decoded 4:2:0 pictures into packed RGB with libswscale, and from there into PNG files.
 * PictureConverter keeps one swscale context in its Setup and rebuilds it only when the source
 * size, target size, layout or colour changes. convertPicture builds a throwaway converter for
 * each call. pictureToRgb sizes a tight rgb24 buffer for that conversion, and writePicturePng
 * feeds the buffer to libavcodec's PNG encoder and writes the result to a file.
 */
#include "platform/ffmpeg/PictureImage.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>

#include "core/AtomicFile.h"
#include "platform/ffmpeg/FfmpegHandles.h"

namespace lumora {

namespace {

using namespace ffmpeg;

// Maps each layout to the swscale format with the same byte order; the final return only covers a
// value outside the enumerators.
AVPixelFormat formatOf(RgbLayout layout) {
  switch (layout) {
    case RgbLayout::rgb24:
      return AV_PIX_FMT_RGB24;
    case RgbLayout::bgra:
      return AV_PIX_FMT_BGRA;
    case RgbLayout::rgba:
      return AV_PIX_FMT_RGBA;
  }
  return AV_PIX_FMT_RGB24;
}

}  // namespace

// The cached swscale context together with the parameters it was built for; convert compares these
// to decide whether it can reuse it.
struct PictureConverter::Setup {
  Scaler scaler;
  int fromWidth = 0, fromHeight = 0, toWidth = 0, toHeight = 0;
  RgbLayout layout = RgbLayout::rgb24;
  PictureColour colour;
};

PictureConverter::PictureConverter() = default;
PictureConverter::~PictureConverter() = default;

bool PictureConverter::convert(const Picture& picture, RgbLayout layout, uint8_t* out, int stride, int width,
                               int height) {
  if (picture.width <= 0 || picture.height <= 0 || !out || width < 0 || height < 0) return false;
  // Every plane pointer must be set, since the YUV420P source is read from all of its planes.
  for (const auto* plane : picture.planes)
    if (!plane) return false;
  // Zero in either width or height means no scaling: both take the picture's own size. A 1920×1080
  // picture with width 0 and height 500 comes out at 1920×1080.
  if (width == 0 || height == 0) width = picture.width, height = picture.height;
  // A row must hold width pixels of the layout: bgra at width 640 needs a stride of at least 2560
  // bytes.
  if (stride < width * bytesPerPixel(layout)) return false;
  const bool same = setup_ && setup_->fromWidth == picture.width && setup_->fromHeight == picture.height &&
                    setup_->toWidth == width && setup_->toHeight == height && setup_->layout == layout &&
                    setup_->colour == picture.colour;
  if (!same) {
    // Dropped before the rebuild, so a failed rebuild leaves nothing cached and the next call
    // tries again.
    setup_.reset();
    // Accurate rounding keeps swscale off its nearest-chroma shortcut; full
    // chroma interpolation upsamples the half-width chroma instead of repeating
    // it. Scaled for the screen, bilinear costs a fifth less than bicubic.
    const int filter = width == picture.width && height == picture.height ? SWS_BICUBIC : SWS_BILINEAR;
    Scaler scaler(sws_getContext(picture.width, picture.height, AV_PIX_FMT_YUV420P, width, height, formatOf(layout),
                                 filter | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr));
    if (!scaler) return false;
    // Only bt709 selects the 709 matrix; every other matrix uses 601. The source range follows the
    // picture. The RGB side is full range, with brightness 0 and contrast and saturation at 1.0 in
    // 16.16 fixed point.
    const int space = picture.colour.matrix == ColourMatrix::bt709 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    if (sws_setColorspaceDetails(scaler.get(), sws_getCoefficients(space), picture.colour.fullRange ? 1 : 0,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16) < 0)
      return false;
    setup_ = std::make_unique<Setup>(
        Setup{std::move(scaler), picture.width, picture.height, width, height, layout, picture.colour});
  }
  // Packed RGB has a single plane; the other entries stay null.
  uint8_t* dst[4] = {out, nullptr, nullptr, nullptr};
  const int dstStride[4] = {stride, 0, 0, 0};
  // sws_scale returns the number of output rows written, so success means all height rows were
  // produced.
  return sws_scale(setup_->scaler.get(), picture.planes.data(), picture.strides.data(), 0, picture.height, dst,
                   dstStride) == height;
}

bool convertPicture(const Picture& picture, RgbLayout layout, uint8_t* out, int stride, int width, int height) {
  PictureConverter converter;
  return converter.convert(picture, layout, out, stride, width, height);
}

std::vector<uint8_t> pictureToRgb(const Picture& picture) {
  if (picture.width <= 0 || picture.height <= 0) return {};
  // Rows are packed tightly at width × 3 bytes, which is the stride passed below.
  std::vector<uint8_t> rgb(static_cast<size_t>(picture.width) * picture.height * 3);
  if (!convertPicture(picture, RgbLayout::rgb24, rgb.data(), picture.width * 3)) return {};
  return rgb;
}

bool writePicturePng(const Picture& picture, const std::string& path) {
  auto rgb = pictureToRgb(picture);
  if (rgb.empty()) return false;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (!codec) return false;
  CodecContext c(avcodec_alloc_context3(codec));
  if (!c) return false;
  c->width = picture.width;
  c->height = picture.height;
  c->pix_fmt = AV_PIX_FMT_RGB24;
  c->time_base = AVRational{1, 1};
  if (avcodec_open2(c.get(), codec, nullptr) < 0) return false;
  Frame frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_RGB24;
  frame->width = picture.width;
  frame->height = picture.height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return false;
  // The frame's linesize may be padded beyond width × 3, so rows are copied one at a time rather
  // than as one block.
  for (int y = 0; y < picture.height; ++y)
    std::copy_n(rgb.data() + static_cast<size_t>(y) * picture.width * 3, picture.width * 3,
                frame->data[0] + static_cast<size_t>(y) * frame->linesize[0]);
  frame->pts = 0;
  if (avcodec_send_frame(c.get(), frame.get()) < 0) return false;
  // Sending null flushes the encoder, so the loop below receives the packet it is holding.
  avcodec_send_frame(c.get(), nullptr);
  Packet packet(av_packet_alloc());
  Bytes png;
  while (avcodec_receive_packet(c.get(), packet.get()) == 0) {
    png.insert(png.end(), packet->data, packet->data + packet->size);
    av_packet_unref(packet.get());
  }
  // No packet at all means encoding failed, and nothing is written.
  if (png.empty()) return false;
  return writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), 0644);
}

}  // namespace lumora
