#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/Bytes.h"
#include "protocol/StreamMessage.h"

// Session framing: 4-byte big-endian length L (= 1 + payload size), one type
// byte, the payload. 1 ≤ L ≤ 8,388,608. Frames are taken strictly in order from
// the front of a receive buffer; a zero or oversized length is `malformed`
// (the stream cannot be resynchronised), a frame of an unassigned type is
// skipped. Pure functions and a single-owner buffer: no locking, no logging.
namespace lumora {

constexpr size_t kFrameHeaderSize = 5;                    // length + type
constexpr uint32_t kMaxFrameLength = 0x800000;            // 8,388,608
constexpr size_t kMaxFramePayload = kMaxFrameLength - 1;  // 8,388,607

// The whole frame in one allocation of exactly payload + 5 bytes. An empty
// result means the payload exceeds kMaxFramePayload (a frame is never empty).
Bytes encodeFrame(StreamMessage type, std::span<const uint8_t> payload = {});
// Writes the 5-byte header for a payload of the given size (≤ kMaxFramePayload).
void writeFrameHeader(uint8_t* out, StreamMessage type, size_t payloadSize);

enum class ParseStatus { message, needMore, malformed };

// A frame seen in place: the payload points into the parsed bytes.
struct FrameView {
  StreamMessage type{};
  std::span<const uint8_t> payload;
  Bytes copyPayload() const { return Bytes(payload.begin(), payload.end()); }
};

struct ParseResult {
  ParseStatus status = ParseStatus::needMore;
  FrameView frame;      // meaningful only for `message`
  size_t consumed = 0;  // bytes taken from the front: the frame and any skipped frames before it
};

// One step over bytes that are not owned: skips frames of unassigned codes,
// then answers the first assigned frame, `needMore` or `malformed`. On
// `needMore`/`malformed` `consumed` counts only the skipped frames in front.
// Used as is for the plain text of a sealed envelope (only a `message` counts).
ParseResult parseFrame(std::span<const uint8_t> bytes);

// The receive buffer of one connection: append what the transport delivered,
// then call parseFrame() until it answers needMore (or malformed: the bytes
// stay, nothing more will parse). Each byte is examined once; consumed space at
// the front is reclaimed when it outweighs the live bytes, so compaction costs
// amortised O(1) per byte. A FrameView's payload stays valid until the next
// append(), prepare() or clear(). Owned by one strand; not thread-safe.
class FrameParser {
 public:
  void append(std::span<const uint8_t> bytes);
  // For reading straight from a socket: a writable area of exactly `size`
  // bytes at the end, then commit(n ≤ size) for what was actually written.
  std::span<uint8_t> prepare(size_t size);
  void commit(size_t written);

  ParseResult parseFrame();

  size_t size() const { return buffer_.size() - head_ - pending_; }
  bool empty() const { return size() == 0; }
  void clear();

 private:
  void compact();

  Bytes buffer_;
  size_t head_ = 0;     // first unconsumed byte
  size_t pending_ = 0;  // prepared but not yet committed bytes at the end
};

}  // namespace lumora
