// Measures, in one run on loopback: bytes per second through a session the
// pairing server splices next to a direct TCP connection, and the server's
// resident memory per registered idle host.
//   build/bin/bench_pairing [--hosts 10000] [--megabytes 256]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ProcessStats.h"
#include "core/Base64.h"
#include "core/Crypto.h"
#include "core/Runtime.h"
#include "identity/DeviceIdentity.h"
#include "net/RelayDialer.h"
#include "net/WebSocketConnection.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

using namespace lumora;
using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Both the spliced and the direct measurement push this message size, so their rates compare like
// with like.
constexpr size_t kChunk = 64 * 1024;

// Registers one host; `done(id)` once "ready" arrived (empty on failure).
void registerHost(asio::io_context& io, const PairingUrl& url, std::shared_ptr<WebSocketConnection>& slot,
                  std::function<void(std::string)> done) {
  // A fresh key per host gives each registration its own identity; the exchange is a hello with
  // the public key, a nonce challenge, the signed nonce, then a "ready" message that carries the
  // id.
  auto key = crypto::ed25519NewPrivateKey();
  auto pub = crypto::ed25519PublicKey(key);
  auto c = WebSocketConnection::create(io, url);
  // The caller's slot owns the connection once this returns, which keeps the host registered for
  // as long as the slot lives.
  slot = c;
  c->start([c, key, pub, done](WebSocketConnection::State state, std::string) {
    // Any state other than ready ends the attempt with an empty id.
    if (state != WebSocketConnection::State::ready) return done("");
    c->sendText(json{{"v", 1}, {"role", "host"}, {"pub", base64Encode(pub.data(), pub.size())}, {"port", 5910}}.dump());
    c->receive([c, key, done](WebSocketConnection::Message m) {
      auto challenge = json::parse(m.data, nullptr, false);
      // A failed read, or a reply without a nonce, also counts as failure.
      if (!m.ok || !challenge.is_object() || !challenge.contains("nonce")) return done("");
      auto nonce = base64Decode(challenge["nonce"].get<std::string>());
      auto sig = crypto::ed25519Sign(key, *nonce);
      c->sendText(json{{"sig", base64Encode(sig.data(), sig.size())}}.dump());
      c->receive([done](WebSocketConnection::Message m) {
        auto ready = json::parse(m.data, nullptr, false);
        // The id is passed on only when the reply's type is "ready"; otherwise done gets an empty
        // string.
        done(m.ok && ready.is_object() && ready.value("type", "") == "ready" ? ready.value("id", "") : "");
      });
    });
  });
}

