#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Bytes.h"

namespace lumora {

// Standard alphabet with padding, no line breaks.
std::string base64Encode(const uint8_t* data, size_t size);
inline std::string base64Encode(const Bytes& bytes) { return base64Encode(bytes.data(), bytes.size()); }

// Strict: nothing for characters outside the alphabet, wrong padding or length.
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace lumora
