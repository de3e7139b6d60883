#pragma once
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "net/DatagramPipe.h"
#include "net/UDPSocket.h"
#include "support/FakeTimers.h"

namespace lumora::test {

inline UdpEndpoint loopback(uint16_t port) { return UdpEndpoint(boost::asio::ip::address_v4::loopback(), port); }

// Sits between two pipes on loopback and drops, duplicates and reorders
// datagrams from a seeded generator. Counts, per message ID, how often the
// first fragment of a message from side A came by.
class LossyForwarder {
 public:
  struct Rates {
    double drop = 0, duplicate = 0, reorder = 0;
  };
  LossyForwarder(Rates rates, uint32_t seed) : rates_(rates), random_(seed) {
    toA_ = UDPSocket::create();
    toB_ = UDPSocket::create();
    thread_ = std::thread([this] { run(); });
  }
  ~LossyForwarder() {
    stop_ = true;
    thread_.join();
  }
  // The address side A sends to, and the one side B sends to.
  UdpEndpoint forA() const { return loopback(toA_->port()); }
  UdpEndpoint forB() const { return loopback(toB_->port()); }
  void connect(uint16_t portA, uint16_t portB) {
    a_ = loopback(portA);
    b_ = loopback(portB);
  }
  void blackHoleFromA(bool on) { blackHole_ = on; }
  int sendsOf(uint32_t id) {
    std::lock_guard lock(mutex_);
    return sends_[id];
  }
  // True once nothing has passed for a few milliseconds (bounded wait).
  bool settle() {
    const auto from = std::chrono::steady_clock::now();
    return eventually(
        [&] { return std::chrono::steady_clock::now() - std::max(from, lastActivity_.load()) > std::chrono::milliseconds(4); },
        std::chrono::seconds(2));
  }

 private:
  void run() {
    while (!stop_) {
      bool any = false;
      // A short wait on A's side; B's side is looked at every round.
      if (auto d = toA_->receive(std::chrono::milliseconds(held_ ? 0 : 1))) {
        any = true;
        fromA(std::move(d->data));
      }
      if (auto d = toB_->receive(std::chrono::milliseconds(0))) {
        any = true;
        pass(*toA_, a_, std::move(d->data));
      }
      if (any) {
        lastActivity_ = std::chrono::steady_clock::now();
      } else if (held_) {
        // Let a held datagram go once the line is quiet.
        toB_->sendTo(*held_, b_);
        held_.reset();
      }
    }
  }
  void fromA(Bytes d) {
    if (auto h = DatagramPipe::Header::parse(d); h && h->header.total > 0 && h->header.index == 0) {
      std::lock_guard lock(mutex_);
      ++sends_[h->header.messageID];
    }
    if (blackHole_) return;
    std::uniform_real_distribution<double> u(0, 1);
    if (u(random_) < rates_.drop) return;
    const bool twice = u(random_) < rates_.duplicate;
    if (!held_ && u(random_) < rates_.reorder) {
      held_ = d;
      return;
    }
    toB_->sendTo(d, b_);
    if (twice) toB_->sendTo(d, b_);
    if (held_) {
      toB_->sendTo(*held_, b_);
      held_.reset();
    }
  }
  void pass(UDPSocket& out, const UdpEndpoint& to, Bytes d) {
    std::uniform_real_distribution<double> u(0, 1);
    if (u(random_) < rates_.drop) return;
    out.sendTo(d, to);
    if (u(random_) < rates_.duplicate) out.sendTo(d, to);
  }

  Rates rates_;
  std::mt19937 random_;
  std::shared_ptr<UDPSocket> toA_, toB_;
  UdpEndpoint a_, b_;
  std::optional<Bytes> held_;
  std::atomic<bool> stop_{false}, blackHole_{false};
  std::atomic<std::chrono::steady_clock::time_point> lastActivity_{std::chrono::steady_clock::now()};
  std::mutex mutex_;
  std::map<uint32_t, int> sends_;
  std::thread thread_;
};

}  // namespace lumora::test
