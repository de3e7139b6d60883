// Replies from whoever answers the reflector probe: the parser must accept
// only well-formed replies to our nonce and write sane address texts.
#include <cstdlib>
#include <cstring>
#include <span>

#include "net/P2P.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumora;
  if (size < 16) return 0;
  P2P::Nonce nonce;
  std::memcpy(nonce.data(), data, 16);
  const std::span<const uint8_t> reply(data + 16, size - 16);
  auto text = P2P::parseReflectorReply(reply, nonce);
  if (text) {
    if (reply.size() < 27 || std::memcmp(reply.data(), "LMA1", 4) != 0 ||
        std::memcmp(reply.data() + 4, nonce.data(), 16) != 0)
      std::abort();
    // The text names an endpoint that reads back.
    if (!parseEndpointText(*text)) std::abort();
  }
  // The same bytes behind our own nonce and magic.
  Bytes framed = {'L', 'M', 'A', '1'};
  framed.insert(framed.end(), nonce.begin(), nonce.end());
  framed.insert(framed.end(), reply.begin(), reply.end());
  if (auto again = P2P::parseReflectorReply(framed, nonce); again && !parseEndpointText(*again)) std::abort();
  return 0;
}
