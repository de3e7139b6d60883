#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/Bytes.h"
#include "core/Clock.h"

// Messages of up to 78,642,000 bytes cut into UDP datagrams of at most 1,209
// bytes and put back together. Pure data handling: no sockets, no timers;
// the time is passed in.
//
// Datagram: flags (1 byte, bit 0 = wants an acknowledgement), messageID
// (4 bytes), index (2), total (2), all big-endian, then up to 1,200 payload
// bytes. total 0 marks a control datagram: a keep-alive for ID 0, otherwise
// the acknowledgement of that whole message.
namespace lumora::DatagramPipe {

constexpr size_t kHeaderSize = 9;
constexpr size_t kFragmentPayload = 1200;
constexpr size_t kMaxFragments = 65535;
constexpr size_t kMaxMessage = kMaxFragments * kFragmentPayload;  // 78,642,000
constexpr std::chrono::seconds kReassemblyDeadline{2};
// A completed ID is remembered while a resend of it can still arrive: the
// sender's last resend leaves about 1.2 s after its first send, so 10 s
// covers late ticks and slow paths. The count bound only caps memory.
constexpr std::chrono::seconds kCompletedMemory{10};
constexpr size_t kCompletedMemoryCap = 65536;
// Unfinished messages kept at once, and the bytes they may hold together
// (two of the largest messages). Past either, the oldest is given up.
constexpr size_t kMaxUnfinished = 1024;
constexpr size_t kMaxUnfinishedBytes = 2 * kMaxMessage;

struct Header {
  bool needsAck = false;
  uint32_t messageID = 0;
  uint16_t index = 0;
  uint16_t total = 0;

  struct Parsed;
  // Nothing for fewer than 9 bytes or an index not below a non-zero total.
  static std::optional<Parsed> parse(std::span<const uint8_t> datagram);
};

struct Header::Parsed {
  Header header;
  std::span<const uint8_t> payload;  // a view into the parsed datagram
};

// Every datagram of the message; empty when it would need more than 65,535.
std::vector<Bytes> frames(std::span<const uint8_t> message, uint32_t messageID, bool needsAck);
// The 9-byte control datagram: keep-alive for 0, acknowledgement otherwise.
Bytes controlPacket(uint32_t messageID);

// One per direct pipe; not thread-safe (the pipe's receive thread alone uses it).
class Reassembler {
 public:
  Reassembler();

  struct Result {
    std::optional<Bytes> message;        // a message completed by this datagram
    std::optional<uint32_t> acknowledge; // the ID to acknowledge now
  };

  // Data datagrams only (total > 0, at most 1,200 payload bytes); anything
  // else gives an empty result. Costs the same however many messages are
  // unfinished.
  Result accept(std::span<const uint8_t> datagram, Clock::Steady now);

  // Messages given up on their deadline since the last call; resets the count.
  int takeFramesLost();
  size_t inProgressCount() const { return inProgress_.size(); }
  size_t inProgressBytes() const { return inProgressBytes_; }

 private:
  struct Partial {
    // Slots filled so far, by index; the message has `total` of them. Kept
    // sparse so that a fragment claiming 65,535 siblings costs only itself.
    std::map<uint16_t, Bytes> parts;
    uint16_t total = 0;
    bool needsAck = false;
    size_t bytes = 0;
    std::multimap<Clock::Steady, uint32_t>::iterator byDeadline;
  };
  struct IdHash {
    uint64_t key;
    size_t operator()(uint32_t id) const;
  };
  void drop(std::map<uint32_t, Partial>::iterator it);
  void giveUpOldest();
  void recordCompleted(uint32_t id, Clock::Steady now);
  void forgetCompletedBefore(Clock::Steady limit);
  void dropOldestCompleted();

  // The fields here carry English names: in-progress messages, the recently
  // completed IDs with their completion time and order (oldest first), and
  // the count of messages given up. Unfinished messages are also indexed
  // by deadline, oldest first, so expiry and eviction look only at the front.
  // The ID map is ordered (not hashed): the IDs are the peer's choice.
  std::map<uint32_t, Partial> inProgress_;
  std::multimap<Clock::Steady, uint32_t> byDeadline_;
  size_t inProgressBytes_ = 0;
  // Keyed per instance so a peer cannot pick IDs that share a bucket.
  std::unordered_map<uint32_t, Clock::Steady, IdHash> completed_;
  std::deque<std::pair<uint32_t, Clock::Steady>> completedOrder_;
  int framesLost_ = 0;
};

}  // namespace lumora::DatagramPipe
