/*
 * Each deleter hands the pointer to its matching libav free or unref call, and the aliases wrap
 * them in unique_ptr, so an early return frees whatever was allocated up to that point. The calls
 * that take a pointer to a pointer get the deleter's own copy, so only that copy is nulled.
 */
#pragma once
// Owning handles for the FFmpeg objects the encoder and decoder use.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libswscale/swscale.h>
}

#include <memory>

namespace lumora::ffmpeg {

struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
// Dropping a Buffer releases this one reference; the object it refers to lives on while other
// references remain.
struct BufferUnref {
  void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};

using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Scaler = std::unique_ptr<SwsContext, SwsFree>;
using Buffer = std::unique_ptr<AVBufferRef, BufferUnref>;

}  // namespace lumora::ffmpeg
