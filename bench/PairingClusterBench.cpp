// Two lumora-pairing instances on a private PostgreSQL and Redis, measured on
// loopback in one run:
//  - N idle hosts registered, half through each instance: registrations per
//    second and each instance's resident memory per linked host;
//  - call set-up through the other instance (the call reaches B, the host is
//    linked to A): time from opening the call until the caller has its ticket
//    and the host its offer, p50 and p99;
//  - relayed bytes per CPU-second of the relaying instance, next to a plain
//    read/write splice loop moving the same bytes.
//   build/bin/bench_pairing_cluster [--hosts 100000] [--calls 300] [--megabytes 512]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Base64.h"
#include "ProcessStats.h"
#include "core/Crypto.h"
#include "support/ChildProcess.h"
#include "support/DataServers.h"

using namespace lumora;
using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

// User + system CPU seconds of a process so far.
double cpuSeconds(pid_t pid) {
  // The command name in /proc/<pid>/stat sits in parentheses and may contain spaces, so parsing
  // starts two characters past the last ')', at field 3; utime and stime are fields 14 and 15 and
  // cover all the process's threads.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto fields = stat.substr(stat.rfind(')') + 2);
  std::istringstream split(fields);
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; split >> f; ++i) {
    if (i == 14) utime = std::stoul(f);
    if (i == 15) {
      stime = std::stoul(f);
      break;
    }
  }
  // Both values are in clock ticks, turned into seconds with _SC_CLK_TCK.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Only the calling thread's CPU time is counted, so other threads do not inflate the splice
// figure.
double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

struct Instance {
  std::unique_ptr<test::ChildProcess> process;
  // Stays 0 when no listening line with a port appears, which main checks.
  uint16_t port = 0;
};

// Both instances get the same database, Redis and cluster secret, and their per-address and rate
// limits are scaled so a full run fits under them.
Instance start(const std::string& db, const std::string& redis, const std::string& secret, int hosts) {
  Instance i;
  i.process = std::make_unique<test::ChildProcess>(std::vector<std::string>{
      test::binaryPath("lumora-pairing"), "--listen", "127.0.0.1:0", "--reflector-port", "0", "--db", db, "--redis",
      redis, "--cluster-secret-file", secret, "--max-per-address", std::to_string(hosts + 1000),
      "--calls-per-minute", "1000000", "--registrations-per-minute", "1000000"});
  std::smatch m;
  auto line = i.process->waitFor("listening on", 30s);
  if (line && std::regex_search(*line, m, std::regex(R"(127\.0\.0\.1:(\d+)/ws)")))
    i.port = static_cast<uint16_t>(std::stoi(m[1]));
  // Returns only after a further output line containing "instance " has also appeared.
  i.process->waitFor("instance ");
  return i;
}

// A WebSocket client on the bench's single thread, from a chosen source
// address (one loopback address gives only ~28,000 ports per server port).
struct Client : std::enable_shared_from_this<Client> {
  // Sent as lumora's own client sends: a whole message in one frame, masked
  // and written in one piece.
  Client(asio::io_context& io) : ws(io) {
    ws.auto_fragment(false);
    ws.write_buffer_bytes(64 * 1024);
  }
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  std::function<void(std::string)> onText;  // each received text message
  // Holds the latest outgoing text; the write handler keeps its own reference, so that text stays
  // alive until its write completes even after out is replaced.
  std::shared_ptr<std::string> out;

  void open(const std::string& source, uint16_t port, std::function<void(bool)> done) {
    // Binding before connecting fixes the source address with an ephemeral port; an error from
    // open or bind reports false.
    auto& socket = beast::get_lowest_layer(ws).socket();
    beast::error_code ec;
    socket.open(tcp::v4(), ec);
    socket.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
    if (ec) return done(false);
    // The handlers capture self, so the client lives through the connect and the handshake.
    beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
        [self = shared_from_this(), done](beast::error_code ec) {
          if (ec) return done(false);
          self->ws.async_handshake("127.0.0.1", "/ws", [self, done](beast::error_code ec) { done(!ec); });
        });
  }
  void send(std::string text) {
    out = std::make_shared<std::string>(std::move(text));
    ws.text(true);
    ws.async_write(asio::buffer(*out), [keep = out](beast::error_code, size_t) {});
  }
  void read() {
    // Reading re-arms after each message and stops at the first error; the buffer is emptied so
    // each message is read on its own.
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      auto text = beast::buffers_to_string(self->buffer.data());
      self->buffer.consume(self->buffer.size());
      if (self->onText) self->onText(text);
      self->read();
    });
  }
};

