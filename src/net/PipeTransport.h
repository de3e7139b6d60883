#pragma once
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/SessionTransport.h"
#include "net/DirectPipe.h"

namespace lumora {

// A session carried by a direct pipe, handed to the stream server or client
// like a TCP or relayed connection: each session message is one pipe
// message, read in the order sent. Droppable messages (video pictures) go
// once, so a lost fragment costs one picture, not a resend storm; all others
// are resent until acknowledged, whatever their size, and their send counts
// as done once acknowledged, which paces a large file to the path. Empty
// messages mark the move onto the pipe and are not read. Any thread.
class PipeTransport final : public SessionTransport, public std::enable_shared_from_this<PipeTransport> {
 public:
  // Messages the owner has not read yet; past this they are dropped, as the
  // network would drop them.
  static constexpr size_t kQueueLimit = 32 * 1024 * 1024;

  static std::shared_ptr<PipeTransport> create(std::shared_ptr<DirectPipe> pipe);

  // `callback` runs once, on the pipe's strand, when the peer's first message
  // (an empty one too) has arrived: the other end has moved onto the pipe.
  void whenHeard(std::function<void()> callback);

  void read(ReadHandler handler) override;
  void send(Bytes bytes, SendHandler done, Delivery delivery = Delivery::reliable) override;
  void cancel() override;
  bool carriesMessages() const override { return true; }
  std::string peerHost() const override;
  std::string peerEndpoint() const override;

  const std::shared_ptr<DirectPipe>& pipe() const { return pipe_; }

  explicit PipeTransport(std::shared_ptr<DirectPipe> pipe) : pipe_(std::move(pipe)) {}

 private:
  void arrived(Bytes message);
  void ended();

  std::shared_ptr<DirectPipe> pipe_;
  std::mutex mutex_;
  std::deque<Bytes> incoming_;
  size_t queuedBytes_ = 0;
  bool closed_ = false;
  bool heard_ = false;
  ReadHandler reader_;
  std::function<void()> onHeard_;
};

}  // namespace lumora
