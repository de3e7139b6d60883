#pragma once
#include <cstdint>
#include <string>

#include "pairing/PairingHub.h"

namespace lumora::pairing {

struct ServerOptions {
  std::string listenAddress = "127.0.0.1";
  uint16_t port = 5921;
  uint16_t reflectorPort = 5922;
  std::string tlsCert, tlsKey;  // both set: wss only
  std::string database;         // SQLite file of the ID bindings, or a postgres:// URL
  std::string redis;            // redis:// URL: serve as one of several instances
  std::string instanceUrl;      // ws:// URL other instances forward joins to
  // The secret the instances share (required with `redis`). With TLS the
  // instances forward joins to a plain listener at `instanceUrl`.
  std::string clusterSecretFile;
  std::string opsListen;        // ADDR:PORT of /healthz and /metrics; empty: none
  std::chrono::seconds drainLimit{60};  // how long spliced sessions may run on after SIGTERM
  size_t maxConnectionsPerAddress = 256;
  size_t maxConnections = 50'000;  // open connections in all
  // Bytes waiting to go out on a connection that is not spliced: replies to
  // a client that sends without reading pile up here until it is dropped.
  size_t maxControlQueue = 256 * 1024;
  // Bytes waiting to go out on all spliced sessions together; past it the
  // relay reads nothing more until some have been written.
  size_t maxRelayQueue = 512ull * 1024 * 1024;
  size_t maxControlMessage = 64 * 1024;
  // A session message carries at most one frame of 8 MiB plus its sealing.
  size_t maxSessionMessage = 9 * 1024 * 1024;
  HubConfig hub;
};

// Runs the WebSocket server at /ws and the UDP address reflector. SIGTERM
// drains: no new connections, linked hosts are sent elsewhere, spliced
// sessions run on until they end or `drainLimit` passes. SIGINT, or a second
// signal, stops at once. Returns the process exit code.
int runPairingServer(const ServerOptions& given);

}  // namespace lumora::pairing
