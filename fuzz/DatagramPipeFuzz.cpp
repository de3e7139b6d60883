// Datagrams from a punched peer, in any order and with any header: parsing,
// reassembly and putting messages back in order must hold their invariants
// and never take more than a message's worth of memory per fragment.
#include <cstdlib>
#include <span>

#include "net/DatagramPipe.h"
#include "net/MessageOrder.h"

namespace {

using namespace lumora;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Records: one byte of elapsed time (in 10 ms), a two-byte length, that many bytes.
  DatagramPipe::Reassembler reassembler;
  MessageOrder order;
  size_t handedOn = 0, completed = 0;
  auto now = Clock::Steady(std::chrono::hours(1));
  std::span<const uint8_t> rest(data, size);
  while (rest.size() >= 3) {
    now += std::chrono::milliseconds(10 * rest[0]);
    const size_t length = std::min<size_t>((rest[1] << 8) | rest[2], rest.size() - 3);
    const auto datagram = rest.subspan(3, length);
    rest = rest.subspan(3 + length);

    auto parsed = DatagramPipe::Header::parse(datagram);
    if (parsed) {
      const auto& h = parsed->header;
      check(h.total == 0 || h.index < h.total);
      check(parsed->payload.size() + DatagramPipe::kHeaderSize == datagram.size());
    } else if (datagram.size() >= DatagramPipe::kHeaderSize) {
      // Only an index at or beyond a non-zero total is refused.
      const unsigned index = (datagram[5] << 8) | datagram[6], total = (datagram[7] << 8) | datagram[8];
      check(total > 0 && index >= total);
    }
    auto result = reassembler.accept(datagram, now);
    if (result.message) {
      check(parsed && parsed->header.total > 0);
      check(result.message->size() <= size_t(parsed->header.total) * 65535);
      ++completed;
      handedOn += order.accept(parsed->header.messageID, parsed->header.needsAck, std::move(*result.message), now).size();
    }
    handedOn += order.expire(now).size();
    // Nothing is handed on twice, and what is held stays bounded.
    check(handedOn + order.heldCount() <= completed);
    check(order.heldCount() <= MessageOrder::kMaxHeld);
    if (result.acknowledge) check(parsed && parsed->header.needsAck && *result.acknowledge == parsed->header.messageID);
    check(reassembler.takeFramesLost() >= 0);
  }
  // What was cut must come back whole.
  if (size > 0 && size <= 5000) {
    DatagramPipe::Reassembler again;
    auto frames = DatagramPipe::frames(std::span(data, size), 7, true);
    std::optional<Bytes> whole;
    for (auto it = frames.rbegin(); it != frames.rend(); ++it)
      if (auto r = again.accept(*it, now); r.message) whole = r.message;
    check(whole && *whole == Bytes(data, data + size));
  }
  return 0;
}
