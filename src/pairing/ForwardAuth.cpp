/*
 * Implements the HMAC-SHA256 exchange that lets one pairing instance pass a join to another.
 * forwardAnswer turns a challenge into a signed reply, and checkForwardAnswer verifies that reply
 * against the nonce the receiver issued. Both sides MAC the same bytes: a fixed label, the 32-byte
 * nonce and the join text exactly as sent.
 */
#include "pairing/ForwardAuth.h"

#include <nlohmann/json.hpp>

#include "core/Base64.h"
#include "core/Crypto.h"

namespace lumora::pairing {
namespace {

using nlohmann::json;

constexpr std::string_view kLabel = "lumora-pairing forwarded join\n";
constexpr size_t kNonceBytes = 32;

// The label prefix keeps these MACs apart from any other HMAC made with the same secret. Because
// the join is signed as text, the receiver must check the very string it was given.
std::array<uint8_t, 32> macOf(std::span<const uint8_t> secret, std::span<const uint8_t> nonce, std::string_view join) {
  Bytes message(kLabel.begin(), kLabel.end());
  message.insert(message.end(), nonce.begin(), nonce.end());
  message.insert(message.end(), join.begin(), join.end());
  return crypto::hmacSha256(secret, message);
}

const std::string* textField(const json& m, const char* key) {
  auto it = m.find(key);
  // Returns null for a missing field and for a non-string field alike, so callers need only one
  // check.
  return it != m.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::string forwardRequest() { return json{{"op", "forward"}}.dump(); }

std::optional<std::string> forwardAnswer(std::span<const uint8_t> secret, std::string_view challenge,
                                         std::string_view join) {
  auto m = json::parse(challenge, nullptr, /*allow_exceptions=*/false);
  if (!m.is_object() || m.value("type", json()) != "challenge") return std::nullopt;
  const auto* nonceText = textField(m, "nonce");
  auto nonce = nonceText ? base64Decode(*nonceText) : std::nullopt;
  // A nonce of any other length is not a challenge from this protocol, so no answer is produced.
  if (!nonce || nonce->size() != kNonceBytes) return std::nullopt;
  const auto mac = macOf(secret, *nonce, join);
  return json{{"op", "forwarded"}, {"join", join}, {"mac", base64Encode(mac.data(), mac.size())}}.dump();
}

std::optional<std::string> checkForwardAnswer(std::span<const uint8_t> secret, std::span<const uint8_t> nonce,
                                              const json& answer) {
  if (secret.empty() || nonce.size() != kNonceBytes || !answer.is_object()) return std::nullopt;
  const auto* join = textField(answer, "join");
  const auto* macText = textField(answer, "mac");
  // Base64 of a 32-byte MAC is 44 characters; the cap of 64 keeps an oversized value from being
  // decoded at all.
  if (!join || !macText || macText->size() > 64) return std::nullopt;
  auto mac = base64Decode(*macText);
  if (!mac) return std::nullopt;
  const auto expected = macOf(secret, nonce, *join);
  if (!crypto::constantTimeEqual(expected, *mac)) return std::nullopt;
  // Only the join text is returned; the caller must still parse it and check its contents.
  return *join;
}

}  // namespace lumora::pairing
