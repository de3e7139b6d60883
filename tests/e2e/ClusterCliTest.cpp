// Two pairing-server instances on one PostgreSQL and one Redis; a host on a
// private Xvfb linked to the first, and `lumora-cli connect` calling it by
// ID through the second.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "identity/DeviceIdentity.h"
#include "support/ChildProcess.h"
#include "support/DataServers.h"
#include "support/FreePort.h"
#include "support/HttpGet.h"
#include "support/TempFolder.h"
#include "support/XvfbDisplay.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

struct Instance {
  std::unique_ptr<test::ChildProcess> process;
  std::string host;
  int opsPort = 0;
};

Instance startInstance(const std::string& database, const std::string& redis, const std::string& secret) {
  Instance i;
  i.process = std::make_unique<test::ChildProcess>(std::vector<std::string>{
      LUMORA_PAIRING, "--listen", "127.0.0.1:0", "--reflector-port", "0", "--db", database, "--redis", redis,
      "--cluster-secret-file", secret, "--ops-listen", "127.0.0.1:0", "--relay-only"});
  std::smatch m;
  auto line = i.process->waitFor("listening on");
  if (line && std::regex_search(*line, m, std::regex(R"(127\.0\.0\.1:(\d+)/ws)"))) i.host = "127.0.0.1:" + m[1].str();
  auto ops = i.process->waitFor("ops on http://");
  if (ops && std::regex_search(*ops, m, std::regex(R"(:(\d+)$)"))) i.opsPort = std::stoi(m[1]);
  return i;
}

// Bytes this instance relayed, from its metrics page (-1 when unreadable).
double relayedBytes(int opsPort) {
  return test::metricValue(test::httpGet(opsPort, "/metrics").second, "lumora_pairing_relayed_bytes_total");
}

TEST(ClusterCli, AHostLinkedToOneInstanceIsCalledThroughTheOtherAndItsPictureArrives) {
  if (!test::RedisServer::available()) GTEST_SKIP() << test::RedisServer::missing;
  if (!test::PostgresServer::available()) GTEST_SKIP() << test::PostgresServer::missing;
  test::PostgresServer postgres;
  ASSERT_TRUE(postgres.ok()) << postgres.process().output();
  test::RedisServer redis;
  ASSERT_TRUE(redis.ok()) << redis.process().output();
  const auto database = postgres.newDatabase();
  test::TempFolder secrets;
  const auto secret = test::clusterSecretFile(secrets.path());
  auto a = startInstance(database, redis.url(), secret), b = startInstance(database, redis.url(), secret);
  ASSERT_FALSE(a.host.empty() || b.host.empty()) << a.process->output() << b.process->output();

  test::XvfbDisplay xvfb(640, 480);
  ASSERT_TRUE(xvfb.ok());
  test::TempFolder dir, hostHome, controllerHome;
  auto env = [](const test::TempFolder& home) {
    return std::vector<std::string>{"HOME=" + home.path().string(), "XDG_CONFIG_HOME=", "XDG_DATA_HOME=",
                                    "XDG_STATE_HOME="};
  };
  // The instances pass on no LAN address or candidates: the session has to
  // go through the pairing service.
  test::ChildProcess host({LUMORA_CLI, "host", "--port", std::to_string(test::freeTcpPort()), "--display",
                           xvfb.name(), "--pairing", a.host, "--no-direct-lan"},
                          env(hostHome));
  std::string id, code;
  for (int i = 0; i < 20 && (id.empty() || code.empty()); ++i) {
    auto line = host.readLine(10s);
    if (!line) break;
    const auto digits = DeviceIdentity::digitsOf(*line);
    if (line->starts_with("Passcode: ")) code = digits;
    if (line->starts_with("ID: ") && DeviceIdentity::isValidID(digits)) id = digits;
  }
  ASSERT_TRUE(DeviceIdentity::isValidID(id)) << host.output();

  const auto picture = dir / "picture.png";
  test::ChildProcess controller({LUMORA_CLI, "connect", id, "--code", code, "--pairing", b.host, "--seconds", "2",
                                 "--save-frame", picture.string()},
                                env(controllerHome));
  const auto exit = controller.wait(60s);
  while (controller.readLine(100ms)) {
  }
  ASSERT_EQ(exit, 0) << controller.output();
  EXPECT_GT(std::filesystem::file_size(picture), 0u);
  // The joins met on one instance and the other carried its side across:
  // both relayed session bytes.
  EXPECT_GT(relayedBytes(a.opsPort), 0) << controller.output() << host.output();
  EXPECT_GT(relayedBytes(b.opsPort), 0) << controller.output();
}

}  // namespace
}  // namespace lumora
