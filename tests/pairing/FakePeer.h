/*
 * Test double for PairingPeer that records what the hub does to a connection instead of doing it.
 * sendJson appends to sent, close sets closed, spliceWith keeps the other side in partner,
 * forwardTo stores the URL and opening, and trustAsInstance sets trusted. Tests drive the hub with
 * one of these, then read the public fields. instancesOnly is set by a test beforehand to change
 * what forInstancesOnly reports. address() is the source the hub sees, and tests vary it to stay
 * clear of per-address limits.
 */
#pragma once
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pairing/PairingHub.h"

namespace lumora::pairing::test {

// A connection that records what the hub says to it.
class FakePeer final : public PairingPeer {
 public:
  explicit FakePeer(std::string address = "198.51.100.7", std::string reachedAs = "pair.example.org")
      : address_(std::move(address)), reachedAs_(std::move(reachedAs)) {}
  void sendJson(const nlohmann::json& message) override { sent.push_back(message); }
  void close() override { closed = true; }
  const std::string& address() const override { return address_; }
  const std::string& reachedAs() const override { return reachedAs_; }
  // Held as a weak_ptr because two spliced fakes point at each other; shared_ptrs both ways would
  // form a cycle and neither fake would ever be freed.
  void spliceWith(const std::shared_ptr<PairingPeer>& other) override { partner = other; }
  void forwardTo(const std::string& url, const std::string& opening) override {
    forwardedTo = url;
    forwardedOpening = opening;
  }
  bool forInstancesOnly() const override { return instancesOnly; }
  void trustAsInstance() override { trusted = true; }

  // Returns a null json when nothing was sent. A test that indexes ["type"] on it then fails on
  // the comparison instead of calling back() on an empty vector.
  nlohmann::json last() const { return sent.empty() ? nlohmann::json() : sent.back(); }

  std::vector<nlohmann::json> sent;
  bool closed = false;
  std::weak_ptr<PairingPeer> partner;
  std::string forwardedTo, forwardedOpening;
  bool instancesOnly = false;  // as if reached through the instances' listener
  bool trusted = false;

 private:
  std::string address_, reachedAs_;
};

}  // namespace lumora::pairing::test
