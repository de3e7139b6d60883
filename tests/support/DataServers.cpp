/*
 * Starts private redis and PostgreSQL servers as ChildProcess instances and treats a server as
 * ready once its log prints a readiness line. Both record their port only after that line appears,
 * so ok() reports whether startup worked. When running as root, PostgreSQL commands are wrapped in
 * setpriv so they run unprivileged. newDatabase creates fresh numbered databases on a running
 * PostgreSQL server. clusterSecretFile writes an owner-only secret file.
 */
#include "support/DataServers.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "support/FreePort.h"

namespace lumora::test {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kPostgresBin = "/usr/lib/postgresql/15/bin";

std::string redisBinary() {
  for (const char* candidate : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"})
    if (::access(candidate, X_OK) == 0) return candidate;
  // An empty result means neither location is executable, and available() tests for that.
  return {};
}

// As root, commands run as nobody; otherwise as ourselves.
std::vector<std::string> unprivileged(std::vector<std::string> argv) {
  // Without root, the command runs unchanged as the current user.
  if (::geteuid() != 0) return argv;
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace

std::string clusterSecretFile(const std::filesystem::path& folder, const std::string& secret) {
  const auto path = folder / "cluster.secret";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the permissions are narrowed.
  std::ofstream(path) << secret << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return path.string();
}

bool RedisServer::available() { return !redisBinary().empty(); }

RedisServer::RedisServer() {
  // The port is chosen before the server binds it; another process may take
  // it in between, so a failed start tries another.
  for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
    const int port = freeTcpPort();
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        redisBinary(), "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
        "--daemonize", "no", "--loglevel", "notice"});
    // Each attempt replaces process_, and the old ChildProcess destructor stops a failed server.
    // After three failures port_ stays 0.
    if (process_->waitFor("Ready to accept connections", 20s)) port_ = port;
  }
}

bool PostgresServer::available() {
  return ::access((kPostgresBin / "postgres").c_str(), X_OK) == 0 &&
         ::access((kPostgresBin / "initdb").c_str(), X_OK) == 0 &&
         (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) == 0);
}

PostgresServer::PostgresServer() {
  const auto data = folder_ / "data";
  // Hands the temporary folder to uid and gid 65534 so the unprivileged processes can create the
  // data directory and socket in it. If chown fails, the server is left not ok.
  if (::geteuid() == 0 && ::chown(folder_.path().c_str(), 65534, 65534) != 0) return;
  ChildProcess initdb(unprivileged({(kPostgresBin / "initdb").string(), "-D", data.string(), "-U", "lumora", "-A",
                                    "trust", "-E", "UTF8", "--locale=C", "--no-sync"}));
  // wait returns nothing on time-out, which also compares unequal to 0. A hang and a failing exit
  // are therefore both abandoned.
  if (initdb.wait(120s) != 0) return;
  for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
    const int port = freeTcpPort();
    // -k puts the Unix socket in the temporary folder, not in a shared system directory.
    process_ = std::make_unique<ChildProcess>(unprivileged(
        {(kPostgresBin / "postgres").string(), "-D", data.string(), "-p", std::to_string(port), "-k",
         folder_.path().string(), "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c",
         "max_connections=200"}));
    if (process_->waitFor("ready to accept connections", 60s)) port_ = port;
  }
}

}  // namespace lumora::test

namespace lumora::test {

std::string PostgresServer::newDatabase() {
  // With process id 4242, the third call gives "test_4242_2"; the counter keeps names unique
  // within one server.
  const std::string name = "test_" + std::to_string(::getpid()) + "_" + std::to_string(databases_++);
  PGconn* admin = PQconnectdb(url().c_str());
  PQclear(PQexec(admin, ("CREATE DATABASE " + name).c_str()));
  PQfinish(admin);
  return urlOf(name);
}

}  // namespace lumora::test
