#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/Clock.h"
#include "core/Runtime.h"
#include "core/Timers.h"
#include "net/DatagramPipe.h"
#include "net/MessageOrder.h"
#include "net/UDPSocket.h"

namespace lumora {

// A message pipe over a punched UDP path: whole messages out (cut into
// datagrams), reliable ones resent until acknowledged, keep-alives every 2 s,
// a peer silent for more than 12 s closes it. Datagrams are read and put
// together, and a 50 ms tick resends and keeps alive, on the owner's strand;
// callbacks run there too. send() and close() may be called from any thread.
// The pipe owns the socket from creation on.
class DirectPipe final : public std::enable_shared_from_this<DirectPipe> {
 public:
  static constexpr std::chrono::milliseconds kTick{50};
  static constexpr std::chrono::milliseconds kResendAfter{150};
  static constexpr int kMaxResends = 6;
  static constexpr std::chrono::seconds kKeepAliveEvery{2};
  static constexpr std::chrono::seconds kSilenceLimit{12};

  static std::shared_ptr<DirectPipe> create(std::shared_ptr<UDPSocket> socket, UdpEndpoint peer, Strand queue,
                                            const Clock& clock = systemClock(), Timers& timers = realTimers());
  ~DirectPipe();
  DirectPipe(const DirectPipe&) = delete;
  DirectPipe& operator=(const DirectPipe&) = delete;

  void setOnMessage(std::function<void(Bytes)> callback);
  // Like setOnMessage, but messages come in the order the peer sent them
  // (MessageOrder); a session, whose sealing counts every message, needs that.
  void setOnMessageInOrder(std::function<void(Bytes)> callback);
  void setOnClosed(std::function<void()> callback);
  void setOnFrameLoss(std::function<void(int count)> callback);
  // Installs `first` to run on close, before the callback installed earlier.
  void chainOnClosed(std::function<void()> first);

  void send(std::span<const uint8_t> bytes, bool reliable);
  // For a peer that reads in order: reliable unless `droppable` and nothing
  // reliable awaits acknowledgement (else the receiver could not tell a lost
  // droppable from one still to come). `done` runs once the peer acknowledged
  // a reliable message (false when given up or closed), at once otherwise.
  void sendInOrder(std::span<const uint8_t> bytes, bool droppable, std::function<void(bool ok)> done);
  // Stops sending and forgets pending messages; does not call onClosed.
  void close();
  bool closed() const;

  const UdpEndpoint& peer() const { return peer_; }
  const Strand& queue() const { return queue_; }
  const std::shared_ptr<UDPSocket>& socket() const { return socket_; }
  // Reliable messages still waiting for their acknowledgement.
  size_t awaitingAck() const;
  // For tests of the ID wrap.
  void setNextID(uint32_t id);

 private:
  struct Pending {
    std::vector<Bytes> packets;
    Clock::Steady sentAt;
    int tries = 0;
    std::function<void(bool)> done;
  };
  DirectPipe(std::shared_ptr<UDPSocket> socket, UdpEndpoint peer, Strand queue, const Clock& clock, Timers& timers);
  void start();
  void handle(const UDPSocket::Datagram& datagram);
  void scheduleTick();
  void tick();
  void sendPackets(const std::vector<Bytes>& packets);
  void transmit(std::span<const uint8_t> bytes, bool reliable, bool reliableWhileAwaiting,
                std::function<void(bool)> done);
  void deliver(std::vector<Bytes> messages);

  std::shared_ptr<UDPSocket> socket_;
  const UdpEndpoint peer_;
  Strand queue_;
  const Clock& clock_;
  Timers& timers_;
  DatagramPipe::Reassembler reasm_;  // strand only
  MessageOrder order_;                // strand only

  mutable std::mutex mutex_;
  uint32_t nextID_ = 1;
  std::map<uint32_t, Pending> awaitingAck_;
  bool closed_ = false;
  bool inOrder_ = false;
  Clock::Steady lastHeard_;
  Clock::Steady lastKeepAlive_;
  std::shared_ptr<DelayedTask> timer_;
  std::function<void(Bytes)> onMessage_;
  std::function<void()> onClosed_;
  std::function<void(int)> onFrameLoss_;

};

}  // namespace lumora
