/*
 * Tests the code-based handshake, in which the host's hello carries a signed trailer holding a
 * share derived from the short code and the device ID. The host begins with beginPakeHandshake.
 * The controller reads the plain hello and the trailer, then answers with answerPake. The host
 * checks that answer with verifyPakeProof, using the ephemeral key and scalar kept in its pending
 * state. Both sides reach the same session keys only when the code and the ID agree.
 */
#include "protocol/PakeHandshake.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

namespace SS = StreamSecurity;

constexpr std::string_view kID = "123456782";
constexpr std::string_view kCode = "482916";

// Each Host has a fresh signing key and a fresh pending handshake with tag 678, so two Hosts never
// share a transcript.
struct Host {
  crypto::Key32 signingKey = crypto::ed25519NewPrivateKey();
  SS::PendingHandshake pending;
  explicit Host(std::string_view code = kCode) {
    auto begun = SS::beginPakeHandshake(678, signingKey, code, kID);
    EXPECT_TRUE(begun);
    pending = *begun;
  }
};

TEST(PakeHandshake, TheHelloCarriesASignedShareThatPlainReadersIgnore) {
  Host host;
  ASSERT_EQ(host.pending.encoded.size(), SS::kPakeHelloSize);
  // The trailer starts right after the plain hello with kPakeMarker. That byte is how
  // parsePakeTrailer tells its own trailer from other data.
  EXPECT_EQ(host.pending.encoded[SS::kHelloSize], SS::kPakeMarker);
  ASSERT_TRUE(host.pending.pakeScalar);
  // A reader of the plain hello sees exactly the plain hello.
  auto hello = SS::parseHostHello(host.pending.encoded);
  // parseHostHello reads only the plain hello, so the trailer does not disturb a reader that knows
  // nothing of it.
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->challenge, host.pending.hello.challenge);
  EXPECT_EQ(hello->idPub, crypto::ed25519PublicKey(host.signingKey));

  auto trailer = SS::parsePakeTrailer(host.pending.encoded, *hello);
  EXPECT_EQ(trailer.offer, SS::PakeOffer::offered);
  // The share must equal the host's scalar times a generator computed from the encoded hello, the
  // code and the ID.
  const auto expected = cpace::multiply(*host.pending.pakeScalar, SS::pakeGenerator(host.pending.encoded, kCode, kID));
  EXPECT_EQ(trailer.hostShare, expected);

  // Without a trailer, or with someone else's kind of trailer: no offer.
  const Bytes plain(host.pending.encoded.begin(), host.pending.encoded.begin() + SS::kHelloSize);
  EXPECT_EQ(SS::parsePakeTrailer(plain, *hello).offer, SS::PakeOffer::absent);
  Bytes foreign = plain;
  foreign.insert(foreign.end(), {0x00, 1, 2, 3});
  // A first trailer byte of 0x00 is not the marker, so the extra bytes count as no offer rather
  // than as damage.
  EXPECT_EQ(SS::parsePakeTrailer(foreign, *hello).offer, SS::PakeOffer::absent);

  // Our marker with any byte changed, cut short, or signed by another key: broken.
  for (size_t at = SS::kHelloSize + 1; at < SS::kPakeHelloSize; at += 7) {
    // Bytes after the marker are sampled at every 7th position. Each single flip must fail the
    // trailer's signature or format check.
    Bytes changed = host.pending.encoded;
    changed[at] ^= 0x01;
    EXPECT_EQ(SS::parsePakeTrailer(changed, *hello).offer, SS::PakeOffer::broken) << at;
  }
  const Bytes cut(host.pending.encoded.begin(), host.pending.encoded.end() - 1);
  EXPECT_EQ(SS::parsePakeTrailer(cut, *hello).offer, SS::PakeOffer::broken);
  // A well-formed trailer signed by a key other than the hello's idPub is reported as broken, not
  // absent.
  auto stranger = *SS::appendPakeTrailer(plain, cpace::randomScalar(), kCode, kID, crypto::ed25519NewPrivateKey());
  EXPECT_EQ(SS::parsePakeTrailer(stranger, *hello).offer, SS::PakeOffer::broken);
  // A hello one byte short cannot receive a trailer.
  EXPECT_FALSE(SS::appendPakeTrailer(cut, cpace::randomScalar(), kCode, kID, host.signingKey));
}

