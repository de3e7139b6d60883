/*
 * Test-side session peer and listener over loopback TCP. RawPeer owns one socket, writes caller
 * bytes verbatim and reads through a FrameParser that fill() feeds from recv until a deadline.
 * next, nextOpened and nextOf build on one another, and each passes on only the time still left.
 * After answer or answerPake succeeds, the public sealer and opener hold the derived keys, which
 * sendSealed and nextOpened then use. RawListener binds a loopback port picked by the kernel and
 * wraps each accepted connection in a RawPeer.
 */
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "protocol/Frame.h"
#include "protocol/PakeHandshake.h"
#include "protocol/StreamSecurity.h"

namespace lumora::test {

// A hand-driven session peer over a blocking loopback socket: writes exactly
// the bytes a test gives it and reads frames with a time limit, so tests can
// send what an honest peer never would.
class RawPeer {
 public:
  // A frame with its payload copied out of the parser, comparable with == in assertions.
  struct Frame {
    StreamMessage type{};
    Bytes payload;
    bool operator==(const Frame&) const = default;
  };

  // Takes ownership of `fd`, which the destructor closes; -1 means no connection until connect().
  explicit RawPeer(int fd = -1) : fd_(fd) {}
  ~RawPeer() { close(); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connect(uint16_t port) {
    // Drops any earlier socket, so the same peer can connect again.
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure the socket is closed, so fd() reads -1 afterwards.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close();
      return false;
    }
    // Small frames written by a test go out at once instead of being held back by Nagle's
    // algorithm.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  // Loops because send may take only part of the buffer; MSG_NOSIGNAL turns a closed peer into an
  // error return instead of SIGPIPE.
  bool write(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool sendPlain(StreamMessage type, const Bytes& payload = {}) { return write(encodeFrame(type, payload)); }
  // Needs sealer set by a successful answer or answerPake. Keeps the sealed bytes in lastSealed so
  // a test can send them again.
  bool sendSealed(StreamMessage type, const Bytes& payload = {}) {
    auto sealed = sealer->sealMessage(type, payload);
    if (sealed) lastSealed = *sealed;
    return sealed && write(*sealed);
  }

  // The next frame as it came on the wire; nothing on time-out or close.
  std::optional<Frame> next(std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    // Buffered bytes are parsed before more are read, so several frames from one recv come out one
    // per call.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto parsed = parser_.parseFrame();
      if (parsed.status == ParseStatus::message) return Frame{parsed.frame.type, parsed.frame.copyPayload()};
      if (parsed.status == ParseStatus::malformed || !fill(deadline)) return std::nullopt;
    }
  }
  // The next message, opened when sealed (failures skipped).
  std::optional<Frame> nextOpened(std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Only the time left goes to next(), so skipped frames cannot stretch the wait past `limit`.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto frame = next(left);
      if (!frame) return std::nullopt;
      // Plain frames, and any frame while no keys exist, are returned as they came.
      if (frame->type != StreamMessage::encrypted || !opener) return frame;
      Bytes plain;
      // A frame that will not open, or whose plain text holds no inner frame, is dropped and the
      // wait goes on.
      if (opener->failsToOpen(frame->payload, plain)) continue;
      if (auto inner = StreamSecurity::innerFrame(plain)) return Frame{inner->type, inner->copyPayload()};
    }
  }
  // The next opened message of one type, skipping others.
  std::optional<Frame> nextOf(StreamMessage type, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto frame = nextOpened(left);
      // Returns empty on time-out or close, or the frame once its type matches.
      if (!frame || frame->type == type) return frame;
    }
  }
  // True when the other side closed within the limit (anything read is dropped).
  bool closedWithin(std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Keeps calling fill until it marks the peer closed; false only when fill fails with the peer
    // still open, such as at the deadline.
    while (!peerClosed_)
      if (!fill(deadline) && !peerClosed_) return false;
    return true;
  }
  bool peerClosed() const { return peerClosed_; }

  // Controller side of the handshake by hand: reads `challenge`, answers it.
  std::optional<StreamSecurity::HostHello> answerChallenge(std::string_view passcode, std::string_view deviceID) {
    // Waits up to next()'s default of 3 s for the challenge.
    auto frame = next();
    if (!frame) return std::nullopt;
    return answer(*frame, passcode, deviceID);
  }
  // The same for a `challenge` already read.
  std::optional<StreamSecurity::HostHello> answer(const Frame& challenge, std::string_view passcode,
                                                  std::string_view deviceID) {
    // Nothing is sent when the frame is not a challenge or its hello does not parse.
    if (challenge.type != StreamMessage::challenge) return std::nullopt;
    auto hello = StreamSecurity::parseHostHello(challenge.payload);
    if (!hello) return std::nullopt;
    auto answered = StreamSecurity::answerHello(*hello, passcode, deviceID);
    if (!answered || !sendPlain(StreamMessage::authProof, answered->authProofPayload)) return std::nullopt;
    // Keys are installed only after the proof is sent, so the proof itself goes out in plain.
    sealer.emplace(answered->keys.controllerToHost);
    opener.emplace(answered->keys.hostToController);
    return hello;
  }

  // The same with the CPace answer, for a `challenge` that offers it.
  std::optional<StreamSecurity::HostHello> answerPake(const Frame& challenge, std::string_view passcode,
                                                      std::string_view deviceID) {
    if (challenge.type != StreamMessage::challenge) return std::nullopt;
    auto hello = StreamSecurity::parseHostHello(challenge.payload);
    if (!hello) return std::nullopt;
    auto trailer = StreamSecurity::parsePakeTrailer(challenge.payload, *hello);
    // The host's trailer must offer CPace; otherwise nothing is sent.
    if (trailer.offer != StreamSecurity::PakeOffer::offered) return std::nullopt;
    auto answered = StreamSecurity::answerPake(challenge.payload, *hello, trailer.hostShare, passcode, deviceID);
    if (!answered || !sendPlain(StreamMessage::pakeProof, answered->authProofPayload)) return std::nullopt;
    sealer.emplace(answered->keys.controllerToHost);
    opener.emplace(answered->keys.hostToController);
    return hello;
  }

  // Empty until a handshake answer succeeds; public so tests can use or replace them.
  std::optional<StreamSecurity::SealingContext> sealer;
  std::optional<StreamSecurity::OpeningContext> opener;
  Bytes lastSealed;

 private:
  // Waits with poll until data arrives or the deadline passes, then appends one recv of up to 64
  // KiB to the parser. Returns false with no socket, on time-out, on a poll error or at end of
  // stream.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0 || peerClosed_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    uint8_t chunk[65536];
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      // A recv of 0 or an error marks the peer closed, so later calls return false at once.
      peerClosed_ = true;
      return false;
    }
    parser_.append(std::span<const uint8_t>(chunk, static_cast<size_t>(n)));
    return true;
  }

  int fd_ = -1;
  bool peerClosed_ = false;
  FrameParser parser_;
};

// A loopback listener that hands out RawPeers (a hand-driven host).
class RawListener {
 public:
  // Port 0 lets the kernel choose; getsockname reads the chosen port back into port_.
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~RawListener() { ::close(fd_); }
  uint16_t port() const { return port_; }

  std::unique_ptr<RawPeer> accept(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    pollfd p{fd_, POLLIN, 0};
    // Waits at most `limit` for a pending connection; nullptr on time-out or a failed accept.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return nullptr;
    int fd = ::accept(fd_, nullptr, nullptr);
    if (fd < 0) return nullptr;
    return std::make_unique<RawPeer>(fd);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace lumora::test
