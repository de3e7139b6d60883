// What clients say to the pairing server: lines of text, each one WebSocket
// message from one of four connections (chosen by the line's first byte), or
// a message from another instance's channel.
#include <cstdint>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "pairing/PairingHub.h"

namespace {

// Answers nothing the hub sends and ignores splice and forward requests, so only the hub's own
// handling of each line is exercised; every peer reports the same address both as where it came
// from and as what it reached.
class Peer final : public lumora::pairing::PairingPeer {
 public:
  void sendJson(const nlohmann::json& message) override { (void)message.dump(); }
  void close() override {}
  const std::string& address() const override { return address_; }
  const std::string& reachedAs() const override { return address_; }
  void spliceWith(const std::shared_ptr<PairingPeer>&) override {}
  void forwardTo(const std::string&, const std::string&) override {}
  bool forInstancesOnly() const override { return false; }
  void trustAsInstance() override {}

 private:
  std::string address_ = "192.0.2.1";
};

// Steady time moves only when the input asks for a tick, and the wall clock stays fixed, so expiry
// depends on the input alone.
class StepClock final : public lumora::Clock {
 public:
  Steady now() const override { return steady; }
  Wall wallNow() const override { return Wall{} + std::chrono::seconds(1'700'000'000); }
  Steady steady{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Opened once for the whole run, so whatever one input binds is still there for the next.
  static auto store = lumora::pairing::openBindingStore(":memory:");
  StepClock clock;
  lumora::pairing::HubConfig config;
  config.clusterSecret = lumora::Bytes(32, 0x5c);  // so forwarded joins are challenged
  lumora::pairing::PairingHub hub(*store, config, clock);
  std::shared_ptr<Peer> peers[4] = {std::make_shared<Peer>(), std::make_shared<Peer>(), std::make_shared<Peer>(),
                                    std::make_shared<Peer>()};
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    auto nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    if (line.empty()) continue;
    // The first byte picks the line's role: 0 to 3 speak as that peer, 4 advances time, 5 closes a
    // peer, 6 is a cluster message; for example 'A' (65) gives 65 % 7 = 2, peer 2.
    const unsigned who = static_cast<unsigned char>(line[0]) % 7;
    if (who == 6) {
      // Invalid JSON does not throw here; the hub is handed a discarded value instead.
      hub.onClusterMessage(nlohmann::json::parse(line.substr(1), nullptr, false));
    } else if (who == 4) {
      clock.steady += std::chrono::seconds(31);
      hub.tick();
    } else if (who == 5) {
      // The closed peer is chosen by line length, e.g. a 6-byte line closes peer 2, and a fresh
      // one takes its slot so later lines speak as a new connection.
      hub.onClosed(peers[line.size() % 4].get());
      peers[line.size() % 4] = std::make_shared<Peer>();
    } else {
      hub.onMessage(peers[who], line.substr(1));
    }
  }
  // Every peer still open is closed, so each input ends with the hub seeing all its connections
  // go.
  for (auto& p : peers) hub.onClosed(p.get());
  return 0;
}
