#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lumora {

// The short form of a host's public identity key that people read to each
// other to compare: the first 12 bytes of SHA-256(key) as 24 upper-case hex
// digits in six groups of four, "A1B2 C3D4 E5F6 0718 293A 4B5C". Empty for
// a key that is not 32 bytes.
std::string keyFingerprint(std::span<const uint8_t> publicKey);

// The line the windows show it on, in Vietnamese or English.
std::string fingerprintLine(std::string_view fingerprint, bool english);

}  // namespace lumora
