#include "core/Cpace.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace lumora::cpace {
namespace {

constexpr std::string_view kDomain = "CPaceRistretto255";

void ready() {
  // Thread-safe and idempotent; failing means no usable random source.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

void absorb(crypto_hash_sha512_state& state, std::span<const uint8_t> part) {
  const uint8_t length[2] = {uint8_t(part.size() >> 8), uint8_t(part.size())};
  crypto_hash_sha512_update(&state, length, sizeof length);
  crypto_hash_sha512_update(&state, part.data(), part.size());
}

}  // namespace

Point generator(std::span<const uint8_t> secret, std::span<const uint8_t> channel, std::span<const uint8_t> session) {
  ready();
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, reinterpret_cast<const uint8_t*>(kDomain.data()), kDomain.size());
  absorb(state, secret.first(std::min<size_t>(secret.size(), 0xffff)));
  absorb(state, channel.first(std::min<size_t>(channel.size(), 0xffff)));
  absorb(state, session.first(std::min<size_t>(session.size(), 0xffff)));
  uint8_t digest[crypto_hash_sha512_BYTES];
  crypto_hash_sha512_final(&state, digest);
  Point point{};
  crypto_core_ristretto255_from_hash(point.data(), digest);
  sodium_memzero(digest, sizeof digest);
  return point;
}

Scalar randomScalar() {
  ready();
  Scalar scalar{};
  // libsodium draws in 1 … L-1, never zero.
  crypto_core_ristretto255_scalar_random(scalar.data());
  return scalar;
}

std::optional<Point> multiply(const Scalar& scalar, std::span<const uint8_t> base) {
  // libsodium alone would take an encoding with the top bit set as the same
  // element without it: one share would have two encodings.
  if (!isValidPoint(base)) return std::nullopt;
  Point out{};
  // Refuses an identity result.
  if (crypto_scalarmult_ristretto255(out.data(), scalar.data(), base.data()) != 0) return std::nullopt;
  return out;
}

bool isValidPoint(std::span<const uint8_t> point) {
  ready();
  if (point.size() != crypto_core_ristretto255_BYTES) return false;
  // Above 2^255 is never canonical (RFC 9496), though libsodium's check lets
  // the top bit through; the identity is a valid element but no usable share.
  if ((point[31] & 0x80) != 0 || sodium_is_zero(point.data(), point.size())) return false;
  return crypto_core_ristretto255_is_valid_point(point.data()) == 1;
}

}  // namespace lumora::cpace
