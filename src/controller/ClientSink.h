#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace lumora {

// Where the client hands what it does not handle itself: video, the
// application list and the host's clipboard. Called on the client's strand.
class ClientSink {
 public:
  virtual ~ClientSink() = default;
  virtual void parameters(std::span<const uint8_t> payload) = 0;
  virtual void frame(std::span<const uint8_t> payload) = 0;
  virtual void appList(std::span<const uint8_t> payload) = 0;
  virtual void clipboard(std::span<const uint8_t> payload) = 0;
  // The connection was reset or ended: drop the video format and pictures.
  virtual void reset() = 0;
  // Bytes that arrived on the connection, counted for the statistics line.
  virtual void received(size_t bytes) {}
  // When (the client's monotonic seconds) a frame last decoded into a picture;
  // 0 before the first. Nothing when this sink does not decode, and then a
  // frame's arrival counts instead. Any thread.
  virtual std::optional<double> lastDecodedAt() const { return std::nullopt; }
};

}  // namespace lumora
