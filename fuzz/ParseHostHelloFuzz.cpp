// A hello that parses must be exactly what its bytes say, and must verify.
#include <cstdlib>
#include <cstring>

#include "protocol/StreamSecurity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumora;
  const std::span<const uint8_t> bytes(data, size);
  (void)StreamSecurity::parseAuthProof(bytes);
  const auto hello = StreamSecurity::parseHostHello(bytes);
  if (!hello) return 0;
  // A parsed hello is version byte 2, a 32-byte challenge, a big-endian two-byte tag at 33 and 34,
  // then two 32-byte keys from 35 and 67.
  if (size < StreamSecurity::kHelloSize || data[0] != 2) std::abort();
  if (std::memcmp(hello->challenge.data(), data + 1, 32) != 0) std::abort();
  if (hello->tag != data[33] * 256 + data[34]) std::abort();
  if (std::memcmp(hello->ephPub.data(), data + 35, 32) != 0) std::abort();
  if (std::memcmp(hello->idPub.data(), data + 67, 32) != 0) std::abort();
  return 0;
}