// Seconds to push `total` bytes in 64 KiB messages from `from` to `to`.
double spliced(std::shared_ptr<WebSocketConnection> from, std::shared_ptr<WebSocketConnection> to, size_t total) {
  // Fulfilled once the receiving side has counted total bytes or a receive fails; the sending
  // thread blocks on it below.
  std::promise<void> finished;
  std::atomic<size_t> received{0};
  // Each handler re-arms the next receive, so exactly one receive is pending at a time; 256 MiB in
  // 64 KiB messages takes 4096 of them.
  std::function<void()> readMore = [&] {
    to->receive([&](WebSocketConnection::Message m) {
      if (!m.ok) return finished.set_value();
      if ((received += m.data.size()) >= total) return finished.set_value();
      readMore();
    });
  };
  const auto start = SteadyClock::now();
  readMore();
  Bytes chunk(kChunk, 0x5A);
  // At most 16 messages in flight, like a sender that waits for its network.
  std::atomic<int> inFlight{0};
  // The last message is sent whole even when total is not a multiple of kChunk, so up to one chunk
  // more than total can be sent.
  for (size_t sent = 0; sent < total; sent += kChunk) {
    while (inFlight.load() >= 16) std::this_thread::yield();
    ++inFlight;
    // The completion lowers the count whether or not the send succeeded, so a failing send does
    // not stall the loop.
    from->sendBinary(chunk, [&](bool) { --inFlight; });
  }
  // Timing stops only when the bytes have arrived, not when they were queued for sending.
  finished.get_future().wait();
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

double directTcp(size_t total) {
  asio::io_context io;
  // Port 0 lets the kernel pick a free loopback port; the blocking connect completes against the
  // listen backlog before accept runs.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  // Disabling Nagle's algorithm sends each chunk at once, as the WebSocket side does.
  client.set_option(asio::ip::tcp::no_delay(true));
  const auto start = SteadyClock::now();
  // read_some may return partial reads, so the reader keeps going until it has seen total bytes.
  std::thread reader([&] {
    std::vector<uint8_t> buffer(kChunk);
    size_t got = 0;
    while (got < total) got += server.read_some(asio::buffer(buffer));
  });
  Bytes chunk(kChunk, 0x5A);
  for (size_t sent = 0; sent < total; sent += kChunk) asio::write(client, asio::buffer(chunk));
  reader.join();
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int hosts = 10000;
  size_t megabytes = 256;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--hosts") hosts = std::stoi(argv[i + 1]);
    if (std::string(argv[i]) == "--megabytes") megabytes = std::stoul(argv[i + 1]);
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Two descriptors per host plus 1024 spare, capped at the hard limit because the soft limit
  // cannot exceed it; 10,000 hosts ask for 21,024.
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2 * hosts + 1024);
  setrlimit(RLIMIT_NOFILE, &limit);

  test::TempFolder folder;
  test::ChildProcess server({test::binaryPath("lumora-pairing"), "--listen", "127.0.0.1:0", "--reflector-port", "0",
                             "--db", (folder / "b.sqlite").string(), "--max-per-address",
                             std::to_string(hosts + 100), "--calls-per-minute", "100000"});
  auto line = server.waitFor("listening on");
  std::smatch m;
  if (!line || !std::regex_search(*line, m, std::regex(R"(127\.0\.0\.1:(\d+)/ws)"))) {
    std::fprintf(stderr, "lumora-pairing did not start\n");
    return 1;
  }
  const std::string host = "127.0.0.1:" + m[1].str();
  const auto url = *PairingUrl::parse(host);
  Runtime runtime(2);
  // Sizes are binary: 256 megabytes means 268,435,456 bytes.
  const size_t total = megabytes * 1024 * 1024;

  // Throughput: one host, one caller, spliced; next to plain TCP.
  std::shared_ptr<WebSocketConnection> control;
  std::promise<std::string> idPromise;
  registerHost(runtime.io(), url, control, [&](std::string id) { idPromise.set_value(id); });
  // Blocks until registration ends; on failure the id is empty and the call below is made with it.
  const std::string id = idPromise.get_future().get();
  RelayDialer::Server relay{runtime.io(), host, {}};
  std::promise<RelayDialer::CallResult> called;
  RelayDialer::call(relay, id, {}, [&](RelayDialer::CallResult r) { called.set_value(std::move(r)); });
  // std::get throws if the call produced anything other than a ticket.
  auto ticket = std::get<RelayDialer::Ticket>(called.get_future().get());
  auto hostSide = WebSocketConnection::create(runtime.io(), url);
  std::promise<void> hostJoined;
  // The host side joins the session under the ticket's id, and its first reply of any kind counts
  // as joined.
  hostSide->start([&](WebSocketConnection::State, std::string) {
    hostSide->sendText(json{{"op", "join"}, {"session", ticket.session}, {"role", "host"}}.dump());
    hostSide->receive([&](WebSocketConnection::Message) { hostJoined.set_value(); });
  });
  std::promise<RelayDialer::JoinResult> joined;
  RelayDialer::join(relay, ticket, [&](RelayDialer::JoinResult r) { joined.set_value(std::move(r)); });
  auto viewer = std::get<std::shared_ptr<WebSocketConnection>>(joined.get_future().get());
  // Both ends are joined before any bytes are timed.
  hostJoined.get_future().wait();

  std::vector<double> splicedRates, directRates;
  for (int round = 0; round < 5; ++round) {
    // The viewer sends and the host side receives; rates are decimal MB per second, so 268,435,456
    // bytes in 0.5 s is about 537 MB/s.
    splicedRates.push_back(total / spliced(viewer, hostSide, total) / 1e6);
    directRates.push_back(total / directTcp(total) / 1e6);
  }
  std::sort(splicedRates.begin(), splicedRates.end());
  std::sort(directRates.begin(), directRates.end());
  // Index 2 of five sorted rounds is the median.
  const double splicedMedian = splicedRates[2], directMedian = directRates[2];
  std::printf("throughput, %zu MiB per round, median of 5: spliced %.0f MB/s, direct TCP %.0f MB/s, ratio %.2f\n",
              megabytes, splicedMedian, directMedian, splicedMedian / directMedian);
  viewer->cancel();
  hostSide->cancel();

  // Memory: resident size before and after `hosts` idle registrations.
  std::this_thread::sleep_for(500ms);
  const long before = residentKiB(server.pid());
  std::vector<std::shared_ptr<WebSocketConnection>> idle(hosts);
  std::atomic<int> ready{0}, failed{0};
  const int batch = 500;  // keep the handshake backlog moderate
  for (int start = 0; start < hosts; start += batch) {
    // Each callback bumps ready or failed, and the loop below waits for this batch to finish or
    // for 60 s.
    for (int i = start; i < std::min(hosts, start + batch); ++i)
      registerHost(runtime.io(), url, idle[i], [&](std::string id) { (id.empty() ? failed : ready)++; });
    const auto deadline = SteadyClock::now() + 60s;
    while (ready + failed < std::min(hosts, start + batch) && SteadyClock::now() < deadline)
      std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(1s);
  // The one-second pause before this reading gives the server time to finish the last
  // registrations.
  const long after = residentKiB(server.pid());
  // KiB are turned into decimal KB per ready host: a 50,000 KiB rise over 10,000 hosts prints 5.1
  // KB.
  std::printf("memory: %d hosts registered (%d failed); server RSS %ld KiB → %ld KiB, %.1f KB per host\n",
              ready.load(), failed.load(), before, after,
              ready > 0 ? (after - before) * 1024.0 / 1000.0 / ready.load() : 0.0);
  for (auto& c : idle)
    if (c) c->cancel();
  return 0;
}
