// lumora-cli host and connect on two Xvfb displays: clipboard text both ways
// through xclip, and files sent with connect --send.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "support/ChildProcess.h"
#include "support/FakeTimers.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"
#include "support/XvfbDisplay.h"
#include "support/Xclip.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string repeat(const std::string& unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

std::string sha256Of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0)
    EVP_DigestUpdate(ctx, buffer.data(), size_t(in.gcount()));
  unsigned char digest[32];
  unsigned length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < length; ++i) std::snprintf(two, sizeof two, "%02x", digest[i]), hex += two;
  return hex;
}

// A file of `size` bytes that does not compress or repeat in small blocks.
void writeNoise(const fs::path& file, size_t size) {
  std::ofstream out(file, std::ios::binary);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (size_t written = 0; written < size;) {
    for (auto& word : block) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      word = state;
    }
    const size_t n = std::min(size - written, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
    written += n;
  }
}

// Host on one display, controller on another, each with its own home.
class ClipboardFilesCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hostDisplay_.ok() && controllerDisplay_.ok()) << "Xvfb did not start";
    // The host's download folder comes from user-dirs.dirs.
    fs::create_directories(hostHome_ / "c");
    fs::create_directories(hostHome_ / "Incoming");
    std::ofstream(hostHome_ / "c" / "user-dirs.dirs") << "# written by the test\nXDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n";
  }

  std::vector<std::string> envOf(const test::TempFolder& home) {
    return {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "c").string(),
            "XDG_DATA_HOME=" + (home / "d").string(), "XDG_STATE_HOME=" + (home / "s").string(), "DISPLAY=:none"};
  }

  void startHost() {
    host_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{LUMORA_CLI, "host", "--display", hostDisplay_.name(), "--port", port_},
        envOf(hostHome_));
    auto line = host_->waitFor("Passcode:", 20s);
    ASSERT_TRUE(line) << host_->output();
    for (char ch : *line)
      if (ch >= '0' && ch <= '9') code_ += ch;
  }

  // Connects and waits until the host serves the session.
  std::unique_ptr<test::ChildProcess> connect(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {LUMORA_CLI, "connect", "127.0.0.1:" + port_, "--code", code_,
                                     "--display", controllerDisplay_.name()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto client = std::make_unique<test::ChildProcess>(argv, envOf(controllerHome_));
    EXPECT_TRUE(host_->waitFor("client: 127.0.0.1", 30s)) << host_->output();
    return client;
  }

  std::unique_ptr<test::ChildProcess> copy(const test::XvfbDisplay& display, const std::string& bytes,
                                           const std::string& type = "UTF8_STRING", int loops = 0) {
    return test::xclipCopy(display.name(), scratch_ / ("copy" + std::to_string(++copies_)), bytes, type, loops);
  }

  // Waits until `display`'s clipboard holds `text` (the watch periods are 1 and 1.5 s).
  bool arrives(const test::XvfbDisplay& display, const std::string& text) {
    return test::eventually([&] { return test::xclipPaste(display.name()) == text; }, 20s);
  }

  // Lines of the host's technical log that contain `text`.
  int hostLogCount(const std::string& text) {
    std::ifstream in(hostHome_ / "s" / "Lumora" / "stream.log");
    std::string line;
    int count = 0;
    while (std::getline(in, line))
      if (line.find(text) != std::string::npos) ++count;
    return count;
  }

  fs::path downloads() const { return hostHome_ / "Incoming"; }
  std::vector<std::string> downloadNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(downloads())) names.push_back(entry.path().filename().string());
    return names;
  }

  test::XvfbDisplay hostDisplay_{640, 480};
  test::XvfbDisplay controllerDisplay_{320, 240};
  test::TempFolder hostHome_, controllerHome_, scratch_;
  const std::string port_ = std::to_string(test::freeTcpPort());
  std::string code_;
  std::unique_ptr<test::ChildProcess> host_;
  int copies_ = 0;
};

TEST_F(ClipboardFilesCli, TextCrossesBothWaysOnceAndWhatWasThereBeforeStaysHome) {
  auto hostBefore = copy(hostDisplay_, "already on the host");             // 19 characters
  auto controllerBefore = copy(controllerDisplay_, "already on the controller");  // 25
  startHost();
  auto client = connect({"--seconds", "600"});

  auto fromController = copy(controllerDisplay_, "chào từ máy điều khiển");  // 22
  ASSERT_TRUE(arrives(hostDisplay_, "chào từ máy điều khiển"));
  auto fromHost = copy(hostDisplay_, "e\u0301 from the host");  // 15
  ASSERT_TRUE(arrives(controllerDisplay_, "e\u0301 from the host"));
  // A last copy on the controller: once it is through, an echo of the host's
  // text would have been sent before it.
  auto marker = copy(controllerDisplay_, "marker");
  ASSERT_TRUE(arrives(hostDisplay_, "marker"));

  EXPECT_EQ(hostLogCount("gửi clipboard sang khách: "), 1);
  EXPECT_EQ(hostLogCount("gửi clipboard sang khách: 15 ký tự"), 1);
  EXPECT_EQ(hostLogCount("nhận clipboard từ khách: "), 2);
  EXPECT_EQ(hostLogCount("nhận clipboard từ khách: 22 ký tự"), 1);
  EXPECT_EQ(hostLogCount("nhận clipboard từ khách: 6 ký tự"), 1);
}