// id is empty until "ready" arrives, onA picks the instance the host is linked to, and offerAt
// stays at its zero value until an offer comes in.
struct IdleHost {
  std::shared_ptr<Client> client;
  std::string id;
  bool onA = false;
  SteadyClock::time_point offerAt{};
};

// Registers one host; `done` once it is ready (or failed).
void registerHost(asio::io_context& io, IdleHost& host, const std::string& source, uint16_t port,
                  std::function<void(bool)> done) {
  host.client = std::make_shared<Client>(io);
  auto key = crypto::ed25519NewPrivateKey();
  auto client = host.client;
  client->open(source, port, [client, key, &host, done](bool ok) {
    if (!ok) return done(false);
    const auto pub = crypto::ed25519PublicKey(key);
    // step makes done run once: the first "ready" raises it and reports success, and a later
    // "ready" or "error" is ignored.
    auto step = std::make_shared<int>(0);
    client->onText = [client, key, &host, done, step](std::string text) {
      auto m = json::parse(text, nullptr, false);
      const auto type = m.is_object() ? m.value("type", "") : "";
      // Undecodable or missing nonce text leads to signing an empty byte string.
      if (type == "challenge") {
        auto nonce = base64Decode(m.value("nonce", ""));
        auto sig = crypto::ed25519Sign(key, nonce.value_or(Bytes{}));
        client->send(json{{"sig", base64Encode(sig.data(), sig.size())}}.dump());
      } else if (type == "ready" && (*step)++ == 0) {
        host.id = m.value("id", "");
        done(true);
      } else if (type == "offer") {
        host.offerAt = SteadyClock::now();
      } else if (type == "error" && *step == 0) {
        ++*step;
        done(false);
      }
    };
    client->read();
    // The read is already armed when the hello goes out, so the challenge reply is handled by
    // onText.
    client->send(json{{"v", 1}, {"role", "host"}, {"pub", base64Encode(pub.data(), pub.size())}, {"port", 5910}}.dump());
  });
}

// Runs `io` on this thread until `done` holds or `limit` passes.
bool runUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (!done() && SteadyClock::now() < deadline) {
    // run_for leaves the context stopped once it runs out of work, so it is restarted for each 5
    // ms slice; done is checked between slices.
    io.restart();
    io.run_for(5ms);
  }
  return done();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The index is p times the size, clamped to the last element: with 5 values p 0.5 picks index 2,
  // and with 300 values p 0.99 picks index 297.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Bytes per CPU-second of a plain splice: one thread reads from one socket
// and writes to another; the bench measures that thread's CPU time.
double plainSplice(size_t total, size_t chunk) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Two connections through one acceptor: sender to inA, and out to receiver; the splice thread
  // copies inA into out.
  tcp::socket sender(io), inA(io), out(io), receiver(io);
  sender.connect(acceptor.local_endpoint());
  acceptor.accept(inA);
  out.connect(acceptor.local_endpoint());
  acceptor.accept(receiver);
  double spliceCpu = 0;
  std::thread splice([&] {
    const double t0 = threadCpuSeconds();
    std::vector<char> buffer(chunk);
    size_t moved = 0;
    while (moved < total) {
      size_t n = inA.read_some(asio::buffer(buffer));
      asio::write(out, asio::buffer(buffer.data(), n));
      moved += n;
    }
    // Only the splice thread's own CPU time is kept, not that of the sender or the reader.
    spliceCpu = threadCpuSeconds() - t0;
  });
  std::thread reader([&] {
    std::vector<char> buffer(chunk);
    size_t got = 0;
    while (got < total) got += receiver.read_some(asio::buffer(buffer));
  });
  std::vector<char> data(chunk, 0x5A);
  for (size_t sent = 0; sent < total; sent += chunk) asio::write(sender, asio::buffer(data));
  splice.join();
  reader.join();
  return static_cast<double>(total) / spliceCpu;
}

