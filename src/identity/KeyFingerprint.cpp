/*
 * Turns a 32-byte public key into a readable fingerprint by hashing it with SHA-256 and printing
 * the first 12 digest bytes as hex.
 */
#include "identity/KeyFingerprint.h"

#include "core/Crypto.h"

namespace lumora {

std::string keyFingerprint(std::span<const uint8_t> publicKey) {
  if (publicKey.size() != 32) return {};
  constexpr size_t kBytes = 12;  // 96 bits: no second key can be made to match
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto digest = crypto::sha256(publicKey);
  std::string out;
  for (size_t i = 0; i < kBytes; ++i) {
    // A space before every second byte makes groups of four hex digits.
    if (i > 0 && i % 2 == 0) out += ' ';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

std::string fingerprintLine(std::string_view fingerprint, bool english) {
  return std::string(english ? "Key fingerprint: " : "Dấu vân tay khoá: ") + std::string(fingerprint);
}

}  // namespace lumora
