#pragma once
#include <optional>
#include <string>

#include "core/Bytes.h"

namespace lumora {

// The image file (PNG, SVG, XPM, …) drawn at `size` × `size` pixels and
// encoded as PNG; nothing when it cannot be read.
std::optional<Bytes> iconPng(const std::string& file, int size);

}  // namespace lumora
