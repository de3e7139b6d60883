// Measures, in one run on loopback: bytes per second delivered through a
// direct pipe (whole messages cut into datagrams) with 0 % and 1 % datagram
// loss on the line, next to the same bytes over a TCP connection; and first
// the reassembler's cost per datagram with 20,000 unfinished messages
// offered, next to none.
//   build/bin/bench_pipe [--megabytes 64] [--message 60000] [--only-reassembly]
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <algorithm>
#include <vector>

#include "core/Runtime.h"
#include "net/DatagramPipe.h"
#include "net/DirectPipe.h"

using namespace lumora;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace asio = boost::asio;

namespace {

UdpEndpoint loopback(uint16_t port) { return UdpEndpoint(asio::ip::address_v4::loopback(), port); }

// Carries datagrams between the two pipes, dropping a share of them.
class Line {
 public:
  // Each pipe treats its own line socket as its peer: A sends to fromA_, which forwards through
  // fromB_ to B, and B's replies come back the other way.
  Line(double loss, uint16_t a, uint16_t b) : loss_(loss), a_(loopback(a)), b_(loopback(b)) {
    fromA_ = UDPSocket::create();
    fromB_ = UDPSocket::create();
    thread_ = std::thread([this] { run(); });
  }
  // stop_ is checked after each receive of at most 1 ms, so the join returns promptly.
  ~Line() {
    stop_ = true;
    thread_.join();
  }
  UdpEndpoint forA() const { return loopback(fromA_->port()); }
  UdpEndpoint forB() const { return loopback(fromB_->port()); }

