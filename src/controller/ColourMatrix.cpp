/*
 * Derives the YUV-to-RGB matrix and offset from a picture's matrix (BT.709, otherwise BT.601
 * weights) and its range, so that one offset subtraction and one multiply convert a sample.
 */
#include "controller/ColourMatrix.h"

namespace lumora {

YuvToRgb yuvToRgb(const PictureColour& colour) {
  const bool fullRange = colour.fullRange;
  const double kr = colour.matrix == ColourMatrix::bt709 ? 0.2126 : 0.299;
  const double kb = colour.matrix == ColourMatrix::bt709 ? 0.0722 : 0.114;
  const double kg = 1 - kr - kb;
  const double ys = fullRange ? 1.0 : 255.0 / 219.0;
  const double cs = fullRange ? 1.0 : 255.0 / 224.0;
  const double rv = 2 * (1 - kr), bu = 2 * (1 - kb);
  // For BT.709: rv 1.5748, bu 1.8556, gu ≈ −0.187 and gv ≈ −0.468, before range scaling.
  const double gu = -bu * kb / kg, gv = -rv * kr / kg;
  YuvToRgb out;
  out.matrix = {float(ys), 0.0f,          float(rv * cs),  //
                float(ys), float(gu * cs), float(gv * cs),  //
                float(ys), float(bu * cs), 0.0f};
  out.offset = {fullRange ? 0.0f : float(16.0 / 255.0), float(128.0 / 255.0), float(128.0 / 255.0)};
  return out;
}

}  // namespace lumora
