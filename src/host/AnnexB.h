#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "core/Bytes.h"

namespace lumora {

// NAL units of an encoder's Annex-B output, which may use 3- or 4-byte start
// codes. Bytes before the first start code are dropped.
std::vector<std::span<const uint8_t>> splitEncoderOutput(std::span<const uint8_t> data);

// Appends 00 00 00 01 and the unit.
void appendWithStartCode(Bytes& out, std::span<const uint8_t> unit);

// Whether a NAL unit is a parameter set of the codec (H.264: SPS, PPS;
// HEVC: VPS, SPS, PPS).
bool isParameterSet(std::span<const uint8_t> unit, bool hevc);

}  // namespace lumora
