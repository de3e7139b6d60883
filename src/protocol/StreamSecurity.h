#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/Aead.h"
#include "core/Bytes.h"
#include "core/Cpace.h"
#include "core/Crypto.h"
#include "core/UserDefaults.h"
#include "protocol/Frame.h"
#include "protocol/StreamMessage.h"

// Session handshake and sealing. The host signs a fresh hello with its Ed25519
// identity key; both sides agree on ephemeral X25519 keys; the controller proves
// the passcode with an HMAC; afterwards every message travels as an `encrypted`
// envelope: 8-byte big-endian counter ‖ ChaCha20-Poly1305(frame) ‖ 16-byte tag,
// nonce = 00 00 00 00 ‖ counter. Free functions are pure and thread-safe.
// SealingContext belongs to the send strand, OpeningContext to the receive
// strand; each keeps its own counter and cipher context and is not locked.
namespace lumora::StreamSecurity {

using crypto::Key32;

constexpr uint8_t kHelloVersion = 2;
constexpr size_t kHelloSize = 163;   // version, challenge, tag, ephPub, idPub, signature
constexpr size_t kSignedSize = 99;   // bytes 0 … 98 are signed
constexpr std::string_view kHelloContext = "lumra-hs2";
constexpr size_t kAuthProofSize = 64;  // controller ephPub ‖ proof
constexpr size_t kProofMessageSize = 128;
constexpr std::string_view kAuthInfo = "lumra-auth-v2";
constexpr std::string_view kControllerToHostInfo = "lumra-session-c2s-v2";
constexpr std::string_view kHostToControllerInfo = "lumra-session-s2c-v2";
constexpr std::string_view kHostKeyPrefix = "lumra.hostkey.";

constexpr size_t kCounterSize = 8;
constexpr size_t kTagSize = crypto::ChaChaPoly::kTagSize;
constexpr size_t kEnvelopeOverhead = kCounterSize + kTagSize;  // 24
constexpr size_t kMinEnvelopeSize = kEnvelopeOverhead + 1;     // 25
// Largest payload whose sealed `encrypted` frame still fits the frame limit.
constexpr size_t kMaxSealedPayload = kMaxFramePayload - kEnvelopeOverhead - kFrameHeaderSize;

// ---- host hello -------------------------------------------------------------

struct HostHello {
  Key32 challenge{};
  uint16_t tag = 0;
  Key32 ephPub{};
  Key32 idPub{};
};

// The 163-byte hello; nothing when challenge or ephPub is not 32 bytes.
std::optional<Bytes> makeHostHello(std::span<const uint8_t> challenge, uint16_t tag,
                                   std::span<const uint8_t> ephPub, const Key32& signingKey);
// Nothing when shorter than 163 bytes, version ≠ 2, or the signature does not
// verify under idPub. Bytes after the 163rd are ignored.
std::optional<HostHello> parseHostHello(std::span<const uint8_t> bytes);

// ---- pinned host keys (controller) ------------------------------------------

enum class PinCheck { none, match, mismatch };
// "lumra.hostkey." + the ID's digits; nothing when the ID has no digits.
std::optional<std::string> pinnedKeyName(std::string_view deviceID);
// `none` when nothing is stored (or the ID has no digits).
PinCheck pinnedKeyCheck(std::span<const uint8_t> idPub, std::string_view deviceID,
                        const UserDefaults& defaults);
// Trust on first use: store idPub for the ID. False when the ID has no digits.
bool pinHostKey(UserDefaults& defaults, std::string_view deviceID, const Key32& idPub);

// ---- key schedule -----------------------------------------------------------

// X25519; nothing when the peer key is not a usable X25519 public key.
std::optional<Key32> sharedSecret(const Key32& privateKey, std::span<const uint8_t> peerPublic);

struct SessionKeys {
  Key32 authKey{};
  Key32 controllerToHost{};
  Key32 hostToController{};
};
// The auth key and both directions' keys: HKDF-SHA-256 of ikm with one salt
// and three infos.
SessionKeys expandSessionKeys(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view authInfo,
                              std::string_view controllerToHostInfo, std::string_view hostToControllerInfo);
// ikm = shared ‖ UTF-8(passcode + ":" + digits of deviceID); HKDF-SHA-256 with
// salt = challenge. The ID is reduced to its digits, so "123 456 789" and
// "123456789" give the same keys.
SessionKeys deriveKeys(const Key32& shared, std::string_view passcode, std::string_view deviceID,
                       std::span<const uint8_t, 32> challenge);
// challenge ‖ host ephPub ‖ controller ephPub ‖ host idPub.
std::array<uint8_t, kProofMessageSize> proofMessage(const HostHello& hello, const Key32& controllerEphPub);
Key32 makeProof(const Key32& authKey, const HostHello& hello, const Key32& controllerEphPub);

struct AuthProof {
  Key32 ephPub{};
  Key32 proof{};
};
Bytes encodeAuthProof(const AuthProof& proof);
// Nothing when shorter than 64 bytes; extra bytes are ignored.
std::optional<AuthProof> parseAuthProof(std::span<const uint8_t> payload);

bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// ---- the two sides' steps, built from the pieces above ----------------------

// Host, on a new connection: fresh challenge and ephemeral key, signed hello.
struct PendingHandshake {
  HostHello hello;
  Bytes encoded;  // payload of `challenge`
  Key32 ephPrivate{};
  std::optional<cpace::Scalar> pakeScalar;  // set when the hello offers CPace
};
std::optional<PendingHandshake> beginHostHandshake(uint16_t tag, const Key32& signingKey);

// Host, on `authProof`: key agreement, expected proof, constant-time compare.
enum class ProofVerdict { invalidKey, mismatch, match };
struct ProofOutcome {
  ProofVerdict verdict = ProofVerdict::invalidKey;
  SessionKeys keys;  // set only on `match`
};
ProofOutcome verifyProof(const HostHello& hello, const Key32& ephPrivate, const AuthProof& proof,
                         std::string_view passcode, std::string_view deviceID);

// Controller, on a parsed hello (after the pin check): a fresh ephemeral key,
// the `authProof` payload and the session keys. Nothing when key agreement
// fails. The overload with a key pair exists for reproducible tests.
struct ControllerAnswer {
  Bytes authProofPayload;
  SessionKeys keys;
};
std::optional<ControllerAnswer> answerHello(const HostHello& hello, std::string_view passcode,
                                            std::string_view deviceID);
std::optional<ControllerAnswer> answerHello(const HostHello& hello, std::string_view passcode,
                                            std::string_view deviceID,
                                            const crypto::X25519KeyPair& ephemeral);

// ---- sealed envelopes -------------------------------------------------------

enum class Failure {
  malformed,       // shorter than 25 bytes
  authentication,  // tag does not verify (wrong key, damaged bytes)
  replay,          // counter not greater than the last accepted one
};

struct OpenResult {
  std::optional<Failure> failure;
  uint64_t counter = 0;
  Bytes frame;  // the plain inner frame
  bool ok() const { return !failure; }
};

// 00 00 00 00 ‖ counter, big-endian.
std::array<uint8_t, 12> nonceFor(uint64_t counter);

// One-shot forms (a cipher context per call); sessions use the contexts below.
// An empty frame is refused (empty result): its 24-byte envelope could never
// be opened, since an envelope carries at least one ciphertext byte.
Bytes seal(std::span<const uint8_t> frame, const Key32& key, uint64_t counter);
OpenResult open(std::span<const uint8_t> envelope, const Key32& key);

class SealingContext {
 public:
  explicit SealingContext(const Key32& key);

