#pragma once
#include <array>

#include "controller/PictureDecoder.h"

namespace lumora {

// rgb = matrix × (yuv − offset), samples as fractions of 255 (what a GPU
// reads from 8-bit textures). Limited range scales 16–235 and 16–240 to the
// full swing; full range only centres the chroma.
struct YuvToRgb {
  std::array<float, 9> matrix{};  // row-major: R, G, B rows over Y, U, V
  std::array<float, 3> offset{};
};
YuvToRgb yuvToRgb(const PictureColour& colour);

}  // namespace lumora
