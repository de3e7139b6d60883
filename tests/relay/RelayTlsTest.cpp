// wss to a self-hosted pairing server: its certificate is verified, and an
// extra CA file from the settings is what makes it trusted.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "core/Runtime.h"
#include "net/RelayDialer.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/TestCertificate.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

TEST(RelayTls, CertificatesAreVerifiedAgainstTheSystemAndTheExtraCA) {
  test::TempFolder dir;
  const auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  ASSERT_TRUE(test::makeTestCertificate(cert, key, "IP:::1")) << "openssl could not make a test certificate";

  test::ChildProcess server({test::binaryPath("lumora-pairing"), "--listen", "[::1]:0", "--reflector-port", "0",
                             "--db", (dir / "b.sqlite").string(), "--tls-cert", cert, "--tls-key", key});
  auto line = server.waitFor("listening on");
  std::smatch m;
  ASSERT_TRUE(line && std::regex_search(*line, m, std::regex(R"(wss://::1:(\d+)/ws)"))) << server.output();
  // Spelled out: "::1" itself is taken as this machine and gets plain ws://.
  const std::string host = "[0:0:0:0:0:0:0:1]:" + m[1].str();

  Runtime runtime(2);
  auto call = [&](TlsTrust trust) {
    std::promise<RelayDialer::CallResult> result;
    RelayDialer::call(RelayDialer::Server{runtime.io(), host, trust}, "123456782", {},
                      [&](RelayDialer::CallResult r) { result.set_value(std::move(r)); });
    auto future = result.get_future();
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return std::get<RelayDialer::Failure>(future.get());
  };
  // Not signed by anyone the system trusts: refused before any message.
  auto untrusted = call({});
  EXPECT_EQ(untrusted.kind, RelayDialer::Failure::Kind::network);
  EXPECT_NE(untrusted.detail.find("certificate"), std::string::npos) << untrusted.detail;
  // With the server's CA named in the settings, the call reaches the server.
  EXPECT_EQ(call(TlsTrust{cert}).kind, RelayDialer::Failure::Kind::unavailable);
}

}  // namespace
}  // namespace lumora