  // The counter of the last sealed message; 0 before the first, so the first
  // message of a session carries 1. It never wraps: once exhausted, sealing
  // answers nothing.
  uint64_t counter() const { return counter_; }

  // Envelope for an already encoded frame; nothing for an empty one.
  std::optional<Bytes> seal(std::span<const uint8_t> frame);
  // The complete `encrypted` frame carrying (type, payload), encoded and sealed
  // into one allocation of payload + 35 bytes. Nothing when the payload exceeds
  // kMaxSealedPayload or the counter is exhausted.
  std::optional<Bytes> sealMessage(StreamMessage type, std::span<const uint8_t> payload = {});

 private:
  crypto::ChaChaPoly cipher_;
  uint64_t counter_ = 0;
};

class OpeningContext {
 public:
  explicit OpeningContext(const Key32& key);

  // The counter of the last accepted envelope (0 before any).
  uint64_t counter() const { return counter_; }

  // Checks length, then the counter (a replay is refused without decrypting),
  // then the tag. On success the receive counter moves to the envelope's;
  // gaps are accepted, only strict increase is required.
  OpenResult open(std::span<const uint8_t> envelope);
  // Same, into a caller-owned buffer whose capacity is reused between calls;
  // answers the failure, nothing when the envelope opened.
  std::optional<Failure> failsToOpen(std::span<const uint8_t> envelope, Bytes& plain);

 private:
  crypto::ChaChaPoly cipher_;
  uint64_t counter_ = 0;
};

// Exactly one inner message from opened plain text; anything after it is
// ignored. Nothing when the plain text is needMore or malformed.
std::optional<FrameView> innerFrame(std::span<const uint8_t> plain);

}  // namespace lumora::StreamSecurity
