// lumora-cli host --display and connect --stats --save-frame as processes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/ChildProcess.h"
#include "support/PrintedPort.h"
#include "support/ResidentMemory.h"
#include "support/TempFolder.h"
#include "support/XvfbDisplay.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

// A private Xvfb and home, and `lumora-cli host` on that display.
class VideoCli : public ::testing::Test {
 protected:
  // Starts the host; false when it did not come up with a passcode.
  bool startHost(int width, int height, std::vector<std::string> hostEnv = {}) {
    xvfb = std::make_unique<test::XvfbDisplay>(width, height);
    if (!xvfb->ok()) return false;
    env = {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "c").string(),
           "XDG_DATA_HOME=" + (home / "d").string(), "XDG_STATE_HOME=" + (home / "s").string(), "DISPLAY=:none"};
    hostEnv.insert(hostEnv.begin(), env.begin(), env.end());
    host = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{LUMORA_CLI, "host", "--display", xvfb->name(), "--port", "0"}, hostEnv);
    auto line = host->waitFor("Passcode:", 10s);
    if (!line) return false;
    port = test::printedPort(host->output());
    if (port.empty()) return false;
    for (char ch : *line)
      if (ch >= '0' && ch <= '9') code += ch;
    return true;
  }
  std::unique_ptr<test::ChildProcess> connect(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {LUMORA_CLI, "connect", "127.0.0.1:" + port, "--code", code};
    argv.insert(argv.end(), options.begin(), options.end());
    return std::make_unique<test::ChildProcess>(argv, env);
  }

  test::TempFolder home;
  std::unique_ptr<test::XvfbDisplay> xvfb;
  std::vector<std::string> env;
  std::string port, code;
  std::unique_ptr<test::ChildProcess> host;
};

TEST_F(VideoCli, ConnectPrintsStatisticsAndSavesThePictureOfTheHostsDisplay) {
  ASSERT_TRUE(startHost(1280, 720));
  // A still screen: the client's keep-alive asks for a fresh picture after 3 s, and
  // that picture brings the first statistics line.
  const auto picture = home / "picture.png";
  auto client = connect({"--seconds", "6", "--stats", "--save-frame", picture.string()});
  ASSERT_TRUE(client->waitFor("picture: " + picture.string() + " (1280x720)", 30s)) << client->output();
  EXPECT_EQ(client->wait(10s), 0);
  EXPECT_NE(client->output().find("stats: 1280×720 · "), std::string::npos) << client->output();
  std::ifstream file(picture, std::ios::binary);
  char magic[8] = {};
  file.read(magic, 8);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
}

using test::kSanitizerHoardKilobytes;
using test::residentKilobytes;

TEST_F(VideoCli, WhatASessionAllocatesIsGivenBackWhenItEnds) {
  // Few malloc arenas: on a loaded machine each new encoder thread could
  // otherwise open an arena of its own and keep its high-water mark, which
  // looks like growth but is not kept by us.
  ASSERT_TRUE(startHost(1920, 1080, {"MALLOC_ARENA_MAX=2"}));
  // Each session starts capture and encoding for a second, then ends.
  int sessions = 0;
  auto session = [&] {
    auto client = connect({"--seconds", "1"});
    EXPECT_EQ(client->wait(60s), 0) << client->output();
    ++sessions;
    return host->waitFor("client: none", 20s).has_value();
  };
  // Measured once the first sessions have set up what lives as long as the host.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(session()) << "session " << sessions;
  const long warm = residentKilobytes(host->pid());
  ASSERT_GT(warm, 0);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(session()) << "session " << sessions;
  const long after = residentKilobytes(host->pid());
  // One 1080p picture is 3 MB: keeping even a part of one per session shows.
  EXPECT_LE(after, warm + 12 * 1024 + kSanitizerHoardKilobytes) << "warm " << warm << " kB, after twenty more sessions " << after << " kB";
}

}  // namespace
}  // namespace lumora
