/*
 * Tests the authenticated handshake and the sealed transport. The host signs a hello carrying a
 * random challenge, a tag, its X25519 ephemeral key and its Ed25519 identity key. The controller
 * checks that hello and answers with its own ephemeral key and an HMAC proof. Both sides then
 * derive directional session keys by HKDF from the shared secret, the passcode and the device ID.
 * SealingContext and OpeningContext wrap each inner frame in a ChaCha20-Poly1305 envelope under a
 * counter that must rise, and the controller pins the host's identity key by device ID only after
 * a first sealed message opens.
 */
#include "protocol/StreamSecurity.h"

#include <gtest/gtest.h>

#include "Hex.h"
#include "protocol/Payload.h"
#include "support/TempFolder.h"

namespace lumora {
namespace {

namespace SS = StreamSecurity;
using test::ascii;
using test::hex;
using test::key32;

// Concatenates byte ranges in order. It is used to build hellos, HKDF input and expected
// envelopes.
Bytes cat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Fixed keys so that every byte is reproducible: the identity is RFC 8032
// test 1, the ephemeral keys are the two parties of RFC 7748.
struct Fixture : ::testing::Test {
  const crypto::Key32 signingKey = key32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const crypto::Key32 idPub = key32("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const crypto::X25519KeyPair hostEph{key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"),
                                      key32("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")};
  const crypto::X25519KeyPair controllerEph{
      key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"),
      key32("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f")};
  const crypto::Key32 shared = key32("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  const crypto::Key32 challenge = key32("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const std::string passcode = "042917";
  const std::string deviceID = "123456782";

  // The hello assembled by hand from its layout, not by makeHostHello.
  Bytes handMadeHello(uint16_t tag, std::string_view context = "lumra-hs2") const {
    const Bytes tagBytes{uint8_t(tag >> 8), uint8_t(tag)};
    // The signed body is 99 bytes: version 02, the 32-byte challenge, the big-endian 16-bit tag,
    // the host ephemeral key and the identity key.
    const Bytes body = cat({hex("02"), challenge, tagBytes, hostEph.publicKey, idPub});
    // The signature covers the context string followed by the body, so a hello signed under
    // another context fails. The 64-byte signature brings the hello to 163 bytes.
    const auto signature = crypto::ed25519Sign(signingKey, cat({ascii(context), body}));
    return cat({body, signature});
  }

  // Tag 678 matches the tag given to makeHostHello in the tests below. The dereference relies on
  // this hand-made hello parsing.
  SS::HostHello hello() const { return *SS::parseHostHello(handMadeHello(678)); }
};

using HostHelloTest = Fixture;

TEST_F(HostHelloTest, LayoutIsVersionChallengeTagKeysAndSignature) {
  const auto made = SS::makeHostHello(challenge, 678, hostEph.publicKey, signingKey);
  ASSERT_TRUE(made);
  ASSERT_EQ(made->size(), 163u);
  EXPECT_EQ(*made, handMadeHello(678));  // Ed25519 is deterministic
  EXPECT_EQ((*made)[0], 2);
  // Tag 678 = 0x02A6 sits big-endian at offsets 33 and 34, right after the version and the
  // challenge. The identity key follows the ephemeral key at offsets 67 to 98.
  EXPECT_EQ((*made)[33], 0x02);
  EXPECT_EQ((*made)[34], 0xA6);
  EXPECT_EQ(Bytes(made->begin() + 67, made->begin() + 99), Bytes(idPub.begin(), idPub.end()));

  const auto parsed = SS::parseHostHello(*made);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->challenge, challenge);
  EXPECT_EQ(parsed->tag, 678);
  EXPECT_EQ(parsed->ephPub, hostEph.publicKey);
  EXPECT_EQ(parsed->idPub, idPub);
}

TEST_F(HostHelloTest, RefusesWrongSizedInputs) {
  // A 31-byte challenge and a 33-byte ephemeral key are both refused.
  EXPECT_FALSE(SS::makeHostHello(std::span(challenge).first(31), 1, hostEph.publicKey, signingKey));
  EXPECT_FALSE(SS::makeHostHello(challenge, 1, Bytes(33, 1), signingKey));
}

TEST_F(HostHelloTest, EveryBitOfTheSignedBytesIsCovered) {
  const Bytes good = handMadeHello(678);
  // Each of the 8 bits in each of the 99 signed bytes is flipped alone. Every flip must fail the
  // signature check, which shows no signed byte is left uncovered.
  for (size_t byte = 0; byte < 99; ++byte)
    for (int bit = 0; bit < 8; ++bit) {
      Bytes bad = good;
      bad[byte] ^= uint8_t(1 << bit);
      EXPECT_FALSE(SS::parseHostHello(bad)) << "byte " << byte << " bit " << bit;
    }
  // These offsets sample the first, a middle and the last of the 64 signature bytes, which run
  // from 99 to 162.
  for (size_t byte : {99, 130, 162}) {
    Bytes bad = good;
    bad[byte] ^= 0x80;
    EXPECT_FALSE(SS::parseHostHello(bad)) << "signature byte " << byte;
  }
}

TEST_F(HostHelloTest, LengthVersionAndContext) {
  Bytes longer = handMadeHello(678);
  longer.push_back(0x5A);
  EXPECT_TRUE(SS::parseHostHello(longer));  // 164 bytes: the extra one is ignored
  Bytes shorter = handMadeHello(678);
  shorter.pop_back();
  EXPECT_FALSE(SS::parseHostHello(shorter));
  EXPECT_FALSE(SS::parseHostHello({}));
  // A hello signed under the older context string is refused, even though its bytes are otherwise
  // the same.
  EXPECT_FALSE(SS::parseHostHello(handMadeHello(678, "lumra-hs1")));
  // Version 3, correctly signed, is still refused.
  Bytes v3 = handMadeHello(678);
  v3[0] = 3;
  // The re-signed body carries a valid signature, so the refusal must come from the version byte
  // itself.
  const auto sig = crypto::ed25519Sign(signingKey, cat({ascii("lumra-hs2"), std::span(v3).first(99)}));
  std::copy(sig.begin(), sig.end(), v3.begin() + 99);
  EXPECT_FALSE(SS::parseHostHello(v3));
  // Maximum tag.
  EXPECT_EQ(SS::parseHostHello(handMadeHello(0xFFFF))->tag, 0xFFFF);
}

TEST_F(HostHelloTest, HostHandshakeStartsFreshEachTime) {
  // Two calls with the same identity must draw different challenges and ephemeral keys. The
  // private key kept in the pending state must match the public key that was sent.
  const auto a = SS::beginHostHandshake(678, signingKey);
  const auto b = SS::beginHostHandshake(678, signingKey);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->hello.challenge, b->hello.challenge);
  EXPECT_NE(a->hello.ephPub, b->hello.ephPub);
  const auto parsed = SS::parseHostHello(a->encoded);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->challenge, a->hello.challenge);
  EXPECT_EQ(parsed->ephPub, crypto::x25519PublicKey(a->ephPrivate));
  EXPECT_EQ(parsed->idPub, idPub);
  EXPECT_EQ(parsed->tag, 678);
}

