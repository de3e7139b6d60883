/*
 * Adds a CPace password-authenticated exchange on top of the plain host handshake. The host calls
 * beginPakeHandshake, which appends a signed share to the 163-byte hello. The controller checks
 * that share with parsePakeTrailer and, when it is offered, builds its proof and keys with
 * answerPake. The host then checks the proof with verifyPakeProof, using the scalar it kept. Both
 * sides take the generator from the same passcode-and-ID secret and hash the same transcript, so
 * their keys and proof agree when their passcodes do.
 */
#include "protocol/PakeHandshake.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "identity/DeviceIdentity.h"

namespace lumora::StreamSecurity {
namespace {

// passcode ":" ID digits: the same text the plain proof binds.
Bytes secretText(std::string_view passcode, std::string_view deviceID) {
  // The passcode bytes are copied unchanged, then a colon, then the digits.
  const std::string digits = DeviceIdentity::digitsOf(deviceID);
  Bytes text(passcode.begin(), passcode.end());
  text.push_back(':');
  text.insert(text.end(), digits.begin(), digits.end());
  return text;
}

// "lumora-cpace1" ‖ challenge bytes 0 … 195.
Bytes trailerSignedMessage(std::span<const uint8_t> payload) {
  Bytes message(kPakeContext.begin(), kPakeContext.end());
  // Precondition: payload holds at least kPakeSignedSize (196) bytes. The signed part covers
  // hello, marker and share, but not the signature that follows.
  message.insert(message.end(), payload.begin(), payload.begin() + kPakeSignedSize);
  return message;
}

}  // namespace

cpace::Point pakeGenerator(std::span<const uint8_t> encodedHello, std::string_view passcode,
                           std::string_view deviceID) {
  Bytes secret = secretText(passcode, deviceID);
  // The first kSignedSize bytes are the channel part and the 32 bytes at offset 1 the session
  // part. Host and controller pass the same hello bytes, so both build the same generator.
  const auto point = cpace::generator(secret, encodedHello.first(kSignedSize), encodedHello.subspan(1, 32));
  // The secret copy is wiped as soon as the generator exists.
  OPENSSL_cleanse(secret.data(), secret.size());
  return point;
}

std::optional<Bytes> appendPakeTrailer(std::span<const uint8_t> hello, const cpace::Scalar& scalar,
                                       std::string_view passcode, std::string_view deviceID,
                                       const Key32& signingKey) {
  if (hello.size() != kHelloSize) return std::nullopt;
  const auto share = cpace::multiply(scalar, pakeGenerator(hello, passcode, deviceID));
  if (!share) return std::nullopt;
  Bytes out(hello.begin(), hello.end());
  // Reserved to the final 260 bytes so the following inserts do not reallocate.
  out.reserve(kPakeHelloSize);
  out.push_back(kPakeMarker);
  out.insert(out.end(), share->begin(), share->end());
  // Signed over out as it stands (163 + 1 + 32 = 196 bytes); the 64-byte signature then brings it
  // to 260.
  const auto signature = crypto::ed25519Sign(signingKey, trailerSignedMessage(out));
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

PakeTrailer parsePakeTrailer(std::span<const uint8_t> challengePayload, const HostHello& hello) {
  PakeTrailer trailer;
  // A challenge of 163 bytes or fewer, or a different byte at offset 163, leaves offer at absent.
  if (challengePayload.size() <= kHelloSize || challengePayload[kHelloSize] != kPakeMarker) return trailer;
  // From here on the marker is present, so every early return reports broken.
  trailer.offer = PakeOffer::broken;
  if (challengePayload.size() < kPakeHelloSize) return trailer;
  // The share sits at offsets 164 … 195 and the signature at 196 … 259.
  const auto share = challengePayload.subspan(kHelloSize + 1, 32);
  if (!cpace::isValidPoint(share)) return trailer;
  // Verified with the identity key from the already-parsed hello, which ties the share to the
  // hello's signer.
  if (!crypto::ed25519Verify(hello.idPub, trailerSignedMessage(challengePayload),
                             challengePayload.subspan(kPakeSignedSize, 64)))
    return trailer;
  trailer.offer = PakeOffer::offered;
  std::copy(share.begin(), share.end(), trailer.hostShare.begin());
  return trailer;
}

Key32 pakeTranscriptHash(std::span<const uint8_t> challengePayload, const Key32& controllerEphPub,
                         const cpace::Point& controllerShare) {
  // Precondition: at least 260 bytes. Bytes after the trailer are left out, so extra data in the
  // challenge does not change the hash.
  Bytes transcript(challengePayload.begin(), challengePayload.begin() + kPakeHelloSize);
  transcript.insert(transcript.end(), controllerEphPub.begin(), controllerEphPub.end());
  transcript.insert(transcript.end(), controllerShare.begin(), controllerShare.end());
  // The hash input is 260 + 32 + 32 = 324 bytes.
  return crypto::sha256(transcript);
}

SessionKeys derivePakeKeys(const cpace::Point& point, const Key32& shared, std::string_view passcode,
                           std::string_view deviceID, const Key32& transcriptHash) {
  // ikm is 32 + 32 + secret-length bytes, in the order CPace point, X25519 secret, passcode text.
  Bytes ikm(point.begin(), point.end());
  ikm.insert(ikm.end(), shared.begin(), shared.end());
  const Bytes secret = secretText(passcode, deviceID);
  ikm.insert(ikm.end(), secret.begin(), secret.end());
  SessionKeys keys = expandSessionKeys(ikm, transcriptHash, kPakeAuthInfo, kPakeControllerToHostInfo,
                                       kPakeHostToControllerInfo);
  // The input key material is wiped once the keys are expanded.
  OPENSSL_cleanse(ikm.data(), ikm.size());
  return keys;
}

Bytes encodePakeProof(const PakeProof& proof) {
  Bytes out;
  out.reserve(kPakeProofSize);
  out.insert(out.end(), proof.ephPub.begin(), proof.ephPub.end());
  out.insert(out.end(), proof.share.begin(), proof.share.end());
  out.insert(out.end(), proof.proof.begin(), proof.proof.end());
  return out;
}

std::optional<PakeProof> parsePakeProof(std::span<const uint8_t> payload) {
  // Fixed layout: ephPub at 0, share at 32, proof at 64.
  if (payload.size() < kPakeProofSize) return std::nullopt;
  PakeProof proof;
  std::copy_n(payload.begin(), 32, proof.ephPub.begin());
  std::copy_n(payload.begin() + 32, 32, proof.share.begin());
  std::copy_n(payload.begin() + 64, 32, proof.proof.begin());
  return proof;
}

std::optional<ControllerAnswer> answerPake(std::span<const uint8_t> challengePayload, const HostHello& hello,
                                           const cpace::Point& hostShare, std::string_view passcode,
                                           std::string_view deviceID) {
  // Makes a fresh X25519 key pair and CPace scalar on each call; the other overload does the work.
  return answerPake(challengePayload, hello, hostShare, passcode, deviceID, crypto::x25519NewKeyPair(),
                    cpace::randomScalar());
}

std::optional<ControllerAnswer> answerPake(std::span<const uint8_t> challengePayload, const HostHello& hello,
                                           const cpace::Point& hostShare, std::string_view passcode,
                                           std::string_view deviceID, const crypto::X25519KeyPair& ephemeral,
                                           const cpace::Scalar& scalar) {
  if (challengePayload.size() < kPakeHelloSize) return std::nullopt;
  // All three results are computed first and then checked together.
  const auto shared = sharedSecret(ephemeral.privateKey, hello.ephPub);
  const auto share = cpace::multiply(scalar, pakeGenerator(challengePayload, passcode, deviceID));
  // The CPace point is the controller scalar times the host share. The host reaches the same point
  // from its own scalar times the controller share.
  const auto point = cpace::multiply(scalar, hostShare);
  if (!shared || !share || !point) return std::nullopt;
  // The transcript includes the controller's own share, which it sends in the proof, so the host
  // hashes the same bytes it receives.
  const Key32 transcript = pakeTranscriptHash(challengePayload, ephemeral.publicKey, *share);
  ControllerAnswer answer;
  answer.keys = derivePakeKeys(*point, *shared, passcode, deviceID, transcript);
  answer.authProofPayload =
      encodePakeProof({ephemeral.publicKey, *share, crypto::hmacSha256(answer.keys.authKey, transcript)});
  return answer;
}

ProofOutcome verifyPakeProof(std::span<const uint8_t> challengePayload, const Key32& ephPrivate,
                             const cpace::Scalar& scalar, const PakeProof& proof, std::string_view passcode,
                             std::string_view deviceID) {
  ProofOutcome outcome;
  // A challenge that is too short returns the default-constructed outcome.
  if (challengePayload.size() < kPakeHelloSize) return outcome;
  const auto shared = sharedSecret(ephPrivate, proof.ephPub);
  const auto point = cpace::multiply(scalar, proof.share);
  if (!shared || !point) return outcome;
  const Key32 transcript = pakeTranscriptHash(challengePayload, proof.ephPub, proof.share);
  SessionKeys keys = derivePakeKeys(*point, *shared, passcode, deviceID, transcript);
  // constantTimeEqual compares the recomputed HMAC with the received one without timing revealing
  // where they differ.
  if (!constantTimeEqual(crypto::hmacSha256(keys.authKey, transcript), proof.proof)) {
    outcome.verdict = ProofVerdict::mismatch;
    return outcome;
  }
  outcome.verdict = ProofVerdict::match;
  // Keys are handed out only on a match.
  outcome.keys = keys;
  return outcome;
}

std::optional<PendingHandshake> beginPakeHandshake(uint16_t tag, const Key32& signingKey, std::string_view passcode,
                                                   std::string_view deviceID) {
  // Builds the plain hello first. The CPace scalar is stored in the pending state because
  // verifyPakeProof needs it later.
  auto pending = beginHostHandshake(tag, signingKey);
  if (!pending) return std::nullopt;
  pending->pakeScalar = cpace::randomScalar();
  auto advertised = appendPakeTrailer(pending->encoded, *pending->pakeScalar, passcode, deviceID, signingKey);
  if (!advertised) return std::nullopt;
  // encoded is replaced by the 260-byte hello, so the challenge that is sent carries the trailer.
  pending->encoded = std::move(*advertised);
  return pending;
}

}  // namespace lumora::StreamSecurity
