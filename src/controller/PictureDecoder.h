#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/Base64.h"

namespace lumora {

enum class VideoCodec { h264, hevc };

// The stream's format: the codec and its parameter sets (without start codes).
struct VideoFormat {
  VideoCodec codec = VideoCodec::h264;
  Bytes vps, sps, pps;
  bool operator==(const VideoFormat&) const = default;
};

// How a picture's Y′CbCr maps to RGB, as the stream signals it. A stream that
// says nothing is BT.601 with limited (16–235) range.
enum class ColourMatrix { bt601, bt709 };
struct PictureColour {
  ColourMatrix matrix = ColourMatrix::bt601;
  bool fullRange = false;
  bool operator==(const PictureColour&) const = default;
};

// A decoded picture in planar 4:2:0 (chroma planes half size, rounded up);
// `owner` keeps the planes alive.
struct Picture {
  int width = 0;
  int height = 0;
  std::array<const uint8_t*, 3> planes{};
  std::array<int, 3> strides{};
  PictureColour colour;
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

}  // namespace lumora
