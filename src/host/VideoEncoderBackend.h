#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/Bytes.h"
#include "host/ScreenSource.h"

namespace lumora {

constexpr uint32_t fourCC(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) | (uint32_t(uint8_t(code[2])) << 8) |
         uint32_t(uint8_t(code[3]));
}
constexpr uint32_t kCodecH264 = fourCC("avc1");
constexpr uint32_t kCodecHEVC = fourCC("hvc1");

struct EncoderSettings {
  int width = 0;   // output size, even
  int height = 0;
  int fps = 30;
  int bitrate = 3'000'000;
  int keyframeIntervalSeconds = 4;
  uint32_t codec = kCodecH264;  // kCodecHEVC or anything else for H.264
};

// One encoded access unit as the encoder wrote it (Annex B, 3- or 4-byte
// start codes, parameter sets in band on keyframes).
struct EncodedPacket {
  Bytes data;
  bool keyframe = false;
  double seconds = 0;
};

// A running compression session. Not thread-safe: the owner serialises calls.
class VideoEncoderBackend {
 public:
  virtual ~VideoEncoderBackend() = default;
  // Scales the frame to the output size; `grayscale` sends the luma alone.
  // Packets come out through `out` (zero or more per call).
  virtual void encode(const CapturedFrame& frame, bool forceKeyframe, bool grayscale,
                      const std::function<void(EncodedPacket)>& out) = 0;
  // Average bitrate, and at most bitsPerSecond/8 bytes in any one second.
  virtual void setBitrate(int bitsPerSecond) = 0;
  virtual std::string name() const = 0;
};

struct EncoderOpenResult {
  std::unique_ptr<VideoEncoderBackend> encoder;
  int status = 0;  // the failure code when `encoder` is absent
};

class VideoEncoderFactory {
 public:
  virtual ~VideoEncoderFactory() = default;
  virtual EncoderOpenResult open(const EncoderSettings& settings) = 0;
};

}  // namespace lumora
