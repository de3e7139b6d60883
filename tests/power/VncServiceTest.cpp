/*
 * Starts a real x11vnc through X11VncService on a virtual Xvfb display and probes it over loopback
 * TCP with the first steps of the RFB handshake. The fixture points the service at a free port,
 * places the password, units and log in a temporary folder, selects the direct runner, and wraps
 * the service in SystemServices with a ThreadWorker. Each service call is posted to a strand main
 * queue while the test blocks until its completion fires. Two more tests check the systemd unit
 * text, its quoting of special characters, and whether systemd-analyze accepts it.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "core/Runtime.h"
#include "platform/linux/Subprocess.h"
#include "platform/linux/X11VncService.h"
#include "power/ThreadWorker.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"
#include "support/XvfbDisplay.h"

namespace lumora {
namespace {

// What a VNC server answers a new connection: its version line ("RFB 003.008\n")
// and, once we answer with the same version, the security types it offers.
struct RfbOffer {
  std::string greeting;
  std::vector<uint8_t> securityTypes;
};

// Reads the 12-byte version line and answers with the same 3.8 line; it then reads one count byte
// and that many security-type bytes. Any failure leaves the later fields empty, so a closed port
// gives an empty greeting.
RfbOffer rfbOffer(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto readExactly = [fd](size_t count) {
    std::string bytes;
    pollfd p{fd, POLLIN, 0};
    // Each wait for data lasts at most 5 s; a timeout, end of stream or read error returns what
    // was read so far, which may be short.
    while (bytes.size() < count && ::poll(&p, 1, 5000) == 1) {
      char buffer[256];
      // Never reads past count, so bytes for the next handshake step stay in the socket.
      const auto n = ::read(fd, buffer, std::min(sizeof buffer, count - bytes.size()));
      if (n <= 0) break;
      bytes.append(buffer, size_t(n));
    }
    return bytes;
  };
  RfbOffer offer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    offer.greeting = readExactly(12);
    if (offer.greeting == "RFB 003.008\n" && ::write(fd, "RFB 003.008\n", 12) == 12) {
      const auto count = readExactly(1);
      if (count.size() == 1)
        for (char type : readExactly(uint8_t(count[0]))) offer.securityTypes.push_back(uint8_t(type));
    }
  }
  ::close(fd);
  return offer;
}

class VncServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveProgram("x11vnc")) GTEST_SKIP() << "x11vnc is not installed (scripts/setup installs it)";
    ASSERT_TRUE(display.ok());
    options.display = display.name();
    options.port = test::freeTcpPort();
    options.passwordFile = folder / "vnc.passwd";
    options.unitFolder = folder / "units";
    options.logFile = folder / "x11vnc.log";
    options.runner = X11VncService::Runner::direct;
  }
  void TearDown() override {
    // Whatever a failed assertion left running is stopped through its display.
    if (services) run([&](auto done) { services->setScreenSharing(false, done); });
  }

  std::shared_ptr<SystemServices> make() {
    services = SystemServices::create(main, std::make_shared<X11VncService>(options), std::make_shared<ThreadWorker>());
    return services;
  }
  // Runs one call on the main queue and waits for its completion.
  void run(std::function<void(std::function<void()>)> call) {
    std::promise<void> done;
    main.post([&] { call([&] { done.set_value(); }); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }

  test::XvfbDisplay display{640, 480};
  test::TempFolder folder;
  X11VncService::Options options;
  Runtime runtime{1};
  StrandMainQueue main{runtime};
  std::shared_ptr<SystemServices> services;
};

TEST_F(VncServiceTest, OnAnswersRfbOffDoesNot) {
  // An accepted password gives a falsy result; the two-line password in the next test gives a
  // truthy one.
  ASSERT_FALSE(X11VncService::storePassword(options.passwordFile, "lumora-test"));
  auto services = make();
  run([&](auto done) { services->refresh(done); });
  EXPECT_FALSE(services->screenSharingOn());

  run([&](auto done) { services->setScreenSharing(true, done); });
  EXPECT_TRUE(services->screenSharingOn());
  EXPECT_FALSE(services->busy().get());
  EXPECT_FALSE(services->message().get());
  const auto offer = rfbOffer(options.port);
  // A listening server greets with the version line that rfbOffer echoed back.
  EXPECT_EQ(offer.greeting, "RFB 003.008\n");
  // Password protected: VNC authentication (2) offered, no access without it (1).
  EXPECT_THAT(offer.securityTypes, testing::Contains(2));
  EXPECT_THAT(offer.securityTypes, testing::Not(testing::Contains(1)));

  // On again while it listens: still on, no second server fighting for the port.
  run([&](auto done) { services->setScreenSharing(true, done); });
  EXPECT_TRUE(services->screenSharingOn());
  EXPECT_FALSE(services->message().get());

  run([&](auto done) { services->setScreenSharing(false, done); });
  EXPECT_FALSE(services->screenSharingOn());
  // Once sharing is off, the connection fails and the greeting comes back empty.
  EXPECT_EQ(rfbOffer(options.port).greeting, "");
}

TEST_F(VncServiceTest, NoPasswordNoService) {
  auto services = make();
  run([&](auto done) { services->setScreenSharing(true, done); });
  // Without a stored password, turning sharing on fails with a message, and no server listens on
  // the port.
  EXPECT_FALSE(services->screenSharingOn());
  EXPECT_EQ(services->message().get(),
            "Không đổi được Screen Sharing: chưa đặt mật khẩu VNC (lumora-cli screen-sharing password)");
  EXPECT_EQ(rfbOffer(options.port).greeting, "");
  // A password with a line break gives a truthy result, the opposite of the accepted password
  // above.
  EXPECT_TRUE(X11VncService::storePassword(options.passwordFile, "two\nlines"));
}

TEST(X11VncUnit, RunsX11vncOnTheDisplayWithThePasswordFile) {
  X11VncService::Options options;
  options.display = ":7";
  options.port = 5900;
  options.passwordFile = "/home/an/.config/lumora/vnc.passwd";
  const auto unit = X11VncService::unitText(options);
  // Each ExecStart argument is double-quoted separately, with the port as text.
  EXPECT_NE(unit.find("ExecStart=/usr/bin/x11vnc \"-display\" \":7\" \"-rfbport\" \"5900\" \"-passwdfile\" "
                      "\"/home/an/.config/lumora/vnc.passwd\" \"-forever\" \"-shared\" \"-quiet\"\n"),
            std::string::npos)
      << unit;
  // A path with systemd's special signs stays one literal word.
  options.passwordFile = "/home/a%h$x\"/p";
  // % becomes %%, $ becomes $$ and the double quote is backslash-escaped, so systemd neither
  // expands specifiers or variables nor splits the word.
  EXPECT_NE(X11VncService::unitText(options).find("\"/home/a%%h$$x\\\"/p\""), std::string::npos);
}

// The user manager cannot run in every build machine, but its own checker can
// still read the unit we install: syntax, sections and an executable x11vnc.
TEST(X11VncUnit, SystemdAcceptsTheUnit) {
  if (!haveProgram("systemd-analyze") || !haveProgram("/usr/bin/x11vnc"))
    GTEST_SKIP() << "systemd-analyze or /usr/bin/x11vnc missing (scripts/setup installs them)";
  test::TempFolder folder;
  X11VncService::Options options;
  options.display = ":7";
  options.port = 5900;
  options.passwordFile = folder / "a%h$x\"/vnc.passwd";
  // The file carries the real unit name, so verify checks it as it would be installed.
  const auto unit = folder / std::string(X11VncService::kUnit);
  {
    std::ofstream(unit) << X11VncService::unitText(options);
  }
  // The runtime folder copies the temp folder's attributes, is then limited to its owner, and
  // reaches systemd-analyze --user through XDG_RUNTIME_DIR.
  std::filesystem::create_directory(folder / "run", folder.path());
  std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all);
  const auto verify = runProcess(
      {"env", "XDG_RUNTIME_DIR=" + (folder / "run").string(), "systemd-analyze", "--user", "verify", unit.string()},
      std::chrono::seconds(60));
  EXPECT_TRUE(verify.ok()) << verify.failureText();
}

}  // namespace
}  // namespace lumora
