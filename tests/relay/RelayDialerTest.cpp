/*
 * Tests RelayDialer in two layers: pure parsing of the server's JSON replies with hand-built
 * messages, and live calls and waits against a real pairing server child process driven by a
 * two-thread Runtime. The live tests turn the callback API into futures and wait at most 10 s, so
 * a lost callback fails the test instead of hanging it.
 */
#include "net/RelayDialer.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "PairingServerProcess.h"
#include "core/Runtime.h"

namespace lumora {
namespace {

using nlohmann::json;
using namespace RelayDialer;
using namespace std::chrono_literals;

// Reason matching is exact and case-sensitive: "Rate_limit", a missing reason and a numeric reason
// all fall back to unavailable, while bad_request maps to badID.
TEST(RelayDialer, ReasonsMapExactly) {
  const std::pair<json, Failure::Kind> cases[] = {
      {json{{"type", "error"}, {"reason", "rate_limit"}}, Failure::Kind::rateLimit},
      {json{{"type", "error"}, {"reason", "Rate_limit"}}, Failure::Kind::unavailable},
      {json{{"type", "error"}, {"reason", "bad_request"}}, Failure::Kind::badID},
      {json{{"type", "error"}, {"reason", "expired"}}, Failure::Kind::expired},
      {json{{"type", "error"}, {"reason", "unavailable"}}, Failure::Kind::unavailable},
      {json{{"type", "error"}}, Failure::Kind::unavailable},
      {json{{"type", "error"}, {"reason", 5}}, Failure::Kind::unavailable},
  };
  for (const auto& [message, kind] : cases) EXPECT_EQ(failureFromReason(message).kind, kind) << message.dump();
  // For a network failure text() joins a fixed prefix and the failure's own detail with ": ".
  EXPECT_EQ(failureFromReason(json{{"reason", "rate_limit"}}).text(), "Thử quá nhiều lần. Đợi một phút rồi gọi lại.");
  EXPECT_EQ((Failure{Failure::Kind::network, "đã bỏ chỗ chờ"}).text(), "Không nối được máy chủ: đã bỏ chỗ chờ");
}

// An empty "lan" gives no LAN address, a missing port gives 0, the non-string candidate 7 is
// dropped, and punch_at is read as milliseconds since the epoch.
TEST(RelayDialer, TicketsAndHostStatesParseAsTheServerMeansThem) {
  auto ticket = std::get<Ticket>(parseCallReply(json::parse(
      R"({"type":"ticket","session":"abc","lan":"","peer_cands":["1.2.3.4:5",7],"punch_at":1700000000500})")));
  EXPECT_EQ(ticket.session, "abc");
  EXPECT_FALSE(ticket.lan);
  EXPECT_EQ(ticket.port, 0);
  EXPECT_EQ(ticket.peerCands, std::vector<std::string>{"1.2.3.4:5"});
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(ticket.punchAt->time_since_epoch()).count(),
            1700000000500);

  // A ticket without a session is unavailable, and a port of 70000, beyond 16 bits, rejects the
  // whole ticket.
  EXPECT_EQ(std::get<Failure>(parseCallReply(json{{"type", "ticket"}})).kind, Failure::Kind::unavailable);
  EXPECT_EQ(std::get<Failure>(parseCallReply(json{{"type", "ticket"}, {"session", "s"}, {"port", 70000}})).kind,
            Failure::Kind::unavailable);
  EXPECT_EQ(std::get<Ticket>(parseCallReply(json{{"type", "ticket"}, {"session", "s"}, {"port", 5910}, {"lan", "10.0.0.2"}}))
                .lan,
            "10.0.0.2");

