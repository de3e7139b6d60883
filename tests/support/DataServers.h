#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "support/ChildProcess.h"
#include "support/TempFolder.h"

namespace lumora::test {

// A private redis-server on 127.0.0.1, without persistence, stopped at the end.
class RedisServer {
 public:
  // Whether redis-server is installed; tests skip with `missing` otherwise.
  static bool available();
  static constexpr const char* missing = "redis-server is not installed (scripts/setup installs it)";
  RedisServer();
  bool ok() const { return port_ > 0; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

// A file (mode 0600) in `folder` holding the secret pairing-server instances
// share; its path, for --cluster-secret-file.
std::string clusterSecretFile(const std::filesystem::path& folder,
                              const std::string& secret = "cluster secret of the tests 0123");

// A private PostgreSQL cluster (initdb in a temporary folder, then postgres
// on 127.0.0.1 with trust auth). As root it runs as the unprivileged user
// nobody, since PostgreSQL refuses to run as root.
class PostgresServer {
 public:
  static bool available();
  static constexpr const char* missing =
      "PostgreSQL server binaries are not installed (scripts/setup installs postgresql)";
  PostgresServer();
  bool ok() const { return port_ > 0; }
  std::string url() const { return urlOf("postgres"); }
  // A new empty database of this server; its URL.
  std::string newDatabase();
  ChildProcess& process() { return *process_; }

 private:
  std::string urlOf(const std::string& database) const {
    return "postgres://lumora@127.0.0.1:" + std::to_string(port_) + "/" + database;
  }
  TempFolder folder_;
  int databases_ = 0;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace lumora::test