using PinnedKeyTest = Fixture;

TEST_F(PinnedKeyTest, FirstUseThenMatchOrMismatch) {
  test::TempFolder folder;
  UserDefaults defaults(folder / "defaults.json");
  // The name keeps only the digits of the ID, so spaced and dashed forms share one entry. An ID
  // without digits has no name.
  EXPECT_EQ(SS::pinnedKeyName("123 456 782"), "lumra.hostkey.123456782");
  EXPECT_EQ(SS::pinnedKeyName("abc"), std::nullopt);

  // Nothing is stored yet, so the result is none: the first-use case.
  EXPECT_EQ(SS::pinnedKeyCheck(idPub, deviceID, defaults), SS::PinCheck::none);
  ASSERT_TRUE(SS::pinHostKey(defaults, "123-456-782", idPub));
  EXPECT_EQ(defaults.data("lumra.hostkey.123456782"), Bytes(idPub.begin(), idPub.end()));
  EXPECT_EQ(SS::pinnedKeyCheck(idPub, "123 456 782", defaults), SS::PinCheck::match);
  EXPECT_EQ(SS::pinnedKeyCheck(hostEph.publicKey, deviceID, defaults), SS::PinCheck::mismatch);
  // A 31-byte key is reported as a mismatch rather than an error.
  EXPECT_EQ(SS::pinnedKeyCheck(std::span(idPub).first(31), deviceID, defaults), SS::PinCheck::mismatch);
  // Another device ID has no entry, whatever key is checked against it.
  EXPECT_EQ(SS::pinnedKeyCheck(idPub, "999999999", defaults), SS::PinCheck::none);

  // Without a key name nothing is stored, and the check stays none.
  EXPECT_FALSE(SS::pinHostKey(defaults, "no digits", idPub));
  EXPECT_EQ(SS::pinnedKeyCheck(idPub, "no digits", defaults), SS::PinCheck::none);
}

