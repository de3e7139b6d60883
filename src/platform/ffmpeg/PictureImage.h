#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "controller/PictureDecoder.h"

namespace lumora {

// Packed 8-bit pixel layouts a picture can be turned into.
enum class RgbLayout {
  rgb24,  // R G B
  bgra,   // B G R A, alpha 255 (QImage::Format_RGB32/ARGB32 on little-endian)
  rgba,   // R G B A, alpha 255
};

constexpr int bytesPerPixel(RgbLayout layout) { return layout == RgbLayout::rgb24 ? 3 : 4; }

// Converts the picture into `out` (height rows `stride` bytes apart) with the
// picture's own matrix and range and interpolated chroma. False when the
// picture or the target is unusable.
bool convertPicture(const Picture& picture, RgbLayout layout, uint8_t* out, int stride);

// The picture as packed RGB (3 bytes a pixel, rows of width × 3); empty on failure.
std::vector<uint8_t> pictureToRgb(const Picture& picture);

// Writes the picture as a PNG file; false when it cannot.
bool writePicturePng(const Picture& picture, const std::string& path);

}  // namespace lumora
