/*
 * Cuts messages into numbered datagrams with a 9-byte big-endian header and puts them back
 * together. frames() and controlPacket() build datagrams, and Header::parse reads them back. The
 * Reassembler collects fragments by message ID. It gives up messages that pass their deadline or
 * exceed the count and byte limits. It remembers completed IDs for a while, so resends are
 * acknowledged again but not delivered twice.
 */
#include "net/DatagramPipe.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/Crypto.h"

namespace lumora::DatagramPipe {

namespace {

void putHeader(Bytes& out, bool needsAck, uint32_t id, uint16_t index, uint16_t total) {
  out.push_back(needsAck ? 1 : 0);
  out.push_back(static_cast<uint8_t>(id >> 24));
  out.push_back(static_cast<uint8_t>(id >> 16));
  out.push_back(static_cast<uint8_t>(id >> 8));
  out.push_back(static_cast<uint8_t>(id));
  out.push_back(static_cast<uint8_t>(index >> 8));
  out.push_back(static_cast<uint8_t>(index));
  out.push_back(static_cast<uint8_t>(total >> 8));
  out.push_back(static_cast<uint8_t>(total));
}

}  // namespace

std::optional<Header::Parsed> Header::parse(std::span<const uint8_t> d) {
  if (d.size() < kHeaderSize) return std::nullopt;
  Header h;
  h.needsAck = (d[0] & 1) != 0;
  h.messageID = (uint32_t(d[1]) << 24) | (uint32_t(d[2]) << 16) | (uint32_t(d[3]) << 8) | uint32_t(d[4]);
  h.index = static_cast<uint16_t>((d[5] << 8) | d[6]);
  // With the check below, total 3 admits only indexes 0 to 2.
  h.total = static_cast<uint16_t>((d[7] << 8) | d[8]);
  // Unsigned on purpose: total 0 (control) wraps to the largest value and passes.
  if (uint32_t(h.index) > uint32_t(uint16_t(h.total - 1))) return std::nullopt;
  return Parsed{h, d.subspan(kHeaderSize)};
}

std::vector<Bytes> frames(std::span<const uint8_t> message, uint32_t messageID, bool needsAck) {
  const size_t n = message.size();
  if (n > kMaxMessage) return {};  // more than 65,535 fragments
  // 2,500 bytes give (2,500 + 1,199) / 1,200 = 3 datagrams of 1,200, 1,200 and 100 bytes. An empty
  // message still gets one header-only datagram with total 1.
  const size_t count = n == 0 ? 1 : (n + kFragmentPayload - 1) / kFragmentPayload;
  std::vector<Bytes> out;
  out.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    const size_t begin = k * kFragmentPayload;
    const size_t end = std::min(n, begin + kFragmentPayload);
    Bytes datagram;
    datagram.reserve(kHeaderSize + end - begin);
    putHeader(datagram, needsAck, messageID, static_cast<uint16_t>(k), static_cast<uint16_t>(count));
    datagram.insert(datagram.end(), message.begin() + begin, message.begin() + end);
    out.push_back(std::move(datagram));
  }
  return out;
}

Bytes controlPacket(uint32_t messageID) {
  Bytes out;
  out.reserve(kHeaderSize);
  // Index 0 and total 0 mark it as a control datagram.
  putHeader(out, false, messageID, 0, 0);
  return out;
}

Reassembler::Reassembler() : completed_(0, IdHash{crypto::randomUInt64()}) {}

size_t Reassembler::IdHash::operator()(uint32_t id) const {
  // splitmix64's finaliser over the keyed ID.
  uint64_t z = key ^ id;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return static_cast<size_t>(z ^ (z >> 31));
}

// Every removal of an unfinished message goes through here, so the byte total and the deadline
// index stay in step with inProgress_.
void Reassembler::drop(std::map<uint32_t, Partial>::iterator it) {
  inProgressBytes_ -= it->second.bytes;
  byDeadline_.erase(it->second.byDeadline);
  inProgress_.erase(it);
}