using KeyScheduleTest = Fixture;

// HKDF written out from RFC 5869 with HMAC alone, as an independent check.
crypto::Key32 referenceHkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view info) {
  // Extract: PRK = HMAC(salt, IKM). Expand needs only its first block, T(1) = HMAC(PRK, info ||
  // 0x01), because each derived key is 32 bytes, exactly one SHA-256 output.
  const auto prk = crypto::hmacSha256(salt, ikm);
  const auto t1 = crypto::hmacSha256(prk, cat({ascii(info), hex("01")}));
  return t1;
}

TEST_F(KeyScheduleTest, KeysFollowTheScheduleAndIgnoreSpacesInTheID) {
  // The host's private key combined with the controller's public key gives the fixture's shared
  // value.
  ASSERT_EQ(SS::sharedSecret(hostEph.privateKey, controllerEph.publicKey), shared);
  // The input key material is the shared secret followed by the passcode, a colon and the ID's
  // digits, here "042917:123456782". The challenge is the salt, and each key has its own info
  // string.
  const Bytes ikm = cat({shared, ascii("042917:123456782")});
  const auto keys = SS::deriveKeys(shared, passcode, "123 456 782", challenge);
  EXPECT_EQ(keys.authKey, referenceHkdf(ikm, challenge, "lumra-auth-v2"));
  EXPECT_EQ(keys.controllerToHost, referenceHkdf(ikm, challenge, "lumra-session-c2s-v2"));
  EXPECT_EQ(keys.hostToController, referenceHkdf(ikm, challenge, "lumra-session-s2c-v2"));
  EXPECT_NE(keys.controllerToHost, keys.hostToController);

  // The ID with and without spaces yields the same three keys.
  const auto plain = SS::deriveKeys(shared, passcode, deviceID, challenge);
  EXPECT_EQ(plain.authKey, keys.authKey);
  EXPECT_EQ(plain.controllerToHost, keys.controllerToHost);
  EXPECT_EQ(plain.hostToController, keys.hostToController);
}

TEST_F(KeyScheduleTest, ProofIsHmacOverTheFourValues) {
  const auto h = hello();
  const auto keys = SS::deriveKeys(shared, passcode, deviceID, challenge);
  // The proof message is the challenge, host ephemeral key, controller ephemeral key and identity
  // key in that order: 4 × 32 = 128 bytes.
  const Bytes message = cat({challenge, hostEph.publicKey, controllerEph.publicKey, idPub});
  ASSERT_EQ(message.size(), 128u);
  const auto expected = crypto::hmacSha256(keys.authKey, message);
  EXPECT_EQ(SS::makeProof(keys.authKey, h, controllerEph.publicKey), expected);

  const auto answer = SS::answerHello(h, passcode, "123 456 782", controllerEph);
  ASSERT_TRUE(answer);
  // The payload is the controller's 32-byte public key followed by the 32-byte proof.
  EXPECT_EQ(answer->authProofPayload, cat({controllerEph.publicKey, expected}));
  EXPECT_EQ(answer->keys.controllerToHost, keys.controllerToHost);
}

