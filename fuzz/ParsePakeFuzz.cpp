// The CPace pieces a peer controls: the trailer after a hello, the
// controller's answer and the points inside both. Whatever the bytes, the
// parsers answer without crashing, and a trailer is only ever `offered` when
// its share is a valid point signed by the hello's key.
#include <cstdlib>
#include <cstring>

#include "core/Cpace.h"
#include "protocol/PakeHandshake.h"

namespace {

using namespace lumora;

// A genuine hello, so that the fuzzer's bytes reach the trailer checks.
struct Fixed {
  Fixed() {
    signingKey.fill(7);
    auto pending = StreamSecurity::beginPakeHandshake(678, signingKey, "482916", "123456782");
    if (!pending) std::abort();
    encoded = pending->encoded;
    hello = pending->hello;
  }
  crypto::Key32 signingKey{};
  Bytes encoded;
  StreamSecurity::HostHello hello;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixed fixed;
  const std::span<const uint8_t> bytes(data, size);
  if (auto proof = StreamSecurity::parsePakeProof(bytes)) {
    if (size < StreamSecurity::kPakeProofSize || std::memcmp(proof->share.data(), data + 32, 32) != 0) std::abort();
    const bool valid = cpace::isValidPoint(proof->share);
    if (cpace::multiply(cpace::randomScalar(), proof->share) && !valid) std::abort();
  }
  // The fuzzer's bytes as the trailer of the genuine hello.
  Bytes challenge(fixed.encoded.begin(), fixed.encoded.begin() + StreamSecurity::kHelloSize);
  challenge.insert(challenge.end(), data, data + size);
  const auto trailer = StreamSecurity::parsePakeTrailer(challenge, fixed.hello);
  if (trailer.offer == StreamSecurity::PakeOffer::offered) {
    // Only the genuine trailer verifies under the fixed key.
    if (challenge.size() < fixed.encoded.size() ||
        std::memcmp(challenge.data(), fixed.encoded.data(), fixed.encoded.size()) != 0)
      std::abort();
  }
  return 0;
}
