#pragma once
#include "host/VideoEncoderBackend.h"

namespace lumora {

// Compression sessions on libavcodec: h264_vaapi / hevc_vaapi when a VAAPI
// render node works, else libx264 (High profile) or libx265, tuned for zero
// latency without B-frames; libswscale turns the BGRA capture into 4:2:0 at
// the output size.
class FfmpegEncoderFactory final : public VideoEncoderFactory {
 public:
  // `allowHardware` false keeps to the software encoders.
  explicit FfmpegEncoderFactory(bool allowHardware = true);
  EncoderOpenResult open(const EncoderSettings& settings) override;

 private:
  bool allowHardware_;
};

}  // namespace lumora
