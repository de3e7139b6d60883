#include "net/DirectPipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <random>
#include <set>

#include "net/PipeTransport.h"
#include "support/FakeTimers.h"
#include "support/LossyForwarder.h"
#include "support/LogProbe.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
namespace DP = DatagramPipe;

using test::LossyForwarder;
using test::loopback;

class DirectPipeTest : public ::testing::Test {
 protected:
  void SetUp() override { test::testLogFile(); }
  // Fires the 50 ms tick `count` times, letting the network settle between.
  void tick(int count, LossyForwarder* forwarder = nullptr) {
    for (int i = 0; i < count; ++i) {
      timers.advance(DirectPipe::kTick);
      if (forwarder) forwarder->settle();
    }
  }
  // Two pipes on loopback with `forwarder` between them: side A, then side B.
  std::pair<std::shared_ptr<DirectPipe>, std::shared_ptr<DirectPipe>> pipesThrough(LossyForwarder& forwarder) {
    auto sa = UDPSocket::create(), sb = UDPSocket::create();
    EXPECT_TRUE(sa && sb);
    forwarder.connect(sa->port(), sb->port());
    return {DirectPipe::create(sa, forwarder.forA(), runtime.makeStrand(), clock, timers),
            DirectPipe::create(sb, forwarder.forB(), runtime.makeStrand(), clock, timers)};
  }
  Runtime runtime{2};
  test::SharedFakeClock clock;
  test::FakeTimers timers{clock};
};

TEST_F(DirectPipeTest, ReliableMessagesArriveOnceOrAreGivenUpThroughALossyLine) {
  LossyForwarder forwarder({.drop = 0.15, .duplicate = 0.1, .reorder = 0.1}, 20261212);
  auto [a, b] = pipesThrough(forwarder);

  std::mutex mutex;
  std::map<uint32_t, int> delivered;  // by the number each message carries
  std::map<uint32_t, Bytes> contents;
  b->setOnMessage([&](Bytes m) {
    ASSERT_GE(m.size(), 4u);
    const uint32_t n = (uint32_t(m[0]) << 24) | (uint32_t(m[1]) << 16) | (uint32_t(m[2]) << 8) | m[3];
    std::lock_guard lock(mutex);
    ++delivered[n];
    contents[n] = std::move(m);
  });
  const int before = test::logCount("khung gửi lại 6 lần vẫn không tới");

  constexpr uint32_t kMessages = 120;
  std::map<uint32_t, Bytes> sent;
  for (uint32_t n = 1; n <= kMessages; ++n) {
    Bytes m(n % 3 == 0 ? 3000 : 40 + n);  // some need three fragments
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(n * 31 + i);
    m[0] = uint8_t(n >> 24), m[1] = uint8_t(n >> 16), m[2] = uint8_t(n >> 8), m[3] = uint8_t(n);
    a->send(m, true);
    sent[n] = std::move(m);
    if (n % 10 == 0) tick(1, &forwarder);
  }
  for (int i = 0; i < 40 && a->awaitingAck() > 0; ++i) tick(1, &forwarder);
  ASSERT_EQ(a->awaitingAck(), 0u);
  ASSERT_TRUE(forwarder.settle());
  ASSERT_TRUE(test::runOn(b->queue()));

  int undelivered = 0;
  std::lock_guard lock(mutex);
  for (uint32_t n = 1; n <= kMessages; ++n) {
    // Message IDs start at 1 and follow the sends, so ID n carries number n.
    if (delivered[n] == 0) {
      ++undelivered;
      EXPECT_EQ(forwarder.sendsOf(n), 7) << "message " << n;
    } else {
      EXPECT_EQ(delivered[n], 1) << "message " << n;
      EXPECT_EQ(contents[n], sent[n]);
      EXPECT_LE(forwarder.sendsOf(n), 7);
    }
  }
  EXPECT_LE(test::logCount("khung gửi lại 6 lần vẫn không tới") - before, kMessages);
  if (undelivered > 0) {
    EXPECT_GT(test::logCount("khung gửi lại 6 lần vẫn không tới"), before);
  }
  EXPECT_FALSE(a->closed());
  EXPECT_FALSE(b->closed());
}

