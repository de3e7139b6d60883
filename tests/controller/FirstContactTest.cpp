// First contact with a host whose key is not pinned: what an impostor playing
// the host (a hostile pairing server, a machine at the host's LAN address)
// can learn from our controller, and how a host that offers no CPace is met.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "controller/StreamClient.h"
#include "core/Aead.h"
#include "core/UserDefaults.h"
#include "identity/KeyFingerprint.h"
#include "protocol/PakeHandshake.h"
#include "protocol/Payload.h"
#include "support/DeviceIDs.h"
#include "support/FakeTimers.h"
#include "support/LogProbe.h"
#include "support/RawPeer.h"
#include "support/TempFolder.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using State = StreamClient::State;

Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes concat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
crypto::Key32 key32(std::span<const uint8_t> bytes) {
  crypto::Key32 key{};
  std::copy_n(bytes.begin(), 32, key.begin());
  return key;
}
std::string codeText(int code) {
  char text[8];
  std::snprintf(text, sizeof text, "%06d", code);
  return text;
}

// A host as the handshake's text describes it, built from the primitives
// alone: the 163-byte signed hello, the HMAC proof, counters and sealing.
// It knows no CPace and offers none. Frames come and go through a RawPeer.
class PartsHost {
 public:
  PartsHost(std::string id, std::string code) : id_(std::move(id)), code_(std::move(code)) {}

  crypto::Key32 idPub() const { return crypto::ed25519PublicKey(signing_); }

  Bytes hello() {
    crypto::randomFill(challenge_);
    eph_ = crypto::x25519NewKeyPair();
    const int tag = std::stoi(id_.substr(5, 3));
    const auto pub = idPub();
    Bytes body = concat({Bytes{2}, challenge_, Bytes{uint8_t(tag >> 8), uint8_t(tag)}, eph_.publicKey, pub});
    const auto signature = crypto::ed25519Sign(signing_, concat({ascii("lumra-hs2"), body}));
    return concat({body, signature});
  }

  // The plain proof; on a match both directions' keys are set.
  bool accept(std::span<const uint8_t> payload) {
    if (payload.size() < 64) return false;
    const auto controllerEph = payload.first(32);
    auto shared = crypto::x25519(eph_.privateKey, controllerEph);
    if (!shared) return false;
    const Bytes ikm = concat({*shared, ascii(code_ + ":" + id_)});
    const auto auth = crypto::hkdfSha256Key(ikm, challenge_, ascii("lumra-auth-v2"));
    const auto expected = crypto::hmacSha256(auth, concat({challenge_, eph_.publicKey, controllerEph, idPub()}));
    if (!crypto::constantTimeEqual(expected, payload.subspan(32, 32))) return false;
    send_.emplace(crypto::ChaChaPoly::Direction::seal, crypto::hkdfSha256Key(ikm, challenge_, ascii("lumra-session-s2c-v2")));
    receive_.emplace(crypto::ChaChaPoly::Direction::open,
                     crypto::hkdfSha256Key(ikm, challenge_, ascii("lumra-session-c2s-v2")));
    return true;
  }

  // A complete `encrypted` frame around (type, payload).
  Bytes seal(StreamMessage type, std::span<const uint8_t> payload) {
    const Bytes inner = concat({header(payload.size() + 1, codeOf(type)), payload});
    Bytes envelope(8 + inner.size() + 16);
    const uint64_t counter = ++sent_;
    for (int i = 0; i < 8; ++i) envelope[i] = uint8_t(counter >> (56 - 8 * i));
    EXPECT_TRUE(send_->seal(nonce(envelope), {}, inner, std::span(envelope).subspan(8)));
    return concat({header(envelope.size() + 1, 23), envelope});
  }

  // The inner frame's type of an `encrypted` payload; nothing when it does not open.
  std::optional<uint8_t> openType(std::span<const uint8_t> envelope) {
    if (envelope.size() < 25) return std::nullopt;
    Bytes plain(envelope.size() - 24);
    if (!receive_->open(nonce(envelope), {}, envelope.subspan(8), plain)) return std::nullopt;
    return plain.size() >= 5 ? std::optional<uint8_t>(plain[4]) : std::nullopt;
  }

