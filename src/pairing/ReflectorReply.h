#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/Bytes.h"

namespace lumora::pairing {

// The address reflector's answer to one datagram: "LMA1", the request's
// 16-byte nonce, the family (4 or 6), the address and the port it saw.
// Nothing for datagrams that are not requests, and nothing when the answer
// would be larger than the request (the reflector must not amplify).
// `address` is 4 or 16 bytes; an IPv4-mapped IPv6 address is answered as IPv4.
std::optional<Bytes> reflectorReply(std::span<const uint8_t> request, std::span<const uint8_t> address,
                                    uint16_t port);

}  // namespace lumora::pairing
