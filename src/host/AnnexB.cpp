/*
 * Splits Annex-B streams into NAL units by scanning for 00 00 01 start codes, returning views into
 * the caller's buffer, which must outlive the result. appendWithStartCode writes units back with
 * the 4-byte code, and isParameterSet reads the type from the unit's first byte.
 */
#include "host/AnnexB.h"

namespace lumora {

std::vector<std::span<const uint8_t>> splitEncoderOutput(std::span<const uint8_t> data) {
  std::vector<std::span<const uint8_t>> units;
  const size_t n = data.size();
  size_t unitStart = 0;
  bool inUnit = false;
  size_t i = 0;
  while (i + 3 <= n) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      // A 4-byte start code's leading zero belongs to the code, not the unit.
      size_t end = i;
      // For 00 00 01 AA 00 00 00 01 BB the zero before the second code is trimmed, giving units AA
      // and BB.
      if (end > unitStart && data[end - 1] == 0) --end;
      if (inUnit && end > unitStart) units.push_back(data.subspan(unitStart, end - unitStart));
      unitStart = i + 3;
      inUnit = true;
      i += 3;
    } else {
      ++i;
    }
  }
  if (inUnit && n > unitStart) {
    size_t end = n;
    units.push_back(data.subspan(unitStart, end - unitStart));
  }
  return units;
}

void appendWithStartCode(Bytes& out, std::span<const uint8_t> unit) {
  static constexpr uint8_t kStart[] = {0, 0, 0, 1};
  out.insert(out.end(), std::begin(kStart), std::end(kStart));
  out.insert(out.end(), unit.begin(), unit.end());
}

bool isParameterSet(std::span<const uint8_t> unit, bool hevc) {
  if (unit.empty()) return false;
  if (hevc) {
    // HEVC keeps the type in bits 1 to 6, where 32 to 34 are parameter sets; H.264 uses the low
    // five bits.
    const int type = (unit[0] >> 1) & 0x3F;
    return type >= 32 && type <= 34;
  }
  const int type = unit[0] & 0x1F;
  return type == 7 || type == 8;
}

}  // namespace lumora