 private:
  static Bytes header(size_t length, uint8_t type) {
    return {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length), type};
  }
  static std::array<uint8_t, 12> nonce(std::span<const uint8_t> envelope) {
    std::array<uint8_t, 12> out{};
    std::copy_n(envelope.begin(), 8, out.begin() + 4);
    return out;
  }

  std::string id_, code_;
  crypto::Key32 signing_ = crypto::ed25519NewPrivateKey();
  crypto::Key32 challenge_{};
  crypto::X25519KeyPair eph_{};
  std::optional<crypto::ChaChaPoly> send_, receive_;
  uint64_t sent_ = 0;
};

class FirstContactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::testLogFile();
    client = StreamClient::create(runtime, main, defaults, nullptr, clock, timers);
  }
  void TearDown() override {
    client->disconnect();
    for (int i = 0; i < 3; ++i) test::runOn(main.strand());
    runtime.stop();
  }

  test::TempFolder prefs;
  UserDefaults defaults{prefs / "defaults.json"};
  test::SharedFakeClock clock;
  Runtime runtime{2};
  StrandMainQueue main{runtime};
  test::FakeTimers timers{clock};
  std::shared_ptr<StreamClient> client;
  const std::string id = test::validDeviceID();
  const std::string code = "482916";
};

// What an impostor holds after one answer, and the codes it can confirm
// offline by trying all 10^6 of them.
struct Capture {
  Bytes challenge;         // what the impostor sent
  crypto::Key32 ephPrivate;  // its X25519 key in that hello
  std::optional<cpace::Scalar> scalar;  // its CPace scalar, when it offered a share
  test::RawPeer::Frame answer;          // what our controller sent back
};

std::set<std::string> codesConsistentWith(const Capture& c, const std::string& id) {
  std::set<std::string> found;
  const auto hello = StreamSecurity::parseHostHello(c.challenge);
  if (!hello) return found;
  const auto controllerEph = std::span(c.answer.payload).first(32);
  const auto shared = crypto::x25519(c.ephPrivate, controllerEph);
  if (!shared) return found;
  if (c.answer.type == StreamMessage::authProof) {
    // The plain proof: every input but the code is on the wire or the impostor's own.
    const Bytes message = concat({hello->challenge, hello->ephPub, controllerEph, hello->idPub});
    for (int n = 0; n < 1'000'000; ++n) {
      const Bytes ikm = concat({*shared, ascii(codeText(n) + ":" + id)});
      const auto auth = crypto::hkdfSha256Key(ikm, hello->challenge, ascii("lumra-auth-v2"));
      if (crypto::hmacSha256(auth, message) == key32(std::span(c.answer.payload).subspan(32, 32)))
        found.insert(codeText(n));
    }
    return found;
  }
  // CPace: the point the controller used is its scalar times our share.
  // Without its scalar the impostor's only handle on that point is its own
  // scalar times the controller's share, which equals it only when the
  // impostor's share was made from the right code.
  const auto share = key32(std::span(c.answer.payload).subspan(32, 32));
  const auto point = cpace::multiply(*c.scalar, share);
  if (!point) return found;
  const auto transcript = StreamSecurity::pakeTranscriptHash(c.challenge, key32(controllerEph), share);
  const auto proof = key32(std::span(c.answer.payload).subspan(64, 32));
  for (int n = 0; n < 1'000'000; ++n) {
    const Bytes ikm = concat({*point, *shared, ascii(codeText(n) + ":" + id)});
    const auto auth = crypto::hkdfSha256Key(ikm, transcript, ascii(StreamSecurity::kPakeAuthInfo));
    if (crypto::hmacSha256(auth, transcript) == proof) found.insert(codeText(n));
  }
  return found;
}