TEST(PakeHandshake, OnlyTheRightCodeGivesTheHostsVerdictAndTheSameKeys) {
  struct Case {
    const char* what;
    std::string_view controllerCode;
    std::string_view controllerID;
    SS::ProofVerdict verdict;
  } cases[] = {
      {"same code", kCode, kID, SS::ProofVerdict::match},
      {"same code, ID typed with spaces", kCode, "123 456 782", SS::ProofVerdict::match},
      {"one digit off", "482917", kID, SS::ProofVerdict::mismatch},
      {"another ID", kCode, "123456790", SS::ProofVerdict::mismatch},
  };
  for (const auto& c : cases) {
    Host host;
    auto hello = *SS::parseHostHello(host.pending.encoded);
    auto trailer = SS::parsePakeTrailer(host.pending.encoded, hello);
    // The controller's code and ID go into its answer, while the host always verifies with kCode
    // and kID. The expected verdict therefore depends only on whether the two agree.
    auto answer = SS::answerPake(host.pending.encoded, hello, trailer.hostShare, c.controllerCode, c.controllerID);
    ASSERT_TRUE(answer) << c.what;
    ASSERT_EQ(answer->authProofPayload.size(), SS::kPakeProofSize);
    auto proof = SS::parsePakeProof(answer->authProofPayload);
    ASSERT_TRUE(proof);
    auto outcome = SS::verifyPakeProof(host.pending.encoded, host.pending.ephPrivate, *host.pending.pakeScalar,
                                       *proof, kCode, kID);
    EXPECT_EQ(outcome.verdict, c.verdict) << c.what;
    // Keys are only compared on a match. Other verdicts leave nothing to compare.
    if (c.verdict != SS::ProofVerdict::match) continue;
    EXPECT_EQ(outcome.keys.controllerToHost, answer->keys.controllerToHost) << c.what;
    EXPECT_EQ(outcome.keys.hostToController, answer->keys.hostToController) << c.what;
    EXPECT_NE(outcome.keys.controllerToHost, outcome.keys.hostToController);
    // The keys are not the plain handshake's for the same exchange.
    auto shared = SS::sharedSecret(host.pending.ephPrivate, proof->ephPub);
    ASSERT_TRUE(shared);
    // The same X25519 secret fed to the plain key schedule gives a different key, so the two
    // handshakes' keys are kept apart.
    EXPECT_NE(SS::deriveKeys(*shared, kCode, kID, hello.challenge).controllerToHost, outcome.keys.controllerToHost);
  }
}

TEST(PakeHandshake, TheProofIsBoundToTheTranscript) {
  Host host;
  auto hello = *SS::parseHostHello(host.pending.encoded);
  auto trailer = SS::parsePakeTrailer(host.pending.encoded, hello);
  auto answer = SS::answerPake(host.pending.encoded, hello, trailer.hostShare, kCode, kID);
  ASSERT_TRUE(answer);
  // A payload that does not parse is mapped to invalidKey, so every check below compares one
  // verdict type.
  auto verdict = [&](const Bytes& payload) {
    auto proof = SS::parsePakeProof(payload);
    if (!proof) return SS::ProofVerdict::invalidKey;
    return SS::verifyPakeProof(host.pending.encoded, host.pending.ephPrivate, *host.pending.pakeScalar, *proof,
                               kCode, kID)
        .verdict;
  };
  EXPECT_EQ(verdict(answer->authProofPayload), SS::ProofVerdict::match);
  // Another controller key, another share or another proof byte: never a match.
  for (size_t at : {0, 31, 64, 95}) {
    // Flips at four offsets spread across the payload must never turn into a match.
    Bytes changed = answer->authProofPayload;
    changed[at] ^= 0x04;
    EXPECT_NE(verdict(changed), SS::ProofVerdict::match) << at;
  }
  // A share that is not a group element is refused as a bad key, not counted as a guess.
  Bytes identity = answer->authProofPayload;
  // Bytes 32 to 63 of the payload hold the controller's share.
  std::fill(identity.begin() + 32, identity.begin() + 64, 0);
  EXPECT_EQ(verdict(identity), SS::ProofVerdict::invalidKey);
  // 95 bytes are too short to parse. Trailing bytes past the proof are ignored, so the longer
  // payload still matches.
  EXPECT_FALSE(SS::parsePakeProof(Bytes(95, 1)));
  Bytes longer = answer->authProofPayload;
  longer.push_back(9);
  EXPECT_EQ(verdict(longer), SS::ProofVerdict::match);
  // The same answer against another hello of the same host does not verify.
  Host again;
  // The second Host has another signing key, ephemeral key and scalar. The transcript the proof
  // was bound to therefore no longer matches.
  auto proof = SS::parsePakeProof(answer->authProofPayload);
  EXPECT_NE(SS::verifyPakeProof(again.pending.encoded, again.pending.ephPrivate, *again.pending.pakeScalar, *proof,
                                kCode, kID)
                .verdict,
            SS::ProofVerdict::match);
}

}  // namespace
}  // namespace lumora
