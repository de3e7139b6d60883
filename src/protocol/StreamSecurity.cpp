/*
 * Builds and checks the session handshake, then seals and opens the messages that follow. The host
 * calls beginHostHandshake and sends the encoded hello. The controller parses it with
 * parseHostHello, checks or stores the pinned identity key, and answers with answerHello, which
 * returns the authProof payload and its session keys. The host parses that proof and calls
 * verifyProof, which rebuilds the same keys from its ephemeral private key. After that, a
 * SealingContext and an OpeningContext per direction each keep a counter; the counter becomes part
 * of the nonce through nonceFor, and openWith decrypts for both open forms.
 */
#include "protocol/StreamSecurity.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "identity/DeviceIdentity.h"
#include "protocol/Payload.h"

namespace lumora::StreamSecurity {
namespace {

// Views the characters as bytes without copying, so the span is valid only while the text is. Used
// to pass the info strings to HKDF.
std::span<const uint8_t> ascii(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Copies exactly the first 32 bytes, so the caller must supply at least 32. Every caller passes a
// 32-byte subspan after a length check.
Key32 toKey(std::span<const uint8_t> bytes) {
  Key32 key{};
  std::copy_n(bytes.begin(), key.size(), key.begin());
  return key;
}

// "lumra-hs2" ‖ the first 99 hello bytes.
std::array<uint8_t, kHelloContext.size() + kSignedSize> signedMessage(const uint8_t* body) {
  // The 9-byte context followed by 99 body bytes, 108 in all. The body pointer must have 99
  // readable bytes.
  std::array<uint8_t, kHelloContext.size() + kSignedSize> message{};
  std::memcpy(message.data(), kHelloContext.data(), kHelloContext.size());
  std::memcpy(message.data() + kHelloContext.size(), body, kSignedSize);
  return message;
}

}  // namespace

std::optional<Bytes> makeHostHello(std::span<const uint8_t> challenge, uint16_t tag,
                                   std::span<const uint8_t> ephPub, const Key32& signingKey) {
  // Both must be 32 bytes for the fixed layout: version 0, challenge 1–32, tag 33–34, ephPub
  // 35–66, idPub 67–98, signature 99–162.
  if (challenge.size() != 32 || ephPub.size() != 32) return std::nullopt;
  Bytes hello;
  // 163 bytes reserved up front, so none of the inserts below reallocates.
  hello.reserve(kHelloSize);
  hello.push_back(kHelloVersion);
  hello.insert(hello.end(), challenge.begin(), challenge.end());
  appendU16(hello, tag);
  hello.insert(hello.end(), ephPub.begin(), ephPub.end());
  // The hello carries the public half of the signing key. The receiver verifies against this
  // carried key, and trust in it comes from the pin check.
  const Key32 idPub = crypto::ed25519PublicKey(signingKey);
  hello.insert(hello.end(), idPub.begin(), idPub.end());
  // Signed when the hello is exactly 1+32+2+32+32 = 99 bytes, before the signature is appended.
  // The 64-byte signature then brings the total to 163.
  const auto signature = crypto::ed25519Sign(signingKey, signedMessage(hello.data()));
  hello.insert(hello.end(), signature.begin(), signature.end());
  return hello;
}

std::optional<HostHello> parseHostHello(std::span<const uint8_t> bytes) {
  // The length check comes first because every offset below, up to byte 162, relies on it.
  if (bytes.size() < kHelloSize) return std::nullopt;
  if (bytes[0] != kHelloVersion) return std::nullopt;
  // Offset 67 = 1 version + 32 challenge + 2 tag + 32 ephPub.
  const auto idPub = bytes.subspan(67, 32);
  // Verification also rejects an idPub that is not a valid curve point.
  if (!crypto::ed25519Verify(idPub, signedMessage(bytes.data()), bytes.subspan(kSignedSize, 64)))
    return std::nullopt;
  HostHello hello;
  hello.challenge = toKey(bytes.subspan(1, 32));
  // Big-endian: bytes 0x01, 0x02 give 258.
  hello.tag = uint16_t(bytes[33] * 256 + bytes[34]);
  hello.ephPub = toKey(bytes.subspan(35, 32));
  hello.idPub = toKey(idPub);
  return hello;
}

std::optional<std::string> pinnedKeyName(std::string_view deviceID) {
  const std::string digits = DeviceIdentity::digitsOf(deviceID);
  if (digits.empty()) return std::nullopt;
  return std::string(kHostKeyPrefix) + digits;
}

PinCheck pinnedKeyCheck(std::span<const uint8_t> idPub, std::string_view deviceID, const UserDefaults& defaults) {
  // The same digit reduction as in deriveKeys, so "123 456 789" and "123456789" share one pin.
  const auto name = pinnedKeyName(deviceID);
  if (!name) return PinCheck::none;
  const auto stored = defaults.data(*name);
  if (!stored) return PinCheck::none;
  return crypto::constantTimeEqual(*stored, idPub) ? PinCheck::match : PinCheck::mismatch;
}

// Writes without checking for an existing value, so an earlier pin for the same digits is
// replaced. Callers decide beforehand, through pinnedKeyCheck, whether to write.
bool pinHostKey(UserDefaults& defaults, std::string_view deviceID, const Key32& idPub) {
  const auto name = pinnedKeyName(deviceID);
  if (!name) return false;
  defaults.setData(*name, Bytes(idPub.begin(), idPub.end()));
  return true;
}

std::optional<Key32> sharedSecret(const Key32& privateKey, std::span<const uint8_t> peerPublic) {
  return crypto::x25519(privateKey, peerPublic);
}

SessionKeys deriveKeys(const Key32& shared, std::string_view passcode, std::string_view deviceID,
                       std::span<const uint8_t, 32> challenge) {
  const std::string digits = DeviceIdentity::digitsOf(deviceID);
  Bytes ikm;
  // The ikm length is 32 + passcode + 1 + digits. For example, passcode "4711" with digits
  // "123456789" gives 46 bytes.
  ikm.reserve(shared.size() + passcode.size() + 1 + digits.size());
  ikm.insert(ikm.end(), shared.begin(), shared.end());
  ikm.insert(ikm.end(), passcode.begin(), passcode.end());
  ikm.push_back(':');
  ikm.insert(ikm.end(), digits.begin(), digits.end());
  SessionKeys keys = expandSessionKeys(ikm, challenge, kAuthInfo, kControllerToHostInfo, kHostToControllerInfo);
  // The ikm holds the shared secret and the passcode, so it is wiped once all three keys are
  // derived. That is why the wipe comes after the expansion and not before.
  OPENSSL_cleanse(ikm.data(), ikm.size());
  return keys;
}

// All three keys come from the same ikm and salt and differ only in their info string, so each
// role gets a distinct key.
SessionKeys expandSessionKeys(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view authInfo,
                              std::string_view controllerToHostInfo, std::string_view hostToControllerInfo) {
  SessionKeys keys;
  keys.authKey = crypto::hkdfSha256Key(ikm, salt, ascii(authInfo));
  keys.controllerToHost = crypto::hkdfSha256Key(ikm, salt, ascii(controllerToHostInfo));
  keys.hostToController = crypto::hkdfSha256Key(ikm, salt, ascii(hostToControllerInfo));
  return keys;
}

// Four 32-byte fields fill the 128 bytes. Both sides must use this order, or their proofs never
// match.
std::array<uint8_t, kProofMessageSize> proofMessage(const HostHello& hello, const Key32& controllerEphPub) {
  std::array<uint8_t, kProofMessageSize> message{};
  auto at = message.begin();
  at = std::copy(hello.challenge.begin(), hello.challenge.end(), at);
  at = std::copy(hello.ephPub.begin(), hello.ephPub.end(), at);
  at = std::copy(controllerEphPub.begin(), controllerEphPub.end(), at);
  std::copy(hello.idPub.begin(), hello.idPub.end(), at);
  return message;
}

// A 32-byte HMAC-SHA-256. The host recomputes it in verifyProof; the controller sends it in
// answerHello.
Key32 makeProof(const Key32& authKey, const HostHello& hello, const Key32& controllerEphPub) {
  return crypto::hmacSha256(authKey, proofMessage(hello, controllerEphPub));
}

// 64 bytes: ephPub first, then the proof, matching the offsets parseAuthProof reads.
Bytes encodeAuthProof(const AuthProof& proof) {
  Bytes out;
  out.reserve(kAuthProofSize);
  out.insert(out.end(), proof.ephPub.begin(), proof.ephPub.end());
  out.insert(out.end(), proof.proof.begin(), proof.proof.end());
  return out;
}

std::optional<AuthProof> parseAuthProof(std::span<const uint8_t> payload) {
  if (payload.size() < kAuthProofSize) return std::nullopt;
  return AuthProof{toKey(payload.first(32)), toKey(payload.subspan(32, 32))};
}

bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return crypto::constantTimeEqual(a, b);
}

// The host keeps the whole PendingHandshake until authProof arrives, because ephPrivate is needed
// there. pakeScalar is left unset here.
std::optional<PendingHandshake> beginHostHandshake(uint16_t tag, const Key32& signingKey) {
  PendingHandshake pending;
  crypto::randomFill(pending.hello.challenge);
  const auto ephemeral = crypto::x25519NewKeyPair();
  auto encoded = makeHostHello(pending.hello.challenge, tag, ephemeral.publicKey, signingKey);
  if (!encoded) return std::nullopt;
  // The fields are filled only after encoding succeeds, so the returned hello describes exactly
  // the bytes in `encoded`.
  pending.hello.tag = tag;
  pending.hello.ephPub = ephemeral.publicKey;
  pending.hello.idPub = crypto::ed25519PublicKey(signingKey);
  pending.encoded = std::move(*encoded);
  pending.ephPrivate = ephemeral.privateKey;
  return pending;
}

// The host mirrors answerHello: X25519 is symmetric, so its private key with the controller's
// ephPub gives the same shared secret. With the same passcode, ID and challenge, the derived keys
// therefore match. If key agreement fails, the verdict stays invalidKey.
ProofOutcome verifyProof(const HostHello& hello, const Key32& ephPrivate, const AuthProof& proof,
                         std::string_view passcode, std::string_view deviceID) {
  ProofOutcome outcome;
  const auto shared = sharedSecret(ephPrivate, proof.ephPub);
  if (!shared) return outcome;
  SessionKeys keys = deriveKeys(*shared, passcode, deviceID, hello.challenge);
  const Key32 expected = makeProof(keys.authKey, hello, proof.ephPub);
  // A constant-time compare, so the time taken does not depend on where the proofs first differ.
  if (!constantTimeEqual(expected, proof.proof)) {
    outcome.verdict = ProofVerdict::mismatch;
    return outcome;
  }
  outcome.verdict = ProofVerdict::match;
  outcome.keys = keys;
  return outcome;
}

// A fresh ephemeral key pair for each answer.
std::optional<ControllerAnswer> answerHello(const HostHello& hello, std::string_view passcode,
                                            std::string_view deviceID) {
  return answerHello(hello, passcode, deviceID, crypto::x25519NewKeyPair());
}

std::optional<ControllerAnswer> answerHello(const HostHello& hello, std::string_view passcode,
                                            std::string_view deviceID, const crypto::X25519KeyPair& ephemeral) {
  const auto shared = sharedSecret(ephemeral.privateKey, hello.ephPub);
  if (!shared) return std::nullopt;
  ControllerAnswer answer;
  answer.keys = deriveKeys(*shared, passcode, deviceID, hello.challenge);
  answer.authProofPayload =
      encodeAuthProof({ephemeral.publicKey, makeProof(answer.keys.authKey, hello, ephemeral.publicKey)});
  return answer;
}

// The 12 bytes are four zero bytes followed by the counter at offset 4. Counter 1 gives eleven
// zero bytes and then 0x01.
std::array<uint8_t, 12> nonceFor(uint64_t counter) {
  std::array<uint8_t, 12> nonce{};
  storeU64(nonce.data() + 4, counter);
  return nonce;
}

// Envelope = 8-byte counter ‖ ciphertext ‖ 16-byte tag; a 10-byte frame gives 34 bytes. Both the
// empty-frame refusal and a cipher failure answer empty Bytes.
Bytes seal(std::span<const uint8_t> frame, const Key32& key, uint64_t counter) {
  if (frame.empty()) return {};
  crypto::ChaChaPoly cipher(crypto::ChaChaPoly::Direction::seal, key);
  Bytes envelope(kEnvelopeOverhead + frame.size());
  storeU64(envelope.data(), counter);
  const auto nonce = nonceFor(counter);
  // The cipher writes into the frame.size() + 16 bytes after the counter.
  if (!cipher.seal(nonce, {}, frame, std::span(envelope).subspan(kCounterSize))) return {};
  return envelope;
}

namespace {

// Shared by the one-shot and the context forms; the counter check is the caller's.
std::optional<Failure> openWith(crypto::ChaChaPoly& cipher, std::span<const uint8_t> envelope, Bytes& plain) {
  // Callers have checked for at least 25 bytes, so the size subtraction below cannot underflow.
  const uint64_t counter = loadU64(envelope.data());
  plain.resize(envelope.size() - kEnvelopeOverhead);
  const auto nonce = nonceFor(counter);
  if (!cipher.open(nonce, {}, envelope.subspan(kCounterSize), plain)) {
    // Cleared on a failed tag check, so the caller never sees bytes that did not verify.
    plain.clear();
    return Failure::authentication;
  }
  return std::nullopt;
}

}  // namespace

// This one-shot form has no replay check. Any counter opens, and it is reported in the result.
OpenResult open(std::span<const uint8_t> envelope, const Key32& key) {
  OpenResult result;
  if (envelope.size() < kMinEnvelopeSize) {
    result.failure = Failure::malformed;
    return result;
  }
  crypto::ChaChaPoly cipher(crypto::ChaChaPoly::Direction::open, key);
  result.counter = loadU64(envelope.data());
  result.failure = openWith(cipher, envelope, result.frame);
  return result;
}

SealingContext::SealingContext(const Key32& key) : cipher_(crypto::ChaChaPoly::Direction::seal, key) {}

std::optional<Bytes> SealingContext::seal(std::span<const uint8_t> frame) {
  // Stops at UINT64_MAX rather than wrapping, so no counter, and so no nonce, is used twice under
  // this key.
  if (frame.empty() || counter_ == UINT64_MAX) return std::nullopt;
  const uint64_t counter = counter_ + 1;
  Bytes envelope(kEnvelopeOverhead + frame.size());
  storeU64(envelope.data(), counter);
  const auto nonce = nonceFor(counter);
  if (!cipher_.seal(nonce, {}, frame, std::span(envelope).subspan(kCounterSize))) return std::nullopt;
  // counter_ advances only after a successful seal. A failure leaves it unchanged.
  counter_ = counter;
  return envelope;
}

std::optional<Bytes> SealingContext::sealMessage(StreamMessage type, std::span<const uint8_t> payload) {
  // An empty payload is allowed here, unlike in seal, because the inner header alone makes the
  // plaintext non-empty.
  if (payload.size() > kMaxSealedPayload || counter_ == UINT64_MAX) return std::nullopt;
  const uint64_t counter = counter_ + 1;
  const size_t innerSize = kFrameHeaderSize + payload.size();
  const size_t envelopeSize = kEnvelopeOverhead + innerSize;
  // outer header ‖ counter ‖ ciphertext(inner header ‖ payload) ‖ tag
  Bytes out(kFrameHeaderSize + envelopeSize);
  // The outer header's length counts the whole envelope: counter, sealed inner frame and tag.
  writeFrameHeader(out.data(), StreamMessage::encrypted, envelopeSize);
  storeU64(out.data() + kFrameHeaderSize, counter);
  uint8_t innerHeader[kFrameHeaderSize];
  writeFrameHeader(innerHeader, type, payload.size());
  const auto nonce = nonceFor(counter);
  // innerHeader and payload are passed as separate pieces, so the payload is never first copied
  // into a joined buffer.
  if (!cipher_.seal(nonce, {}, innerHeader, payload, std::span(out).subspan(kFrameHeaderSize + kCounterSize)))
    return std::nullopt;
  counter_ = counter;
  return out;
}

OpeningContext::OpeningContext(const Key32& key) : cipher_(crypto::ChaChaPoly::Direction::open, key) {}

std::optional<Failure> OpeningContext::failsToOpen(std::span<const uint8_t> envelope, Bytes& plain) {
  // `plain` keeps its size until the cipher writes it, so a reused buffer is
  // not zero-filled again for every message.
  if (envelope.size() < kMinEnvelopeSize) {
    plain.clear();
    return Failure::malformed;
  }
  const uint64_t counter = loadU64(envelope.data());
  // Refused before decrypting: a replay can never be accepted, so the work is wasted.
  if (counter <= counter_) {
    plain.clear();
    return Failure::replay;
  }
  if (auto failure = openWith(cipher_, envelope, plain)) return failure;
  // Moved only after the tag verifies, so an envelope that fails authentication, whatever counter
  // it claims, cannot push the counter forward and block later messages.
  counter_ = counter;
  return std::nullopt;
}

OpenResult OpeningContext::open(std::span<const uint8_t> envelope) {
  OpenResult result;
  // The counter is reported whenever 8 bytes exist, even if opening then fails. Shorter input
  // leaves it at 0.
  if (envelope.size() >= kCounterSize) result.counter = loadU64(envelope.data());
  result.failure = failsToOpen(envelope, result.frame);
  return result;
}

std::optional<FrameView> innerFrame(std::span<const uint8_t> plain) {
  // Only the message status is accepted: an incomplete or malformed inner frame gives nothing.
  const ParseResult parsed = parseFrame(plain);
  if (parsed.status != ParseStatus::message) return std::nullopt;
  return parsed.frame;
}

}  // namespace lumora::StreamSecurity
