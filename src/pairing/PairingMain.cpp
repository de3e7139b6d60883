// lumora-pairing: introduces hosts and controllers, relays their sessions and
// answers the UDP address reflector.
#include <CLI/CLI.hpp>

#include "core/Paths.h"
#include "pairing/PairingServer.h"

// Reads the options from defaults, an optional config file and the command line, checks how they
// fit together, then returns whatever runPairingServer returns; input it cannot use ends the
// program with status 2.
int main(int argc, char** argv) {
  lumora::pairing::ServerOptions options;
  // The default file lives under the user's data directory; its parent directory is created
  // further down, once the final value is known.
  options.database = (lumora::dataHome() / "lumora-pairing" / "bindings.sqlite").string();
  std::string listen = "127.0.0.1:5921";

  CLI::App app{"Lumora pairing server"};
  // Options may also come from a file (one `name = value` per line, as
  // `listen = "0.0.0.0:5921"`); the command line wins over the file.
  app.set_config("--config", "", "read options from this file (the installed service uses /etc/lumora-pairing/lumora-pairing.conf)");
  // A misspelt name in the file is an error, not a silently ignored line.
  app.allow_config_extras(CLI::config_extras_mode::error);
  app.add_option("--listen", listen, "ADDR:PORT of the WebSocket server (path /ws)")->capture_default_str();
  app.add_option("--reflector-port", options.reflectorPort, "UDP port of the address reflector")->capture_default_str();
  app.add_option("--tls-cert", options.tlsCert, "PEM certificate chain: serve wss only");
  app.add_option("--tls-key", options.tlsKey, "PEM private key of the certificate");
  // The default is shown as a rule, not as the path of whoever asked for help.
  app.add_option("--db", options.database, "SQLite file of the ID bindings, or postgres://… shared by instances")
      ->default_str("$XDG_DATA_HOME/lumora-pairing/bindings.sqlite");
  app.add_option("--redis", options.redis, "redis://host:port shared by instances: presence, routing, limits");
  app.add_option("--instance-url", options.instanceUrl,
                 "ws://ADDR:PORT/ws where the other instances reach this one (default: the listening address; "
                 "with --tls-cert a plain listener of its own)");
  app.add_option("--cluster-secret-file", options.clusterSecretFile,
                 "file (mode 0600) holding the secret all instances share; needed with --redis");
  bool relayOnly = false;
  app.add_flag("--relay-only", relayOnly, "pass no LAN addresses or UDP candidates between the sides: every session is relayed");
  app.add_option("--ops-listen", options.opsListen, "ADDR:PORT of /healthz and /metrics (plain HTTP)");
  // Durations are read as plain integers and turned back into chrono values after parsing, so the
  // help shows the defaults in whole units.
  int drainSeconds = static_cast<int>(options.drainLimit.count());
  app.add_option("--drain-seconds", drainSeconds, "after SIGTERM, how long spliced sessions may run on")
      ->capture_default_str();
  app.add_option("--max-per-address", options.maxConnectionsPerAddress, "open connections per source address")
      ->capture_default_str();
  app.add_option("--max-connections", options.maxConnections, "open connections in all")->capture_default_str();
  app.add_option("--registrations-per-minute", options.hub.registrationsPerMinute,
                 "host registrations per source address a minute")
      ->capture_default_str();
  app.add_option("--calls-per-minute", options.hub.callsPerMinute, "calls and waits per source address a minute")
      ->capture_default_str();
  int sessionSeconds = static_cast<int>(options.hub.sessionLifetime.count());
  app.add_option("--session-seconds", sessionSeconds, "how long a call's session waits for both sides to join")
      ->check(CLI::Range(1, 600))
      ->capture_default_str();
  int punchDelayMs = static_cast<int>(options.hub.punchDelay.count());
  app.add_option("--punch-delay-ms", punchDelayMs,
                 "how far ahead a call's punch moment is set, for both sides to hear of it in time")
      ->check(CLI::Range(0, 5000))
      ->capture_default_str();
  int challengeSeconds = static_cast<int>(options.hub.challengeDeadline.count());
  app.add_option("--challenge-seconds", challengeSeconds, "how long a host has to sign the registration challenge")
      ->check(CLI::Range(1, 600))
      ->capture_default_str();
  // On a parse error, or on --help, this returns from main with CLI11's exit code before any
  // option below is used.
  CLI11_PARSE(app, argc, argv);
  options.hub.challengeDeadline = std::chrono::seconds(challengeSeconds);
  options.hub.sessionLifetime = std::chrono::seconds(sessionSeconds);
  options.hub.punchDelay = std::chrono::milliseconds(punchDelayMs);
  // A negative value is treated as 0: the drain deadline is then the moment of SIGTERM, and the
  // next one-second tick stops the server.
  options.drainLimit = std::chrono::seconds(std::max(0, drainSeconds));
  // --relay-only switches off the hub's introductions, so both sides only ever meet through the
  // relay.
  options.hub.introducePeers = !relayOnly;

  // The last colon separates the port, so a bracketed IPv6 address keeps its inner colons:
  // "[::1]:5921" gives "[::1]" and "5921".
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::cerr << "lumora-pairing: --listen wants ADDR:PORT" << std::endl;
    return 2;
  }
  options.listenAddress = listen.substr(0, colon);
  // Drops the first and last characters, so "[::1]" becomes "::1", the form the address parser
  // takes.
  if (options.listenAddress.size() > 2 && options.listenAddress.front() == '[')
    options.listenAddress = options.listenAddress.substr(1, options.listenAddress.size() - 2);
  try {
    // stoul throws when no digits start the text, as in "host:" or "host:x", and that is reported
    // as a bad port.
    options.port = static_cast<uint16_t>(std::stoul(listen.substr(colon + 1)));
  } catch (...) {
    std::cerr << "lumora-pairing: bad port in --listen" << std::endl;
    return 2;
  }
  // A certificate without its key, or a key without its certificate, is refused; with neither, the
  // server speaks plain ws.
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    std::cerr << "lumora-pairing: --tls-cert and --tls-key go together" << std::endl;
    return 2;
  }
  // An in-memory database and a postgres URL have no directory to make; a file path gets its
  // parent directories, so SQLite can create the file on first start.
  if (options.database != ":memory:" && !options.database.starts_with("postgres")) {
    std::filesystem::path db(options.database);
    if (db.has_parent_path()) std::filesystem::create_directories(db.parent_path());
  }
  return lumora::pairing::runPairingServer(options);
}