TEST_F(DirectPipeTest, AnUnansweredMessageIsSentSevenTimesThenDroppedAndThePipeStays) {
  LossyForwarder forwarder({}, 1);
  auto [a, b] = pipesThrough(forwarder);
  forwarder.blackHoleFromA(true);
  const int before = test::logCount("ống thẳng: 1 khung gửi lại 6 lần vẫn không tới");
  a->send(Bytes(100, 1), true);
  // A resend once more than 0.15 s have passed: every 4th tick, 6 times, then the 7th gives up.
  tick(6 * 4 + 3, &forwarder);
  EXPECT_EQ(forwarder.sendsOf(1), 7);
  EXPECT_EQ(a->awaitingAck(), 1u);
  tick(1, &forwarder);
  EXPECT_EQ(forwarder.sendsOf(1), 7);
  EXPECT_EQ(a->awaitingAck(), 0u);
  EXPECT_EQ(test::logCount("ống thẳng: 1 khung gửi lại 6 lần vẫn không tới"), before + 1);
  tick(20, &forwarder);
  EXPECT_EQ(forwarder.sendsOf(1), 7);
  EXPECT_FALSE(a->closed());
}

TEST_F(DirectPipeTest, SilencedPeerClosesAfterTwelveSecondsEvenWithAStrangerTalking) {
  auto mine = UDPSocket::create(), silentPeer = UDPSocket::create(), stranger = UDPSocket::create();
  ASSERT_TRUE(mine && silentPeer && stranger);
  auto pipe = DirectPipe::create(mine, loopback(silentPeer->port()), runtime.makeStrand(), clock, timers);
  std::atomic<int> closedCalls{0}, messages{0};
  pipe->setOnClosed([&] { ++closedCalls; });
  pipe->setOnMessage([&](Bytes) { ++messages; });
  const int before = test::logCount("ống thẳng: bên kia im 12 giây → bỏ ống");

  // Every 2 s the stranger sends a keep-alive and a whole message.
  for (int second = 0; second < 12; second += 2) {
    stranger->sendTo(DP::controlPacket(0), loopback(mine->port()));
    stranger->sendTo(DP::frames(Bytes{1, 2, 3}, 5 + second, true)[0], loopback(mine->port()));
    // Had the message been taken, its acknowledgement would go to the peer.
    while (auto d = silentPeer->receive(100ms)) EXPECT_EQ(d->data, DP::controlPacket(0));
    tick(40);
  }
  EXPECT_EQ(closedCalls, 0);
  tick(2);  // past 12 s without a word from the peer
  EXPECT_TRUE(test::runOn(pipe->queue()));
  EXPECT_EQ(closedCalls, 1);
  EXPECT_TRUE(pipe->closed());
  EXPECT_EQ(messages, 0);
  EXPECT_EQ(test::logCount("ống thẳng: bên kia im 12 giây → bỏ ống"), before + 1);
  EXPECT_TRUE(mine->closed());
  // Nothing more goes out once closed.
  pipe->send(Bytes{9}, true);
  EXPECT_EQ(pipe->awaitingAck(), 0u);
}

TEST_F(DirectPipeTest, KeepAlivesFromThePeerKeepThePipeOpen) {
  auto mine = UDPSocket::create(), peer = UDPSocket::create();
  auto pipe = DirectPipe::create(mine, loopback(peer->port()), runtime.makeStrand(), clock, timers);
  std::atomic<int> closedCalls{0};
  pipe->setOnClosed([&] { ++closedCalls; });
  int keepAlives = 0;
  for (int second = 0; second < 30; second += 2) {
    peer->sendTo(DP::controlPacket(0), loopback(mine->port()));
    // An acknowledgement of a message never sent is a sign of life too.
    peer->sendTo(DP::controlPacket(4242), loopback(mine->port()));
    // Our own keep-alive arrives about every 2 s, proof that the last tick ran after both were read.
    while (auto d = peer->receive(100ms))
      if (d->data == DP::controlPacket(0)) ++keepAlives;
    tick(40);
  }
  EXPECT_EQ(closedCalls, 0);
  EXPECT_FALSE(pipe->closed());
  EXPECT_GE(keepAlives, 13);
}

