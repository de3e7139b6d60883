/*
 * Encodes session frames and takes them apart again, either from caller-owned bytes with the free
 * parseFrame or from a FrameParser receive buffer. FrameParser keeps three regions in one byte
 * vector: head_ marks the consumed front, pending_ marks a prepared but uncommitted tail, and the
 * live bytes lie between them. append and prepare/commit add at the end, parseFrame consumes from
 * head_, and compaction happens only inside prepare.
 */
#include "protocol/Frame.h"

#include <cstring>

#include "protocol/Payload.h"

namespace lumora {

void writeFrameHeader(uint8_t* out, StreamMessage type, size_t payloadSize) {
  // The length field also counts the type byte, so a 10-byte payload is written as 11.
  storeU32(out, static_cast<uint32_t>(payloadSize + 1));
  out[4] = codeOf(type);
}

Bytes encodeFrame(StreamMessage type, std::span<const uint8_t> payload) {
  // Checked before allocating, so no header is ever written with a length above kMaxFrameLength.
  if (payload.size() > kMaxFramePayload) return {};
  Bytes out(kFrameHeaderSize + payload.size());
  writeFrameHeader(out.data(), type, payload.size());
  if (!payload.empty()) std::memcpy(out.data() + kFrameHeaderSize, payload.data(), payload.size());
  return out;
}

ParseResult parseFrame(std::span<const uint8_t> bytes) {
  ParseResult result;
  size_t at = 0;
  for (;;) {
    const size_t left = bytes.size() - at;
    // Fewer than four bytes cannot hold a length, so the loop ends with needMore.
    if (left < 4) break;
    const uint32_t length = loadU32(bytes.data() + at);
    // Checked before waiting for the body, so a bad length is reported even when the rest of its
    // frame has not arrived.
    if (length == 0 || length > kMaxFrameLength) {
      result.status = ParseStatus::malformed;
      break;
    }
    // left - 4 cannot underflow after the check above. A frame with length 11 needs 15 bytes here.
    if (left - 4 < length) break;
    const uint8_t code = bytes[at + 4];
    const size_t frameStart = at;
    // at moves past the frame before its type is checked, so a frame with an unassigned code is
    // skipped and the loop tries the next one.
    at += 4 + size_t(length);
    if (auto type = streamMessageFromCode(code)) {
      result.status = ParseStatus::message;
      result.frame.type = *type;
      // length - 1 is the payload size. The span points into the input bytes.
      result.frame.payload = bytes.subspan(frameStart + kFrameHeaderSize, length - 1);
      break;
    }
  }
  // On malformed, at stays at the bad frame's start, so consumed counts only the frames skipped
  // before it.
  result.consumed = at;
  return result;
}

void FrameParser::compact() {
  // Move the live bytes down only when the dead prefix is at least as large:
  // each byte is then moved at most once per time the buffer doubles its
  // consumed share, which keeps the cost amortised constant per byte.
  if (head_ == 0) return;
  const size_t live = buffer_.size() - head_;
  if (live == 0) {
    buffer_.clear();
    head_ = 0;
  } else if (head_ >= live) {
    std::memmove(buffer_.data(), buffer_.data() + head_, live);
    buffer_.resize(live);
    head_ = 0;
  }
}

void FrameParser::append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  auto area = prepare(bytes.size());
  std::memcpy(area.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

std::span<uint8_t> FrameParser::prepare(size_t size) {
  // Drops any earlier uncommitted area, so a second prepare without a commit discards it.
  buffer_.resize(buffer_.size() - pending_);
  pending_ = 0;
  // Compaction can move live bytes, which is why payload views end at prepare.
  compact();
  const size_t old = buffer_.size();
  buffer_.resize(old + size);
  pending_ = size;
  return std::span<uint8_t>(buffer_.data() + old, size);
}

void FrameParser::commit(size_t written) {
  // A count larger than the prepared size is clamped to it.
  if (written > pending_) written = pending_;
  buffer_.resize(buffer_.size() - (pending_ - written));
  pending_ = 0;
}

ParseResult FrameParser::parseFrame() {
  // Stops before the prepared tail, so uncommitted bytes are never parsed.
  const size_t end = buffer_.size() - pending_;
  ParseResult result = lumora::parseFrame(std::span<const uint8_t>(buffer_.data() + head_, end - head_));
  head_ += result.consumed;
  return result;
}

void FrameParser::clear() {
  buffer_.clear();
  head_ = 0;
  pending_ = 0;
}

}  // namespace lumora
