#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "support/ChildProcess.h"
#include "support/TempFolder.h"

namespace lumora::test {

// A real lumora-pairing on 127.0.0.1 with free ports and its own database.
class PairingServerProcess {
 public:
  explicit PairingServerProcess(std::vector<std::string> extra = {}, std::filesystem::path db = {}) {
    // An empty path means a fresh database in this object's own temporary folder; a test passes
    // its own path to open the same database while the server runs.
    if (db.empty()) db = folder_ / "bindings.sqlite";
    std::vector<std::string> argv = {binaryPath("lumora-pairing"), "--listen", "127.0.0.1:0", "--reflector-port",
                                     "0", "--db", db.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ChildProcess>(argv);
    auto line = process_->waitFor("listening on");
    std::smatch m;
    if (line && std::regex_search(*line, m, std::regex(R"(127\.0\.0\.1:(\d+)/ws, reflector on UDP (\d+))"))) {
      port_ = std::stoi(m[1]);
      reflectorPort_ = std::stoi(m[2]);
    }
    // The ops line is waited for only when an ops listener was requested; otherwise opsPort_ stays
    // 0.
    if (std::find(extra.begin(), extra.end(), "--ops-listen") != extra.end()) {
      auto ops = process_->waitFor("ops on http://");
      if (ops && std::regex_search(*ops, m, std::regex(R"(:(\d+)$)"))) opsPort_ = std::stoi(m[1]);
    }
  }
  bool ok() const { return port_ > 0; }
  // The host text a client is configured with.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int reflectorPort() const { return reflectorPort_; }
  int port() const { return port_; }
  int opsPort() const { return opsPort_; }
  ChildProcess& process() { return *process_; }

 private:
  // Declared before process_, so the folder exists before the server starts and is destroyed only
  // after process_.
  TempFolder folder_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0, reflectorPort_ = 0, opsPort_ = 0;
};

}  // namespace lumora::test