TEST_F(DirectPipeTest, MessageIDsWrapFromTheLargestToOne) {
  auto mine = UDPSocket::create(), peer = UDPSocket::create();
  auto pipe = DirectPipe::create(mine, loopback(peer->port()), runtime.makeStrand(), clock, timers);
  pipe->setNextID(4'294'967'295u);
  pipe->send(Bytes{1}, false);
  pipe->send(Bytes{2}, false);
  auto first = peer->receive(2s), second = peer->receive(2s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(DP::Header::parse(first->data)->header.messageID, 4'294'967'295u);
  EXPECT_EQ(DP::Header::parse(second->data)->header.messageID, 1u);
}

// A session's messages over two pipes on loopback, as the stream server and
// client see them: whole messages one read at a time, the empty message that
// marks the move onto the pipe heard but never read, and the end of the pipe
// reported to a waiting read.
TEST_F(DirectPipeTest, PipeTransportsCarryWholeSessionMessagesBothWays) {
  auto sa = UDPSocket::create(), sb = UDPSocket::create();
  auto controller = PipeTransport::create(
      DirectPipe::create(sa, loopback(sb->port()), runtime.makeStrand(), clock, timers));
  auto host = PipeTransport::create(DirectPipe::create(sb, loopback(sa->port()), runtime.makeStrand(), clock, timers));
  EXPECT_TRUE(host->carriesMessages());
  EXPECT_EQ(host->peerHost(), "127.0.0.1");
  EXPECT_EQ(host->peerEndpoint(), "127.0.0.1:" + std::to_string(sa->port()));

  std::promise<void> heard;
  host->whenHeard([&] { heard.set_value(); });
  controller->pipe()->send({}, true);
  ASSERT_EQ(heard.get_future().wait_for(5s), std::future_status::ready);

  auto readOne = [](const std::shared_ptr<PipeTransport>& t) {
    std::promise<SessionTransport::ReadResult> p;
    t->read([&](SessionTransport::ReadResult r) { p.set_value(std::move(r)); });
    auto f = p.get_future();
    return f.wait_for(5s) == std::future_status::ready ? std::optional(f.get()) : std::nullopt;
  };
  auto filled = [](size_t n, uint8_t fill) { return Bytes(n, fill); };
  struct Case {
    const char* what;
    std::shared_ptr<PipeTransport> from, to;
    Bytes message;
  };
  const Case cases[] = {
      {"small, controller to host", controller, host, filled(20, 0x11)},
      {"a large control message, controller to host", controller, host, filled(300'000, 0x12)},
      {"a video-sized frame, host to controller", host, controller, filled(50'000, 0x22)},
      {"small, host to controller", host, controller, filled(5, 0x33)},
  };
  for (const auto& c : cases) {
    c.from->send(c.message, nullptr);
    auto got = readOne(c.to);
    ASSERT_TRUE(got) << c.what;
    EXPECT_FALSE(got->closed) << c.what;
    EXPECT_EQ(got->data, c.message) << c.what;
  }
  // Reliable whatever the size: the send is done once the peer has acknowledged it.
  ASSERT_TRUE(test::eventually([&] { return host->pipe()->awaitingAck() == 0; }));
  std::promise<bool> acknowledged;
  host->send(filled(50'000, 0x44), [&](bool ok) { acknowledged.set_value(ok); });
  ASSERT_TRUE(readOne(controller));
  auto ack = acknowledged.get_future();
  ASSERT_EQ(ack.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ack.get());
  // A droppable picture goes once: nothing to acknowledge, done at once.
  bool droppedDone = false;
  host->send(filled(50'000, 0x55), [&](bool ok) { droppedDone = ok; }, SessionTransport::Delivery::droppable);
  EXPECT_TRUE(droppedDone);
  EXPECT_EQ(host->pipe()->awaitingAck(), 0u);
  ASSERT_TRUE(readOne(controller));

  // A read waiting when the pipe ends learns it; so does every later one.
  std::promise<SessionTransport::ReadResult> waiting;
  controller->read([&](SessionTransport::ReadResult r) { waiting.set_value(std::move(r)); });
  controller->cancel();
  auto ended = waiting.get_future();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ended.get().closed);
  auto after = readOne(controller);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->closed);
  EXPECT_TRUE(sa->closed());
}

// While a reliable message awaits its acknowledgement a droppable one goes
// reliably too: the receiver, which reads in order, could not otherwise
// tell a lost droppable message from a reliable one still to come. Sends
// waiting for an acknowledgement learn that they failed when the pipe closes.
TEST_F(DirectPipeTest, DroppableMessagesGoReliablyWhileAReliableOneAwaitsItsAcknowledgement) {
  auto mine = UDPSocket::create(), silentPeer = UDPSocket::create();
  auto pipe = DirectPipe::create(mine, loopback(silentPeer->port()), runtime.makeStrand(), clock, timers);
  auto flagsOfNext = [&]() -> std::optional<bool> {
    auto d = silentPeer->receive(2s);
    if (!d) return std::nullopt;
    return DP::Header::parse(d->data)->header.needsAck;
  };
  std::vector<std::optional<bool>> outcomes(3);
  auto recordInto = [&](size_t i) { return [&outcomes, i](bool ok) { outcomes[i] = ok; }; };

  pipe->sendInOrder(Bytes(10, 1), true, recordInto(0));
  EXPECT_EQ(flagsOfNext(), std::optional(false));
  EXPECT_EQ(outcomes[0], std::optional(true));  // nothing to wait for
  pipe->sendInOrder(Bytes(10, 2), false, recordInto(1));
  EXPECT_EQ(flagsOfNext(), std::optional(true));
  pipe->sendInOrder(Bytes(10, 3), true, recordInto(2));
  EXPECT_EQ(flagsOfNext(), std::optional(true));
  EXPECT_EQ(pipe->awaitingAck(), 2u);
  EXPECT_FALSE(outcomes[1] || outcomes[2]);
  pipe->close();
  EXPECT_EQ(outcomes[1], std::optional(false));
  EXPECT_EQ(outcomes[2], std::optional(false));
}

// Through a line that drops, duplicates and reorders datagrams, a reader in
// order gets the messages in the order sent: every reliable one (unless the
// sender gave it up) and the droppable ones that came through, none twice.
TEST_F(DirectPipeTest, InOrderReadersGetMessagesInTheOrderSentThroughALossyLine) {
  LossyForwarder forwarder({.drop = 0.1, .duplicate = 0.1, .reorder = 0.2}, 20261213);
  auto [a, b] = pipesThrough(forwarder);
  std::mutex mutex;
  std::vector<uint32_t> delivered;
  b->setOnMessageInOrder([&](Bytes m) {
    std::lock_guard lock(mutex);
    delivered.push_back((uint32_t(m[0]) << 8) | m[1]);
  });

  constexpr uint32_t kMessages = 150;
  std::set<uint32_t> reliable;
  for (uint32_t n = 1; n <= kMessages; ++n) {
    const bool droppable = n % 4 == 0;
    Bytes m(n % 3 == 0 ? 2500 : 30, uint8_t(n));  // some in three fragments
    m[0] = uint8_t(n >> 8), m[1] = uint8_t(n);
    a->sendInOrder(m, droppable, nullptr);
    if (!droppable) reliable.insert(n);
    if (n % 10 == 0) tick(1, &forwarder);
  }
  // Long enough for every resend and for the last gap to be given up.
  for (int i = 0; i < 60 && (a->awaitingAck() > 0 || i < 40); ++i) tick(1, &forwarder);
  ASSERT_EQ(a->awaitingAck(), 0u);
  ASSERT_TRUE(test::runOn(b->queue()));

  std::lock_guard lock(mutex);
  EXPECT_TRUE(std::is_sorted(delivered.begin(), delivered.end()));
  EXPECT_EQ(std::adjacent_find(delivered.begin(), delivered.end()), delivered.end());
  const std::set<uint32_t> got(delivered.begin(), delivered.end());
  int givenUp = 0;
  for (uint32_t n : reliable) {
    // IDs follow the sends, so message n went as ID n.
    if (forwarder.sendsOf(n) == 7 && !got.count(n))
      ++givenUp;
    else
      EXPECT_TRUE(got.count(n)) << "reliable message " << n;
  }
  EXPECT_LT(givenUp, 3);
  EXPECT_GT(got.size(), reliable.size());  // some droppable ones came through too
}

}  // namespace
}  // namespace lumora
