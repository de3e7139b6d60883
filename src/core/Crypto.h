#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/Bytes.h"

// Thin wrappers over OpenSSL 3 EVP; no OpenSSL type leaks out of here.
namespace lumora::crypto {

using Key32 = std::array<uint8_t, 32>;
using Signature64 = std::array<uint8_t, 64>;

// Bytes from the system's secure random source. Aborts if the source fails:
// continuing without randomness would make keys and nonces predictable.
void randomFill(std::span<uint8_t> out);
Bytes randomBytes(size_t count);
uint64_t randomUInt64();
// Uniform in 0 … bound-1 (bound > 0), by rejection sampling of 64-bit draws.
uint64_t randomBelow(uint64_t bound);

// Ed25519: a private key is its 32-byte seed.
Key32 ed25519NewPrivateKey();
Key32 ed25519PublicKey(const Key32& privateKey);
Signature64 ed25519Sign(const Key32& privateKey, std::span<const uint8_t> message);
bool ed25519Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature);

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);

// X25519: a private key is 32 random bytes (clamped by the curve code).
struct X25519KeyPair {
  Key32 privateKey;
  Key32 publicKey;
};
X25519KeyPair x25519NewKeyPair();
Key32 x25519PublicKey(const Key32& privateKey);
// Nothing when the peer key is not 32 bytes or the agreement fails (OpenSSL
// refuses small-order points that would give an all-zero secret).
std::optional<Key32> x25519(const Key32& privateKey, std::span<const uint8_t> peerPublic);

std::array<uint8_t, 32> hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message);
// HKDF-SHA-256 extract-then-expand; length 1 … 8160, otherwise an empty result.
Bytes hkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                 std::span<const uint8_t> info, size_t length);
Key32 hkdfSha256Key(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                    std::span<const uint8_t> info);

// False when the lengths differ; otherwise reads every byte pair, so the time
// taken does not depend on where the first difference is.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace lumora::crypto
