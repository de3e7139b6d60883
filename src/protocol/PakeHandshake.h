#pragma once
#include <optional>
#include <span>
#include <string_view>

#include "core/Bytes.h"
#include "core/Cpace.h"
#include "core/Crypto.h"
#include "protocol/StreamSecurity.h"

// First contact without an offline passcode test: a CPace exchange bound to
// the host's signed hello and to both ephemeral X25519 keys. The host appends
// its CPace share, signed by its identity key, after the 163 bytes of the
// `challenge` payload (a reader of the plain hello ignores them); a controller
// that finds the share answers with `pakeProof` instead of `authProof`. The
// session keys then come from the CPace point, the X25519 secret and the
// passcode together. Byte layouts and test vectors: docs/protocol.md.
namespace lumora::StreamSecurity {

constexpr uint8_t kPakeMarker = 0xC1;
constexpr std::string_view kPakeContext = "lumora-cpace1";
// marker, host share, signature over "lumora-cpace1" ‖ challenge bytes 0 … 195.
constexpr size_t kPakeTrailerSize = 1 + 32 + 64;
constexpr size_t kPakeHelloSize = kHelloSize + kPakeTrailerSize;  // 260
constexpr size_t kPakeSignedSize = kHelloSize + 1 + 32;           // 196
constexpr size_t kPakeProofSize = 96;  // controller ephPub ‖ controller share ‖ proof
constexpr std::string_view kPakeAuthInfo = "lumora-cpace1-auth";
constexpr std::string_view kPakeControllerToHostInfo = "lumora-cpace1-c2s";
constexpr std::string_view kPakeHostToControllerInfo = "lumora-cpace1-s2c";

// The generator for one hello: secret = passcode ":" ID digits, channel =
// hello bytes 0 … 98, session = the hello's challenge.
cpace::Point pakeGenerator(std::span<const uint8_t> encodedHello, std::string_view passcode,
                           std::string_view deviceID);

// Host: the 163-byte hello followed by the signed trailer; nothing when the
// hello is not 163 bytes or the share cannot be made.
std::optional<Bytes> appendPakeTrailer(std::span<const uint8_t> hello, const cpace::Scalar& scalar,
                                       std::string_view passcode, std::string_view deviceID,
                                       const Key32& signingKey);

// Controller: what follows the hello in `challenge`. `absent` for a host that
// offers no CPace (nothing after the 163 bytes, or another kind of trailer);
// `broken` when our marker is there but the share or its signature is not
// valid under the hello's idPub: someone changed the bytes on the way.
enum class PakeOffer { absent, offered, broken };
struct PakeTrailer {
  PakeOffer offer = PakeOffer::absent;
  cpace::Point hostShare{};
};
PakeTrailer parsePakeTrailer(std::span<const uint8_t> challengePayload, const HostHello& hello);

// hello and trailer (260 bytes) ‖ controller ephPub ‖ controller share, hashed.
Key32 pakeTranscriptHash(std::span<const uint8_t> challengePayload, const Key32& controllerEphPub,
                         const cpace::Point& controllerShare);

// ikm = CPace point ‖ X25519 secret ‖ passcode ":" ID digits; salt = the
// transcript hash.
SessionKeys derivePakeKeys(const cpace::Point& point, const Key32& shared, std::string_view passcode,
                           std::string_view deviceID, const Key32& transcriptHash);

struct PakeProof {
  Key32 ephPub{};
  cpace::Point share{};
  Key32 proof{};
};
Bytes encodePakeProof(const PakeProof& proof);
// Nothing when shorter than 96 bytes; extra bytes are ignored.
std::optional<PakeProof> parsePakeProof(std::span<const uint8_t> payload);

// Controller, on an offered share: the `pakeProof` payload and the session
// keys. Nothing when the host's share or key is not usable. The overload with
// a key pair and a scalar exists for reproducible tests.
std::optional<ControllerAnswer> answerPake(std::span<const uint8_t> challengePayload, const HostHello& hello,
                                           const cpace::Point& hostShare, std::string_view passcode,
                                           std::string_view deviceID);
std::optional<ControllerAnswer> answerPake(std::span<const uint8_t> challengePayload, const HostHello& hello,
                                           const cpace::Point& hostShare, std::string_view passcode,
                                           std::string_view deviceID, const crypto::X25519KeyPair& ephemeral,
                                           const cpace::Scalar& scalar);

// Host, on `pakeProof`: `invalidKey` when either of the controller's keys is
// unusable, else the verdict of the constant-time proof comparison.
ProofOutcome verifyPakeProof(std::span<const uint8_t> challengePayload, const Key32& ephPrivate,
                             const cpace::Scalar& scalar, const PakeProof& proof, std::string_view passcode,
                             std::string_view deviceID);

// Host, on a new connection: the plain handshake's hello with the CPace
// trailer, and the scalar kept for the answer.
std::optional<PendingHandshake> beginPakeHandshake(uint16_t tag, const Key32& signingKey, std::string_view passcode,
                                                   std::string_view deviceID);

}  // namespace lumora::StreamSecurity
