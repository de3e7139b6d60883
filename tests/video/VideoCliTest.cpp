// lumora-cli host --display and connect --stats --save-frame as processes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/ChildProcess.h"
#include "support/PrintedPort.h"
#include "support/TempFolder.h"
#include "support/XvfbDisplay.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

TEST(VideoCli, ConnectPrintsStatisticsAndSavesThePictureOfTheHostsDisplay) {
  test::XvfbDisplay xvfb(1280, 720);
  ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
  test::TempFolder home;
  const std::vector<std::string> env = {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "c").string(),
                                        "XDG_DATA_HOME=" + (home / "d").string(),
                                        "XDG_STATE_HOME=" + (home / "s").string(), "DISPLAY=:none"};
  test::ChildProcess server({LUMORA_CLI, "host", "--display", xvfb.name(), "--port", "0"}, env);
  // A still screen: the client's keep-alive asks for a fresh picture after 3 s, and
  // that picture brings the first statistics line.
  auto line = server.waitFor("Passcode:", 10s);
  ASSERT_TRUE(line);
  const auto port = test::printedPort(server.output());
  ASSERT_FALSE(port.empty()) << server.output();
  std::string code;
  for (char ch : *line)
    if (ch >= '0' && ch <= '9') code += ch;
  const auto picture = home / "picture.png";
  test::ChildProcess client({LUMORA_CLI, "connect", "127.0.0.1:" + port, "--code", code, "--seconds", "6", "--stats",
                             "--save-frame", picture.string()},
                            env);
  ASSERT_TRUE(client.waitFor("picture: " + picture.string() + " (1280x720)", 30s)) << client.output();
  EXPECT_EQ(client.wait(10s), 0);
  EXPECT_NE(client.output().find("stats: 1280×720 · "), std::string::npos) << client.output();
  std::ifstream file(picture, std::ios::binary);
  char magic[8] = {};
  file.read(magic, 8);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
}

}  // namespace
}  // namespace lumora