void Reassembler::giveUpOldest() {
  // Requires at least one unfinished message; the one with the earliest deadline is given up.
  drop(inProgress_.find(byDeadline_.begin()->second));
  ++framesLost_;
}

Reassembler::Result Reassembler::accept(std::span<const uint8_t> datagram, Clock::Steady now) {
  auto parsed = Header::parse(datagram);
  if (!parsed || parsed->header.total == 0 || parsed->payload.size() > kFragmentPayload) return {};
  const Header& h = parsed->header;

  while (!byDeadline_.empty() && byDeadline_.begin()->first < now) giveUpOldest();

  // Forgetting runs before the duplicate check, so an ID completed more than 10 s ago starts a new
  // message again.
  forgetCompletedBefore(now - kCompletedMemory);
  if (completed_.contains(h.messageID)) {
    // Its acknowledgement was probably lost: say it again, deliver nothing.
    Result r;
    if (h.needsAck) r.acknowledge = h.messageID;
    return r;
  }

  auto it = inProgress_.find(h.messageID);
  if (it == inProgress_.end()) {
    if (inProgress_.size() >= kMaxUnfinished) giveUpOldest();
    it = inProgress_.try_emplace(h.messageID).first;
    Partial& p = it->second;
    p.total = h.total;
    p.needsAck = h.needsAck;
    // Deadlines only grow with time, so the hint makes this insertion O(1).
    p.byDeadline = byDeadline_.emplace_hint(byDeadline_.end(), now + kReassemblyDeadline, h.messageID);
  }
  Partial& p = it->second;
  // Fragments of one ID that disagree on the total cannot belong to one message, so everything
  // gathered for it is discarded along with this datagram.
  if (p.total != h.total) {
    drop(it);
    return {};
  }
  // The first copy of a slot stays.
  auto [slot, added] = p.parts.try_emplace(h.index, parsed->payload.begin(), parsed->payload.end());
  if (added) {
    p.bytes += slot->second.size();
    inProgressBytes_ += slot->second.size();
    while (inProgressBytes_ > kMaxUnfinishedBytes) {
      // This message alone always fits, so there is an older one to give up.
      auto oldest = byDeadline_.begin();
      // Skips the current message, so its own fragments are never evicted here, even when it has
      // the earliest deadline.
      if (oldest->second == h.messageID) ++oldest;
      drop(inProgress_.find(oldest->second));
      ++framesLost_;
    }
  }
  // parse keeps each index below total, so total distinct slots mean every index from 0 to total −
  // 1 is present.
  if (p.parts.size() != h.total) return {};

  Bytes message;
  message.reserve(p.bytes);
  // std::map iterates by ascending index, so the fragments join in order.
  for (const auto& [index, part] : p.parts) message.insert(message.end(), part.begin(), part.end());
  drop(it);
  // Recorded after the drop, so a later resend of this ID gets only an acknowledgement.
  recordCompleted(h.messageID, now);
  Result r;
  r.message = std::move(message);
  if (h.needsAck) r.acknowledge = h.messageID;
  return r;
}

void Reassembler::dropOldestCompleted() {
  auto [id, at] = completedOrder_.front();
  completedOrder_.pop_front();
  // The same ID may have completed again since; only its latest entry counts.
  if (auto it = completed_.find(id); it != completed_.end() && it->second == at) completed_.erase(it);
}

void Reassembler::forgetCompletedBefore(Clock::Steady limit) {
  while (!completedOrder_.empty() && completedOrder_.front().second < limit) dropOldestCompleted();
}

// At 65,536 remembered completions, the oldest entries are forgotten first to make room.
void Reassembler::recordCompleted(uint32_t id, Clock::Steady now) {
  while (completedOrder_.size() >= kCompletedMemoryCap) dropOldestCompleted();
  completed_[id] = now;
  completedOrder_.emplace_back(id, now);
}

int Reassembler::takeFramesLost() { return std::exchange(framesLost_, 0); }

}  // namespace lumora::DatagramPipe