TEST_F(FirstContactTest, AnImpostorCannotTestCodesOfflineAgainstOurAnswer) {
  const std::string wrongGuess = "130547";
  struct Case {
    const char* what;
    std::optional<std::string> impostorGuess;  // the code its CPace share is made from; none: no share
    bool consent;
    std::set<std::string> confirmed;
  } cases[] = {
      // The plain proof, answered only with consent, gives the code away: the
      // same search that finds nothing below can find a code.
      {"plain proof (consented)", std::nullopt, true, {code}},
      {"CPace, impostor's one guess wrong", wrongGuess, false, {}},
      // Its one online guess, when right, is all it ever gets.
      {"CPace, impostor's one guess right", code, false, {code}},
  };
  for (const auto& c : cases) {
    test::RawListener listener;
    client->setLegacyFirstContact(c.consent);
    client->connect("127.0.0.1", listener.port(), id, code);
    auto peer = listener.accept();
    ASSERT_TRUE(peer) << c.what;

    // The impostor's own identity: nothing is pinned for this ID.
    const auto signingKey = crypto::ed25519NewPrivateKey();
    auto begun = c.impostorGuess ? StreamSecurity::beginPakeHandshake(678, signingKey, *c.impostorGuess, id)
                                 : StreamSecurity::beginHostHandshake(678, signingKey);
    ASSERT_TRUE(begun) << c.what;
    ASSERT_TRUE(peer->sendPlain(StreamMessage::challenge, begun->encoded));
    auto answer = peer->next();
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->type, c.impostorGuess ? StreamMessage::pakeProof : StreamMessage::authProof) << c.what;
    const Capture capture{begun->encoded, begun->ephPrivate, begun->pakeScalar, *answer};
    EXPECT_EQ(codesConsistentWith(capture, id), c.confirmed) << c.what;
    client->disconnect();
  }
  // Nothing was pinned: no impostor proved the keys.
  EXPECT_FALSE(defaults.data("lumra.hostkey." + id));
}

TEST_F(FirstContactTest, AHostWithoutCPaceIsMetOnlyWithConsentOrAPin) {
  test::RawListener listener;
  PartsHost host(id, code);
  const auto keyName = "lumra.hostkey." + id;

  // First contact, no consent: the controller stops before proving anything.
  client->connect("127.0.0.1", listener.port(), id, code);
  auto peer = listener.accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->sendPlain(StreamMessage::challenge, host.hello()));
  EXPECT_TRUE(peer->closedWithin());
  ASSERT_TRUE(test::eventually([&] { return client->needsLegacyConsent.get(); }));
  EXPECT_EQ(client->state.get(), State::failed);
  EXPECT_TRUE(client->finalFailure.get());
  EXPECT_NE(client->message.get().find("chạy bản cũ"), std::string::npos) << client->message.get();
  EXPECT_EQ(client->hostFingerprint.get(), keyFingerprint(host.idPub()));
  timers.advance(10s);
  EXPECT_FALSE(listener.accept(100ms));

  // With consent, then with the key pinned (and consent withdrawn): served both times.
  for (bool consent : {true, false}) {
    client->setLegacyFirstContact(consent);
    client->connect("127.0.0.1", listener.port(), id, code);
    peer = listener.accept();
    ASSERT_TRUE(peer) << consent;
    ASSERT_TRUE(peer->sendPlain(StreamMessage::challenge, host.hello()));
    auto proof = peer->next();
    ASSERT_TRUE(proof && proof->type == StreamMessage::authProof) << consent;
    ASSERT_TRUE(host.accept(proof->payload)) << consent;
    // What follows the proof is sealed for a host built from the same text.
    auto sealed = peer->next();
    ASSERT_TRUE(sealed && sealed->type == StreamMessage::encrypted) << consent;
    EXPECT_EQ(host.openType(sealed->payload), codeOf(StreamMessage::linkProfile)) << consent;
    ASSERT_TRUE(peer->write(host.seal(StreamMessage::hello, jsonPayload({{"w", 800}, {"h", 600}}))));
    ASSERT_TRUE(test::eventually([&] { return client->authenticated.get(); })) << consent;
    EXPECT_FALSE(client->needsLegacyConsent.get());
    const auto pinned = defaults.data(keyName);
    ASSERT_TRUE(pinned) << consent;
    const auto key = host.idPub();
    EXPECT_EQ(*pinned, Bytes(key.begin(), key.end()));
    client->disconnect();
    ASSERT_TRUE(test::eventually([&] { return client->state.get() == State::idle; }));
  }
}

}  // namespace
}  // namespace lumora