// Bytes per CPU-second of the instance that splices a session between two
// WebSocket clients of the bench (both joins reach that instance).
double relayed(Instance& instance, size_t total, size_t chunk) {
  asio::io_context io;
  IdleHost host;
  bool registered = false, ok = false;
  // The comma operator sets both flags in one statement.
  registerHost(io, host, "127.0.0.1", instance.port, [&](bool r) { registered = true, ok = r; });
  runUntil(io, [&] { return registered; }, 30s);
  if (!ok) return 0;
  std::string session;
  auto caller = std::make_shared<Client>(io);
  caller->onText = [&](std::string text) {
    auto m = json::parse(text, nullptr, false);
    if (m.is_object() && m.value("type", "") == "ticket") session = m.value("session", "");
  };
  // Opening a call to the host's id as a viewer makes the instance answer with a ticket whose
  // session both joins use.
  caller->open("127.0.0.1", instance.port, [&](bool) {
    caller->read();
    caller->send(json{{"v", 1}, {"role", "viewer"}, {"target", host.id}}.dump());
  });
  runUntil(io, [&] { return !session.empty(); }, 30s);
  auto viewer = std::make_shared<Client>(io), hostSide = std::make_shared<Client>(io);
  int oks = 0;
  // Both clients join the same session on the same instance; each writes its join synchronously
  // and counts one reply, so oks reaches 2 when both are in.
  for (auto& [side, role] : {std::pair{viewer, "viewer"}, std::pair{hostSide, "host"}}) {
    auto c = side;
    std::string r = role;
    c->open("127.0.0.1", instance.port, [&, c, r](bool) {
      beast::error_code ec;
      c->ws.write(asio::buffer(json{{"op", "join"}, {"session", session}, {"role", r}}.dump()), ec);
      c->ws.async_read(c->buffer, [&, c](beast::error_code, size_t) {
        c->buffer.consume(c->buffer.size());
        ++oks;
      });
    });
  }
  runUntil(io, [&] { return oks == 2; }, 30s);
  if (oks != 2) return 0;
  // The payload goes as binary frames; from here on the context is not run, so both sides use
  // blocking calls.
  viewer->ws.binary(true);
  hostSide->ws.binary(true);
  // The host side drains on its own thread while this thread writes on the viewer side.
  std::thread reader([&] {
    size_t got = 0;
    beast::error_code ec;
    while (got < total && !ec) {
      got += hostSide->ws.read(hostSide->buffer, ec);
      hostSide->buffer.consume(hostSide->buffer.size());
    }
  });
  std::vector<char> data(chunk, 0x5A);
  // The CPU reading brackets only the transfer, not registration or joins.
  const double cpu0 = cpuSeconds(instance.process->pid());
  beast::error_code ec;
  for (size_t sent = 0; sent < total && !ec; sent += chunk) viewer->ws.write(asio::buffer(data), ec);
  reader.join();
  const double cpu = cpuSeconds(instance.process->pid()) - cpu0;
  return static_cast<double>(total) / cpu;
}

}  // namespace

