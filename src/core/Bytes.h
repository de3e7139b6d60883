#pragma once
#include <cstdint>
#include <vector>

namespace lumora {

// Raw bytes as they travel: frames, payloads, keys, datagrams.
using Bytes = std::vector<uint8_t>;

}  // namespace lumora
