#pragma once
#include <memory>
#include <string>
#include <vector>

#include "controller/PictureDecoder.h"
#include "platform/ffmpeg/PictureImage.h"

namespace lumora {

// A low-delay libavcodec decoder (H.264 or HEVC, one picture out per access
// unit, no frame threading).
std::unique_ptr<PictureDecoder> makeFfmpegDecoder();

}  // namespace lumora
