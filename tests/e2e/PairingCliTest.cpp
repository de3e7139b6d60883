// A whole system on one machine: lumora-pairing, a host on a private Xvfb
// registered with it, and a controller that calls the host by its ID.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <regex>
#include <string>

#include "identity/DeviceIdentity.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/XvfbDisplay.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;


struct System {
  explicit System(bool directLAN) : xvfb(640, 480) {
    pairing = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        LUMORA_PAIRING, "--listen", "127.0.0.1:0", "--reflector-port", "0", "--db", (dir / "b.sqlite").string()});
    std::smatch m;
    auto line = pairing->waitFor("listening on");
    if (!line || !std::regex_search(*line, m, std::regex(R"(127\.0\.0\.1:(\d+)/ws)"))) return;
    pairingHost = "127.0.0.1:" + m[1].str();
    std::vector<std::string> argv{LUMORA_CLI, "host", "--port", "0", "--display", xvfb.name(), "--pairing",
                                  pairingHost};
    if (!directLAN) argv.push_back("--no-direct-lan");
    host = std::make_unique<test::ChildProcess>(argv, env(hostHome));
    // "ID: …" is printed once at start and again once the pairing server
    // has registered the host; the second may come first.
    for (int i = 0; i < 20 && (id.empty() || code.empty()); ++i) {
      auto line = host->readLine(10s);
      if (!line) break;
      const auto digits = DeviceIdentity::digitsOf(*line);
      if (line->starts_with("Passcode: ")) code = digits;
      if (line->starts_with("ID: ") && DeviceIdentity::isValidID(digits)) id = digits;
    }
  }
  // `lumora-cli connect` calling the host by ID until it exits, saving its last picture.
  struct Call {
    std::optional<int> exit;
    std::string output;
    std::filesystem::path picture;
  };
  Call call() const {
    Call result{std::nullopt, {}, dir / "picture.png"};
    test::ChildProcess controller({LUMORA_CLI, "connect", id, "--code", code, "--pairing", pairingHost, "--seconds",
                                   "2", "--save-frame", result.picture.string()},
                                  env(controllerHome));
    result.exit = controller.wait(40s);
    while (controller.readLine(100ms)) {
    }
    result.output = controller.output();
    return result;
  }
  std::vector<std::string> env(const test::TempFolder& home) const {
    return {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_STATE_HOME="};
  }

  test::TempFolder dir, hostHome, controllerHome;
  test::XvfbDisplay xvfb;
  std::unique_ptr<test::ChildProcess> pairing, host;
  std::string pairingHost, id, code;
};

TEST(PairingCli, AControllerCallsAHostByIDAndGetsItsPicture) {
  System system(true);
  ASSERT_TRUE(system.xvfb.ok());
  ASSERT_FALSE(system.pairingHost.empty());
  ASSERT_TRUE(DeviceIdentity::isValidID(system.id)) << system.host->output();
  const auto call = system.call();
  ASSERT_EQ(call.exit, 0) << call.output;
  EXPECT_NE(call.output.find("Đang tìm máy " + system.id), std::string::npos);
  EXPECT_TRUE(std::filesystem::file_size(call.picture) > 0);
}

TEST(PairingCli, WithDirectLanRefusedTheCallerFindsAnotherPathAtOnce) {
  System system(false);
  ASSERT_TRUE(system.xvfb.ok());
  ASSERT_TRUE(DeviceIdentity::isValidID(system.id)) << system.host->output();
  const auto call = system.call();
  ASSERT_EQ(call.exit, 0) << call.output;
  EXPECT_TRUE(std::filesystem::file_size(call.picture) > 0);
  // The refusing LAN address is tried once, not again on every re-dial.
  const std::string& out = call.output;
  size_t losses = 0;
  for (size_t at = out.find("Mất kết nối"); at != std::string::npos; at = out.find("Mất kết nối", at + 1)) ++losses;
  EXPECT_LE(losses, 1u) << out;
}

}  // namespace
}  // namespace lumora
