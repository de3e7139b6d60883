/*
 * Builds the reflector's answer: the request's first 20 bytes echoed back, then a family byte, the
 * address it saw and the port in network byte order. An IPv4-mapped address is reduced to its last
 * four bytes.
 */
#include "pairing/ReflectorReply.h"

#include <algorithm>

namespace lumora::pairing {

std::optional<Bytes> reflectorReply(std::span<const uint8_t> request, std::span<const uint8_t> address,
                                    uint16_t port) {
  static constexpr uint8_t kMagic[] = {'L', 'M', 'A', '1'};
  static constexpr uint8_t kMappedPrefix[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (request.size() < 20 || !std::equal(kMagic, kMagic + 4, request.begin())) return std::nullopt;
  if (address.size() == 16 && std::equal(kMappedPrefix, kMappedPrefix + 12, address.begin()))
    address = address.subspan(12);
  if (address.size() != 4 && address.size() != 16) return std::nullopt;

  Bytes reply(request.begin(), request.begin() + 20);
  reply.push_back(address.size() == 4 ? 4 : 6);
  reply.insert(reply.end(), address.begin(), address.end());
  reply.push_back(static_cast<uint8_t>(port >> 8));
  reply.push_back(static_cast<uint8_t>(port));
  // An IPv4 reply is 27 bytes and an IPv6 reply 39, so shorter requests get no answer.
  if (reply.size() > request.size()) return std::nullopt;
  return reply;
}

}  // namespace lumora::pairing