TEST_F(KeyScheduleTest, HostAcceptsTheRightPasscodeOnly) {
  const auto h = hello();
  // Called without a key pair, answerHello draws a fresh ephemeral key, so this run's values are
  // checked only through the host's verdict.
  const auto answer = SS::answerHello(h, passcode, "123 456 782");  // fresh ephemeral key
  ASSERT_TRUE(answer);
  const auto proof = SS::parseAuthProof(answer->authProofPayload);
  ASSERT_TRUE(proof);
  const auto outcome = SS::verifyProof(h, hostEph.privateKey, *proof, passcode, deviceID);
  ASSERT_EQ(outcome.verdict, SS::ProofVerdict::match);
  EXPECT_EQ(outcome.keys.controllerToHost, answer->keys.controllerToHost);
  EXPECT_EQ(outcome.keys.hostToController, answer->keys.hostToController);

  // A wrong passcode gives another proof and other keys.
  const auto wrong = SS::answerHello(h, "042918", deviceID, controllerEph);
  const auto right = SS::answerHello(h, passcode, deviceID, controllerEph);
  ASSERT_TRUE(wrong && right);
  EXPECT_NE(wrong->authProofPayload, right->authProofPayload);
  EXPECT_NE(wrong->keys.authKey, right->keys.authKey);
  EXPECT_NE(wrong->keys.controllerToHost, right->keys.controllerToHost);
  EXPECT_NE(wrong->keys.hostToController, right->keys.hostToController);
  // The host recomputes the proof with its own passcode, and a wrong guess gives mismatch.
  const auto refused = SS::verifyProof(h, hostEph.privateKey, *SS::parseAuthProof(wrong->authProofPayload),
                                       passcode, deviceID);
  EXPECT_EQ(refused.verdict, SS::ProofVerdict::mismatch);
  EXPECT_EQ(refused.keys.controllerToHost, crypto::Key32{});  // no keys handed out

  // A bad ephemeral key from the controller.
  SS::AuthProof zero{};
  EXPECT_EQ(SS::verifyProof(h, hostEph.privateKey, zero, passcode, deviceID).verdict, SS::ProofVerdict::invalidKey);
  // A hello with an unusable ephemeral key cannot be answered.
  auto badHello = h;
  badHello.ephPub = {};
  EXPECT_FALSE(SS::answerHello(badHello, passcode, deviceID));
}

TEST_F(KeyScheduleTest, AuthProofPayloadLength) {
  // 63 bytes are one short of key plus proof. A longer payload parses, and re-encoding drops the
  // extra byte.
  EXPECT_FALSE(SS::parseAuthProof(Bytes(63, 1)));
  Bytes payload = cat({controllerEph.publicKey, challenge, hex("ff")});
  const auto proof = SS::parseAuthProof(payload);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->ephPub, controllerEph.publicKey);
  EXPECT_EQ(proof->proof, challenge);
  EXPECT_EQ(SS::encodeAuthProof(*proof), Bytes(payload.begin(), payload.end() - 1));
}

struct SealingTest : Fixture {
  // The keys are derived from fixture values, so both directions' keys are fixed across runs.
  const SS::SessionKeys keys = SS::deriveKeys(shared, passcode, deviceID, challenge);
};