  // An asleep_for of 0 gives no duration; wake_at is read as seconds, which the UTC year and month
  // checks below confirm.
  auto asleep = parseHostState(json{{"type", "waiting"}, {"hint", "asleep"}, {"asleep_for", 0}, {"wake_at", 1700000000}});
  EXPECT_EQ(asleep.why, HostState::Why::asleep);
  EXPECT_FALSE(asleep.asleepFor);
  std::time_t wake = std::chrono::system_clock::to_time_t(*asleep.wakeAt);
  std::tm tm{};
  gmtime_r(&wake, &tm);
  EXPECT_EQ(tm.tm_year + 1900, 2023);
  EXPECT_EQ(tm.tm_mon + 1, 11);
  // An unknown hint becomes unspecified, and a fractional asleep_for is kept as is.
  EXPECT_EQ(parseHostState(json{{"hint", "napping"}}).why, HostState::Why::unspecified);
  EXPECT_EQ(parseHostState(json{{"hint", "offline"}, {"asleep_for", 12.5}}).asleepFor, 12.5);
}

class RelayDialerLive : public ::testing::Test {
 protected:
  template <typename Result>
  static std::optional<Result> await(std::shared_future<Result> future) {
    if (future.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  std::optional<CallResult> callFor(const Server& server, const std::string& id) {
    // The promise is shared with the callback, so a reply arriving after await gave up still sets
    // a live promise.
    auto promise = std::make_shared<std::promise<CallResult>>();
    std::shared_future<CallResult> future = promise->get_future().share();
    call(server, id, {}, [promise](CallResult r) { promise->set_value(std::move(r)); });
    return await(future);
  }

  Runtime runtime{2};
};

TEST_F(RelayDialerLive, CallFailuresCarryTheServersReason) {
  // With three calls allowed per minute, the fourth call in this sequence is refused as rateLimit;
  // before it, an unbound id answers unavailable and a five-digit id badID.
  test::PairingServerProcess pairing({"--calls-per-minute", "3"});
  ASSERT_TRUE(pairing.ok());
  Server server{runtime.io(), pairing.host(), {}};
  auto unknown = callFor(server, "123456782");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(std::get<Failure>(*unknown).kind, Failure::Kind::unavailable);
  EXPECT_EQ(std::get<Failure>(*callFor(server, "12345")).kind, Failure::Kind::badID);
  EXPECT_EQ(std::get<Failure>(*callFor(server, "123456782")).kind, Failure::Kind::unavailable);
  EXPECT_EQ(std::get<Failure>(*callFor(server, "123456782")).kind, Failure::Kind::rateLimit);

  // Nothing is expected to listen on port 1, so the failure is a network one rather than a server
  // reason.
  Server nowhere{runtime.io(), "127.0.0.1:1", {}};
  auto refused = callFor(nowhere, "123456782");
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<Failure>(*refused).kind, Failure::Kind::network);
}

TEST_F(RelayDialerLive, CancellingAWaitFinishesIt) {
  test::PairingServerProcess pairing;
  ASSERT_TRUE(pairing.ok());
  Server server{runtime.io(), pairing.host(), {}};
  // Each piece is shared with the callbacks so they stay valid if they run late; the once_flag
  // lets the state callback fire repeatedly while its promise is set only once.
  auto states = std::make_shared<std::promise<HostState>>();
  auto result = std::make_shared<std::promise<WaitResult>>();
  auto firstState = states->get_future();
  auto finished = result->get_future();
  auto once = std::make_shared<std::once_flag>();
  auto conversation = wait(
      server, "123456782", [states, once](HostState s) { std::call_once(*once, [&] { states->set_value(s); }); },
      [result](WaitResult r) { result->set_value(std::move(r)); });
  ASSERT_EQ(firstState.wait_for(10s), std::future_status::ready);
  // No host is bound to this id, so the first state reported is unknown.
  EXPECT_EQ(firstState.get().why, HostState::Why::unknown);
  // Cancelling finishes the wait through its result callback with a network failure whose detail
  // names the cancellation.
  conversation->cancel();
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  auto failure = std::get<Failure>(finished.get());
  EXPECT_EQ(failure.text(), "Không nối được máy chủ: đã bỏ chỗ chờ");
}

}  // namespace
}  // namespace lumora
