#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>

// CPace over ristretto255 (libsodium's group code): both sides derive a
// generator from the shared low-entropy secret and the session's context,
// exchange y·G, and arrive at the same point only when their secrets match.
// A captured exchange lets an eavesdropper or an active impostor test at most
// the one secret it used itself. Pure functions, thread-safe.
namespace lumora::cpace {

using Point = std::array<uint8_t, 32>;
using Scalar = std::array<uint8_t, 32>;

// G = ristretto255-from-hash(SHA-512("CPaceRistretto255" ‖ lv(secret) ‖ lv(channel) ‖ lv(session))),
// lv(x) = x's length as two big-endian bytes, then x. Each part up to 65,535 bytes.
Point generator(std::span<const uint8_t> secret, std::span<const uint8_t> channel, std::span<const uint8_t> session);

// A uniformly random non-zero scalar.
Scalar randomScalar();

// y·G; nothing when `base` is not a valid ristretto255 encoding or the
// product is the identity.
std::optional<Point> multiply(const Scalar& scalar, std::span<const uint8_t> base);

// A usable share: the canonical encoding of an element other than the identity.
bool isValidPoint(std::span<const uint8_t> point);

}  // namespace lumora::cpace
