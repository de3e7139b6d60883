#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// How one instance carries a join to another. The forwarding instance opens
// with `forwardRequest()`; the receiving one answers with a challenge holding
// a fresh nonce; the forwarding one then sends the join with an HMAC over the
// nonce and the join's exact text, keyed with the secret all instances share.
// A fresh nonce per channel makes a recorded answer worthless.
namespace lumora::pairing {

std::string forwardRequest();
// The answer to `challenge` (the receiving instance's first message); nothing
// when it is not a challenge.
std::optional<std::string> forwardAnswer(std::span<const uint8_t> secret, std::string_view challenge,
                                         std::string_view join);
// The forwarded join's text when `answer` carries the right MAC over `nonce`.
std::optional<std::string> checkForwardAnswer(std::span<const uint8_t> secret, std::span<const uint8_t> nonce,
                                              const nlohmann::json& answer);

}  // namespace lumora::pairing
