#pragma once
#include <memory>
#include <string>
#include <vector>

#include "controller/VideoDecoder.h"

namespace lumora {

// A low-delay libavcodec decoder (H.264 or HEVC, one picture out per access
// unit, no frame threading).
std::unique_ptr<PictureDecoder> makeFfmpegDecoder();

// The picture as packed RGB (3 bytes a pixel, rows of width × 3).
std::vector<uint8_t> pictureToRgb(const Picture& picture);

// Writes the picture as a PNG file; false when it cannot.
bool writePicturePng(const Picture& picture, const std::string& path);

}  // namespace lumora