int main(int argc, char** argv) {
  int hosts = 100000, calls = 300;
  size_t megabytes = 512;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--hosts") hosts = std::stoi(argv[i + 1]);
    if (std::string(argv[i]) == "--calls") calls = std::stoi(argv[i + 1]);
    if (std::string(argv[i]) == "--megabytes") megabytes = std::stoul(argv[i + 1]);
  }
  // Every host is a connection here and one at an instance (children inherit this).
  rlimit limit{};
  // Soft and hard limits are set to hosts plus 4096; raising the hard limit needs privilege, so it
  // may fail.
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(hosts) + 4096;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    getrlimit(RLIMIT_NOFILE, &limit);
    // The fallback uses the full hard limit and shrinks hosts to leave 4096 spare; a hard limit of
    // 65,536 allows 61,440 hosts.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    const int wanted = hosts;
    hosts = std::min<int>(hosts, static_cast<int>(limit.rlim_cur) - 4096);
    std::printf("NOT MEASURED: %d hosts need %d open files here, but this process may open at most %lu (its hard "
                "limit, which only a privileged process can raise). The registration, memory and set-up figures "
                "below are for %d hosts, not %d.\n",
                wanted, wanted + 4096, static_cast<unsigned long>(limit.rlim_max), hosts, wanted);
  }
  if (!test::RedisServer::available() || !test::PostgresServer::available()) {
    std::fprintf(stderr, "needs redis-server and PostgreSQL (scripts/setup)\n");
    return 1;
  }
  test::PostgresServer postgres;
  test::RedisServer redis;
  if (!postgres.ok() || !redis.ok()) {
    std::fprintf(stderr, "PostgreSQL or Redis did not start\n");
    return 1;
  }
  // A fresh database for this run; the secret file is shared so both instances join one cluster.
  const auto db = postgres.newDatabase();
  test::TempFolder secrets;
  const auto secret = test::clusterSecretFile(secrets.path());
  Instance a = start(db, redis.url(), secret, hosts), b = start(db, redis.url(), secret, hosts);
  if (!a.port || !b.port) {
    std::fprintf(stderr, "lumora-pairing did not start\n");
    return 1;
  }

  // Throughput first, while the instances are small.
  const size_t total = megabytes * 1024 * 1024, chunk = 64 * 1024;
  std::vector<double> relayRates, spliceRates;
  for (int round = 0; round < 3; ++round) {
    relayRates.push_back(relayed(a, total, chunk));
    spliceRates.push_back(plainSplice(total, chunk));
  }
  // With three rounds, p 0.5 picks index 1, the median.
  const double relayMedian = percentile(relayRates, 0.5), spliceMedian = percentile(spliceRates, 0.5);
  std::printf("relay, %zu MiB per round, median of 3: %.0f MB per CPU-second; plain splice loop %.0f MB per "
              "CPU-second; ratio %.2f\n",
              megabytes, relayMedian / 1e6, spliceMedian / 1e6, relayMedian / spliceMedian);
  // Flushing shows the throughput line before the long registration phase.
  std::fflush(stdout);

  // Registrations, in waves so handshakes do not pile up.
  asio::io_context io;
  std::vector<IdleHost> idle(static_cast<size_t>(hosts));
  const long beforeA = residentKiB(a.process->pid()), beforeB = residentKiB(b.process->pid());
  std::atomic<int> ready{0}, failed{0};
  const auto t0 = SteadyClock::now();
  const int wave = 1000;
  for (int startAt = 0; startAt < hosts; startAt += wave) {
    const int end = std::min(hosts, startAt + wave);
    for (int i = startAt; i < end; ++i) {
      // Even indices link to A and odd ones to B.
      idle[i].onA = i % 2 == 0;
      const std::string source = "127.0.1." + std::to_string(1 + i / 40000);
      registerHost(io, idle[i], source, idle[i].onA ? a.port : b.port,
                   [&](bool ok) { (ok ? ready : failed)++; });
    }
    // Waits, up to 120 s, until the running total of finished registrations reaches the end of
    // this wave of 1000.
    runUntil(io, [&] { return ready + failed >= end; }, 120s);
  }
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  // The predicate never holds, so this runs the context for a full 2 s, letting outstanding work
  // finish before memory is read.
  runUntil(io, [] { return false; }, 2s);
  const long afterA = residentKiB(a.process->pid()), afterB = residentKiB(b.process->pid());
  // Half the ready hosts are taken as each instance's linked count.
  const int half = ready / 2;
  std::printf("registrations of %d hosts: %d ready, %d failed in %.1f s: %.0f per second\n", hosts, ready.load(),
              failed.load(), seconds, ready / seconds);
  // KiB times 1.024 gives decimal KB, so a 51,200 KiB rise over 50,000 hosts prints 1.05 KB.
  std::printf("memory: instance A %ld → %ld KiB, B %ld → %ld KiB: %.1f and %.1f KB per linked host\n", beforeA,
              afterA, beforeB, afterB, half ? (afterA - beforeA) * 1.024 / half : 0.0,
              half ? (afterB - beforeB) * 1.024 / half : 0.0);
  std::fflush(stdout);

  // Calls through B to hosts linked to A, one after another.
  std::vector<double> setup;
  // The stride is always even, so only hosts on A are tried; 100,000 hosts and 300 calls give 2 ×
  // 166 = 332; a skipped host still uses up one of the calls.
  for (int c = 0, i = 0; c < calls && i < hosts; ++c, i += 2 * std::max(1, hosts / (2 * calls))) {
    auto& host = idle[static_cast<size_t>(i)];
    if (!host.onA || host.id.empty()) continue;
    // Cleared so only the offer for this call counts.
    host.offerAt = {};
    bool ticket = false;
    SteadyClock::time_point ticketAt{};
    auto caller = std::make_shared<Client>(io);
    caller->onText = [&](std::string text) {
      auto m = json::parse(text, nullptr, false);
      // Each message the caller receives sets ticket from its type and stamps ticketAt.
      ticket = m.is_object() && m.value("type", "") == "ticket";
      ticketAt = SteadyClock::now();
    };
    const auto began = SteadyClock::now();
    caller->open("127.0.0.1", b.port, [&](bool) {
      caller->read();
      caller->send(json{{"v", 1}, {"role", "viewer"}, {"target", host.id}}.dump());
    });
    // Calls that do not produce both a ticket and an offer within 10 s are left out of the
    // figures.
    if (!runUntil(io, [&] { return ticket && host.offerAt != SteadyClock::time_point{}; }, 10s)) continue;
    // Set-up ends at whichever of the ticket or the offer came later.
    setup.push_back(std::chrono::duration<double, std::milli>(std::max(ticketAt, host.offerAt) - began).count());
  }
  std::printf("call set-up through the other instance, %zu calls: p50 %.2f ms, p99 %.2f ms\n", setup.size(),
              percentile(setup, 0.5), percentile(setup, 0.99));
  return 0;
}