TEST_F(ClipboardFilesCli, TheLimitIsInCharactersLargeTextsCrossAndImagesDoNot) {
  startHost();
  auto client = connect({"--seconds", "600"});

  // 99,999 characters of three bytes each cross; the marker after each
  // refused copy shows the watch has moved past it.
  const auto under = repeat("e\u0301", 99'999);
  auto first = copy(hostDisplay_, under);
  ASSERT_TRUE(arrives(controllerDisplay_, under));
  // Served to exactly one reader, so its exit shows the host's watch has read it.
  auto atLimit = copy(hostDisplay_, repeat("\U0001F1FB\U0001F1F3", 100'000), "UTF8_STRING", 1);
  ASSERT_TRUE(atLimit->wait(20s).has_value()) << "the host's watch never read the clipboard";
  auto marker = copy(hostDisplay_, "after the limit");
  ASSERT_TRUE(arrives(controllerDisplay_, "after the limit"));
  EXPECT_EQ(hostLogCount("gửi clipboard sang khách: 99999 ký tự"), 1);
  EXPECT_EQ(hostLogCount("gửi clipboard sang khách: 100000 ký tự"), 0);

  // An image on the controller: nothing; then 5 MB of text by INCR both ends.
  auto image = copy(controllerDisplay_, std::string("\x89PNG\r\n\x1a\n", 8) + repeat("x", 64), "image/png", 1);
  ASSERT_TRUE(image->wait(20s).has_value()) << "the controller's watch never asked for the image's text";
  // 5 MB under the limit: 99,000 characters, each a letter with 25 combining marks.
  std::string cluster = "e";
  for (char32_t mark = 0x300; mark < 0x319; ++mark) cluster += {char(0xC0 | (mark >> 6)), char(0x80 | (mark & 0x3F))};
  const auto big = repeat(cluster, 99'000);
  auto large = copy(controllerDisplay_, big);
  ASSERT_TRUE(arrives(hostDisplay_, big));
  EXPECT_GT(big.size(), 5'000'000u);
  EXPECT_EQ(hostLogCount("nhận clipboard từ khách: "), 1);
  EXPECT_EQ(hostLogCount("nhận clipboard từ khách: 99000 ký tự"), 1);
}

TEST_F(ClipboardFilesCli, AGigabyteArrivesWholeWhileFramesKeepComing) {
  // A clock that redraws every second keeps the host's video moving.
  auto clock = std::make_unique<test::ChildProcess>(std::vector<std::string>{"/usr/bin/xclock", "-update", "1"},
                                                    std::vector<std::string>{"DISPLAY=" + hostDisplay_.name()});
  startHost();
  const auto file = scratch_ / "big.bin";
  writeNoise(file, size_t(1) << 30);
  // Same name already received once: this one takes the next number.
  std::ofstream(downloads() / "big.bin") << "older";
  auto client = connect({"--stats", "--send", file.string()});
  ASSERT_TRUE(client->waitFor("sending: big.bin", 30s)) << client->output();
  // Each statistics line reports the last 2 s of video. A transfer shorter
  // than that (a quiet machine moves 1 GiB in about a second) prints none, and
  // then there is nothing to judge; a longer one must show frames.
  int reports = 0, framesDuringTransfer = 0;
  for (;;) {
    auto line = client->readLine(120s);
    ASSERT_TRUE(line) << client->output();
    static const std::regex fps(R"(stats: \d+×\d+ · ([0-9.]+) fps)");
    std::smatch match;
    if (std::regex_search(*line, match, fps)) {
      ++reports;
      if (std::stod(match[1]) > 0) ++framesDuringTransfer;
    }
    if (line->starts_with("sent: big.bin")) break;
  }
  if (reports > 0) {
    EXPECT_GE(framesDuringTransfer, 1) << client->output();
  }
  ASSERT_TRUE(host_->waitFor("received: big (2).bin", 60s)) << host_->output();
  EXPECT_EQ(client->wait(20s), 0);
  EXPECT_EQ(fs::file_size(downloads() / "big (2).bin"), size_t(1) << 30);
  EXPECT_EQ(sha256Of(downloads() / "big (2).bin"), sha256Of(file));
  EXPECT_EQ(hostLogCount("nhận xong tệp big (2).bin — 1073741824 byte"), 1);
}

TEST_F(ClipboardFilesCli, ACancelledOrCutOffFileLeavesNothingBehind) {
  startHost();
  // 2 GiB without taking the disk: a sparse file is read as zeros.
  const auto file = scratch_ / "huge.iso";
  { std::ofstream(file) << ""; }
  fs::resize_file(file, size_t(1) << 31);
  auto partials = [&] { return downloadNames().size(); };

  for (int signal : {SIGINT, SIGKILL}) {
    auto client = connect({"--send", file.string()});
    // Well under way: the partial file is there and growing.
    ASSERT_TRUE(test::eventually(
        [&] {
          for (const auto& name : downloadNames())
            if (fs::file_size(downloads() / name) > (8u << 20)) return true;
          return false;
        },
        60s))
        << client->output();
    client->signal(signal);
    if (signal == SIGINT) {
      EXPECT_EQ(client->wait(20s), 130);
      EXPECT_TRUE(client->waitFor("cancelled: huge.iso", 1s) || client->output().find("cancelled: huge.iso") !=
                                                                      std::string::npos)
          << client->output();
    }
    // The session's end drops the partial file in both cases.
    ASSERT_TRUE(host_->waitFor("client: none", 30s)) << host_->output();
    EXPECT_TRUE(test::eventually([&] { return partials() == 0; }, 10s));
  }
  EXPECT_EQ(hostLogCount("máy khách huỷ gửi tệp huge.iso"), 1);
  EXPECT_EQ(hostLogCount("nhận xong tệp"), 0);
}

}  // namespace
}  // namespace lumora