TEST_F(SealingTest, FirstSealedMessageOfEachDirectionCarriesCounterOne) {
  // Both direction keys are tried, because the envelope layout does not depend on which one seals.
  for (const auto& key : {keys.hostToController, keys.controllerToHost}) {
    SS::SealingContext sealer(key);
    // The counter holds the last value used, so the first seal moves it from 0 to 1.
    EXPECT_EQ(sealer.counter(), 0u);
    const Bytes payload = ascii(R"({"w":1920})");
    const auto frame = sealer.sealMessage(StreamMessage::hello, payload);
    ASSERT_TRUE(frame);
    EXPECT_EQ(sealer.counter(), 1u);
    // Envelope = 8-byte counter + ciphertext of the inner frame (5-byte header + payload) +
    // 16-byte tag. The outer frame adds its own 5-byte header with type 0x17 and length envelope +
    // 1.
    const size_t envelopeSize = 8 + 5 + payload.size() + 16;
    ASSERT_EQ(frame->size(), 5 + envelopeSize);
    EXPECT_EQ(Bytes(frame->begin(), frame->begin() + 13),
              cat({Bytes{0, 0, 0, uint8_t(envelopeSize + 1), 0x17}, hex("00 00 00 00 00 00 00 01")}));

    // Open it by hand with the nonce written out.
    crypto::ChaChaPoly opener(crypto::ChaChaPoly::Direction::open, key);
    // The nonce is four zero bytes followed by the 8-byte big-endian counter, and there is no
    // associated data. The ciphertext starts at offset 13, after the 5-byte outer header and the
    // 8-byte counter.
    const auto nonce = hex("00 00 00 00 00 00 00 00 00 00 00 01");
    EXPECT_EQ(SS::nonceFor(1), (std::array<uint8_t, 12>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    Bytes inner(5 + payload.size());
    ASSERT_TRUE(opener.open(std::span<const uint8_t, 12>(nonce.data(), 12), {},
                            std::span(*frame).subspan(13), inner));
    EXPECT_EQ(inner, encodeFrame(StreamMessage::hello, payload));

    // The next message carries 2, and the one-shot form gives the same envelope.
    const Bytes ping = encodeFrame(StreamMessage::ping, pingPayload(7));
    const auto second = sealer.seal(ping);
    ASSERT_TRUE(second);
    // The one-shot seal with counter 2 gives the identical envelope, because the key and counter
    // fix the nonce.
    EXPECT_EQ(*second, SS::seal(ping, key, 2));
    EXPECT_EQ(Bytes(second->begin(), second->begin() + 8), hex("00 00 00 00 00 00 00 02"));
  }
}

TEST_F(SealingTest, EnvelopeLengthsAndAuthentication) {
  const auto key = keys.hostToController;
  // 24 bytes are just a counter and a tag with no ciphertext, which is too short. 25 bytes is the
  // minimum, and all zeros of that size fail the tag check.
  EXPECT_EQ(SS::open(Bytes(24, 0), key).failure, SS::Failure::malformed);
  EXPECT_EQ(SS::open({}, key).failure, SS::Failure::malformed);
  EXPECT_EQ(SS::open(Bytes(25, 0), key).failure, SS::Failure::authentication);

  SS::OpeningContext opener(key);
  Bytes forged(25, 0);
  forged[7] = 1;  // counter 1, so the counter check passes and the tag is tried
  EXPECT_EQ(opener.open(Bytes(24, 0)).failure, SS::Failure::malformed);
  EXPECT_EQ(opener.open(forged).failure, SS::Failure::authentication);
  // Neither the short envelope nor the forged one moved the opener's counter.
  EXPECT_EQ(opener.counter(), 0u);

  // A genuine one-byte frame makes a 25-byte envelope that opens.
  const Bytes tiny = hex("00");
  const Bytes envelope = SS::seal(tiny, key, 1);
  ASSERT_EQ(envelope.size(), 25u);
  const auto opened = SS::open(envelope, key);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.counter, 1u);
  EXPECT_EQ(opened.frame, tiny);

  // Nothing seals to a 24-byte envelope that could never open.
  EXPECT_TRUE(SS::seal({}, key, 1).empty());
  SS::SealingContext sealer(key);
  EXPECT_FALSE(sealer.seal({}));
  EXPECT_EQ(sealer.counter(), 0u);

  // Wrong key, wrong direction key, damaged byte anywhere.
  EXPECT_EQ(SS::open(envelope, keys.controllerToHost).failure, SS::Failure::authentication);
  // Every byte is flipped, counter bytes included. A changed counter changes the nonce, so each
  // flip must fail to open.
  for (size_t at = 0; at < envelope.size(); ++at) {
    Bytes bad = envelope;
    bad[at] ^= 0x40;
    EXPECT_FALSE(SS::open(bad, key).ok()) << "byte " << at;
  }
}

TEST_F(SealingTest, ReplayDroppedGapsAccepted) {
  SS::SealingContext sealer(keys.controllerToHost);
  std::vector<Bytes> sent;  // sent[i] carries counter i + 1
  for (int i = 0; i < 6; ++i) sent.push_back(*sealer.seal(encodeFrame(StreamMessage::mouseMove, mouseMovePayload(0.1f * i, 0))));

  SS::OpeningContext opener(keys.controllerToHost);
  struct Step {
    int index;
    std::optional<SS::Failure> failure;
    uint64_t counterAfter;
  };
  // The counter must be strictly above the last accepted one. Gaps are allowed, but replays and
  // older messages are not, and a refused message leaves the counter unchanged.
  const Step steps[] = {
      {0, std::nullopt, 1},
      {0, SS::Failure::replay, 1},      // captured and replayed
      {2, std::nullopt, 3},             // counter 3: a gap is fine
      {1, SS::Failure::replay, 3},      // 2 after 3
      {4, std::nullopt, 5},             // 5 after 3
      {3, SS::Failure::replay, 5},
      {4, SS::Failure::replay, 5},
  };
  for (const auto& s : steps) {
    const auto r = opener.open(sent[s.index]);
    EXPECT_EQ(r.failure, s.failure) << "counter " << s.index + 1;
    EXPECT_EQ(opener.counter(), s.counterAfter);
    if (!r.failure) {
      auto inner = SS::innerFrame(r.frame);
      ASSERT_TRUE(inner);
      EXPECT_EQ(inner->type, StreamMessage::mouseMove);
    }
  }
  // A forged envelope with a far counter does not move the counter.
  Bytes forged = sent[5];
  // A top counter byte of 0x7f makes the counter far ahead. Authentication fails before that
  // counter is taken, so counter 6 still opens next.
  forged[0] = 0x7f;
  EXPECT_EQ(opener.open(forged).failure, SS::Failure::authentication);
  EXPECT_EQ(opener.counter(), 5u);
  EXPECT_TRUE(opener.open(sent[5]).ok());
  EXPECT_EQ(opener.counter(), 6u);
}

TEST_F(SealingTest, LargestSealedPayloadStillFitsOneFrame) {
  SS::SealingContext sealer(keys.hostToController);
  // Outer length = 1 type + 8 counter + 5 inner header + payload + 16 tag. So kMaxSealedPayload +
  // 30 = 0x800000, exactly the largest length the frame parser accepts.
  Bytes payload(SS::kMaxSealedPayload, 0x33);
  const auto frame = sealer.sealMessage(StreamMessage::frame, payload);
  ASSERT_TRUE(frame);
  EXPECT_EQ(Bytes(frame->begin(), frame->begin() + 5), hex("00 80 00 00 17"));
  FrameParser parser;
  parser.append(*frame);
  const auto outer = parser.parseFrame();
  ASSERT_EQ(outer.status, ParseStatus::message);
  SS::OpeningContext opener(keys.hostToController);
  Bytes plain;
  // failsToOpen returns nullopt on success and writes the inner frame into plain.
  ASSERT_EQ(opener.failsToOpen(outer.frame.payload, plain), std::nullopt);
  const auto inner = SS::innerFrame(plain);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->payload.size(), payload.size());

  // One more byte would push the outer frame past the limit, so sealMessage refuses it.
  payload.push_back(0);
  EXPECT_FALSE(sealer.sealMessage(StreamMessage::frame, payload));
  EXPECT_EQ(sealer.counter(), 1u);  // a refused message uses no counter
}