 private:
  void run() {
    // A fixed seed drops the same datagrams in every run.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> u(0, 1);
    while (!stop_) {
      // Each pass waits up to 1 ms for one datagram from A, then drains B's side without waiting;
      // a draw below loss drops it, so 0 never drops and 0.01 drops about 1 %.
      if (auto d = fromA_->receive(1ms); d && u(random) >= loss_) fromB_->sendTo(d->data, b_);
      while (auto d = fromB_->receive(0ms))
        if (u(random) >= loss_) fromA_->sendTo(d->data, a_);
    }
  }
  double loss_;
  UdpEndpoint a_, b_;
  std::shared_ptr<UDPSocket> fromA_, fromB_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Result {
  double seconds = 0;
  size_t delivered = 0;
};

Result throughPipe(Runtime& runtime, double loss, size_t total, size_t messageSize, bool reliable) {
  auto sa = UDPSocket::create(), sb = UDPSocket::create();
  Line line(loss, sa->port(), sb->port());
  auto sender = DirectPipe::create(sa, line.forA(), runtime.makeStrand());
  auto receiver = DirectPipe::create(sb, line.forB(), runtime.makeStrand());
  std::atomic<size_t> delivered{0}, count{0};
  // The time of the last delivery is stored as raw steady-clock ticks so it fits in an atomic.
  std::atomic<SteadyClock::rep> last{0};
  receiver->setOnMessage([&](Bytes m) {
    delivered += m.size();
    ++count;
    last = SteadyClock::now().time_since_epoch().count();
  });
  const Bytes message(messageSize, 0x5A);
  const auto start = SteadyClock::now();
  size_t sentCount = 0;
  for (size_t sent = 0; sent < total; sent += messageSize) {
    sender->send(message, reliable);
    ++sentCount;
    // The pipe has no flow control of its own: keep at most 16 messages on
    // the line (a lost one stops holding the sender back after 5 ms), so the
    // figure is the pipe's, not the socket buffers' overflow.
    const auto waitFrom = SteadyClock::now();
    while (!reliable && sentCount - count.load() > 16 && SteadyClock::now() - waitFrom < 5ms)
      std::this_thread::sleep_for(20us);
    // A reliable sender keeps at most 64 messages waiting for their acknowledgement.
    while (reliable && sender->awaitingAck() > 64) std::this_thread::sleep_for(20us);
  }
  // Done once nothing has arrived for a while (resends included).
  for (;;) {
    // Finished once 1.5 s have passed since the last delivery, or since the start if none came,
    // with nothing still awaiting acknowledgement.
    std::this_thread::sleep_for(100ms);
    const auto lastAt = SteadyClock::time_point(SteadyClock::duration(last.load()));
    if (SteadyClock::now() - std::max(lastAt, start) > 1500ms && sender->awaitingAck() == 0) break;
  }
  Result r;
  r.delivered = delivered;
  // The time ends at the last delivery, so the idle wait is not counted.
  r.seconds = std::chrono::duration<double>(SteadyClock::time_point(SteadyClock::duration(last.load())) - start).count();
  sender->close();
  receiver->close();
  return r;
}

Result throughTcp(size_t total, size_t messageSize) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto server = acceptor.accept();
  client.set_option(asio::ip::tcp::no_delay(true));
  std::thread reader([&] {
    Bytes buffer(1 << 20);
    size_t got = 0;
    boost::system::error_code ec;
    while (got < total && !ec) got += server.read_some(asio::buffer(buffer), ec);
  });
  const Bytes message(messageSize, 0x5A);
  const auto start = SteadyClock::now();
  for (size_t sent = 0; sent < total; sent += messageSize) asio::write(client, asio::buffer(message));
  reader.join();
  // TCP delivers everything, so delivered is simply total.
  return Result{std::chrono::duration<double>(SteadyClock::now() - start).count(), total};
}

// Nanoseconds per datagram: `unfinished` first halves of two-part messages
// (each starts an unfinished one), then 20,000 one-part messages.
struct ReassemblyCost {
  double fillNs = 0, completeNs = 0;
};
ReassemblyCost reassemblyCost(uint32_t unfinished) {
  DatagramPipe::Reassembler r;
  const Bytes body(2000, 0x5A), small(100, 0x5A);
  std::vector<Bytes> halves, singles;
  // Ids 1 to unfinished start two-part 2000-byte messages; the one-part 100-byte messages use ids
  // from 1,000,000 so they never match those.
  for (uint32_t id = 1; id <= unfinished; ++id) halves.push_back(DatagramPipe::frames(body, id, false)[0]);
  for (uint32_t id = 0; id < 20'000; ++id) singles.push_back(DatagramPipe::frames(small, 1'000'000 + id, false)[0]);
  const auto now = Clock::Steady(std::chrono::hours(1));
  const auto a = SteadyClock::now();
  for (const auto& d : halves) r.accept(d, now);
  const auto b = SteadyClock::now();
  size_t done = 0;
  // Each one-part datagram should complete a message at once; the shortfall is reported below.
  for (const auto& d : singles) done += r.accept(d, now).message.has_value();
  const auto c = SteadyClock::now();
  if (done != singles.size()) std::fprintf(stderr, "only %zu of %zu messages completed\n", done, singles.size());
  ReassemblyCost cost;
  // With no unfinished messages there is nothing to divide by, so the fill cost is 0.
  cost.fillNs = halves.empty() ? 0 : std::chrono::duration<double, std::nano>(b - a).count() / halves.size();
  cost.completeNs = std::chrono::duration<double, std::nano>(c - b).count() / singles.size();
  return cost;
}

void printReassembly() {
  constexpr int kRuns = 5;
  std::vector<double> none, many, fill;
  for (int run = 0; run < kRuns; ++run) {
    none.push_back(reassemblyCost(0).completeNs);
    const auto loaded = reassemblyCost(20'000);
    many.push_back(loaded.completeNs);
    fill.push_back(loaded.fillNs);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // Index 2 of five sorted runs is the median.
    return v[v.size() / 2];
  };
  std::printf("reassembly, median of %d runs: %.0f ns a datagram with none unfinished, %.0f ns after 20,000 "
              "unfinished (ratio %.2f); %.0f ns each to start those\n",
              kRuns, median(none), median(many), median(many) / median(none), median(fill));
}

void print(const char* what, const Result& r, size_t total) {
  // Rates are decimal MB per second, and delivered is a percentage of what was sent.
  std::printf("%-44s %8.1f MB/s  delivered %6.2f %%  (%.2f s)\n", what,
              r.seconds > 0 ? r.delivered / r.seconds / 1e6 : 0.0, 100.0 * r.delivered / total, r.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = 64, messageSize = 60'000;
  printReassembly();
  // The flag is only recognised as the last argument, and the reassembly figures print either way.
  if (argc > 1 && !std::strcmp(argv[argc - 1], "--only-reassembly")) return 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--megabytes")) megabytes = std::stoul(argv[i + 1]);
    if (!std::strcmp(argv[i], "--message")) messageSize = std::stoul(argv[i + 1]);
  }
  // Rounded down to whole messages: 64 MB in 60,000-byte messages is 1066 messages, or 63,960,000
  // bytes.
  const size_t total = megabytes * 1'000'000 / messageSize * messageSize;
  Runtime runtime(2);
  std::printf("%zu MB in messages of %zu bytes, loopback; the pipe's sender keeps at most 16 on the line\n",
              total / 1'000'000, messageSize);
  print("TCP", throughTcp(total, messageSize), total);
  print("direct pipe, unreliable, 0 % loss", throughPipe(runtime, 0.0, total, messageSize, false), total);
  print("direct pipe, unreliable, 1 % loss", throughPipe(runtime, 0.01, total, messageSize, false), total);
  // The reliable runs carry an eighth of that in 1000-byte messages: 7,995,000 bytes.
  const size_t small = 1000, smallTotal = total / 8 / small * small;
  std::printf("%zu MB in reliable messages of %zu bytes; at most 64 awaiting acknowledgement\n", smallTotal / 1'000'000,
              small);
  print("TCP", throughTcp(smallTotal, small), smallTotal);
  print("direct pipe, reliable, 0 % loss", throughPipe(runtime, 0.0, smallTotal, small, true), smallTotal);
  print("direct pipe, reliable, 1 % loss", throughPipe(runtime, 0.01, smallTotal, small, true), smallTotal);
  return 0;
}
