#pragma once
#include <cstdint>
#include <memory>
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
// picture's own matrix and range and interpolated chroma, scaled (bilinear) to
// `width` × `height` when they are given. False when the picture or the
// target is unusable.
bool convertPicture(const Picture& picture, RgbLayout layout, uint8_t* out, int stride, int width = 0,
                    int height = 0);

// The same conversion for a stream of pictures: swscale's set-up is kept
// while the sizes, layout and colour stay the same.
class PictureConverter {
 public:
  PictureConverter();
  ~PictureConverter();
  PictureConverter(const PictureConverter&) = delete;
  PictureConverter& operator=(const PictureConverter&) = delete;
  bool convert(const Picture& picture, RgbLayout layout, uint8_t* out, int stride, int width = 0, int height = 0);

 private:
  struct Setup;
  std::unique_ptr<Setup> setup_;
};

// The picture as packed RGB (3 bytes a pixel, rows of width × 3); empty on failure.
std::vector<uint8_t> pictureToRgb(const Picture& picture);

// Writes the picture as a PNG file; false when it cannot.
bool writePicturePng(const Picture& picture, const std::string& path);

}  // namespace lumora