TEST(InnerFrame, ExactlyOneMessageIsTaken) {
  Bytes plain = encodeFrame(StreamMessage::text, ascii("a"));
  const Bytes extra = encodeFrame(StreamMessage::kicked);
  plain.insert(plain.end(), extra.begin(), extra.end());
  // innerFrame takes the first complete frame and ignores whatever follows it. An incomplete
  // frame, a malformed frame or empty input gives nothing.
  auto inner = SS::innerFrame(plain);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->type, StreamMessage::text);
  EXPECT_FALSE(SS::innerFrame(hex("00 00 00 05 11 61")));  // needMore
  EXPECT_FALSE(SS::innerFrame(hex("00 00 00 00 11")));     // malformed
  EXPECT_FALSE(SS::innerFrame({}));
}

// Both sides' steps over real framing, as the stream server and client run them.
TEST_F(Fixture, WholeHandshakeThenSealedTrafficBothWays) {
  test::TempFolder folder;
  UserDefaults defaults(folder / "defaults.json");
  FrameParser toController, toHost;

  // The host's hello travels in a challenge frame. The host keeps the pending state so it can
  // verify the answer later.
  const auto pending = SS::beginHostHandshake(678, signingKey);
  ASSERT_TRUE(pending);
  toController.append(encodeFrame(StreamMessage::challenge, pending->encoded));

  auto got = toController.parseFrame();
  ASSERT_EQ(got.frame.type, StreamMessage::challenge);
  const auto h = SS::parseHostHello(got.frame.payload);
  ASSERT_TRUE(h);
  // This is first contact, so no key is pinned for this ID yet and the controller goes ahead
  // without one to compare.
  ASSERT_EQ(SS::pinnedKeyCheck(h->idPub, "123 456 782", defaults), SS::PinCheck::none);
  const auto answer = SS::answerHello(*h, passcode, "123 456 782");
  ASSERT_TRUE(answer);
  toHost.append(encodeFrame(StreamMessage::authProof, answer->authProofPayload));

  got = toHost.parseFrame();
  ASSERT_EQ(got.frame.type, StreamMessage::authProof);
  // The host verifies with its own passcode and the unspaced ID, so spacing in the controller's
  // copy of the ID makes no difference.
  const auto outcome =
      SS::verifyProof(pending->hello, pending->ephPrivate, *SS::parseAuthProof(got.frame.payload), passcode, deviceID);
  ASSERT_EQ(outcome.verdict, SS::ProofVerdict::match);

  // Each side seals with its sending-direction key and opens with the other one. The host's
  // hostToController key therefore pairs with the controller's receiving context.
  SS::SealingContext hostSend(outcome.keys.hostToController), clientSend(answer->keys.controllerToHost);
  SS::OpeningContext hostReceive(outcome.keys.controllerToHost), clientReceive(answer->keys.hostToController);

  toController.append(*hostSend.sealMessage(StreamMessage::hello, jsonPayload({{"w", 1280}})));
  toHost.append(*clientSend.sealMessage(StreamMessage::requestIDR));
  toHost.append(*clientSend.sealMessage(StreamMessage::keyEvent, keyEventPayload(36, true)));

  // Every sealed message travels as an encrypted frame, and its real type is visible only after
  // opening.
  got = toController.parseFrame();
  ASSERT_EQ(got.frame.type, StreamMessage::encrypted);
  auto opened = clientReceive.open(got.frame.payload);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.counter, 1u);
  // Trust on first use happens only now, after a sealed message opened.
  ASSERT_TRUE(SS::pinHostKey(defaults, "123 456 782", h->idPub));
  EXPECT_EQ(parseJsonObject(SS::innerFrame(opened.frame)->payload)->at("w"), 1280);

  std::vector<StreamMessage> hostGot;
  for (auto r = toHost.parseFrame(); r.status == ParseStatus::message; r = toHost.parseFrame()) {
    ASSERT_EQ(r.frame.type, StreamMessage::encrypted);
    auto o = hostReceive.open(r.frame.payload);
    ASSERT_TRUE(o.ok());
    hostGot.push_back(SS::innerFrame(o.frame)->type);
  }
  EXPECT_EQ(hostGot, (std::vector{StreamMessage::requestIDR, StreamMessage::keyEvent}));
  // Two messages opened, so the host's receive counter is 2.
  EXPECT_EQ(hostReceive.counter(), 2u);
  // The pin stored under the spaced ID is found under the unspaced one.
  EXPECT_EQ(SS::pinnedKeyCheck(idPub, deviceID, defaults), SS::PinCheck::match);
}

}  // namespace
}  // namespace lumora
