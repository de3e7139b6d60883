// What arrives on a forwarded-join channel: the answer to a challenge, as a
// receiving instance checks it, and a challenge, as a forwarding one answers it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/Bytes.h"
#include "pairing/ForwardAuth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The corpus's valid answer is made with this secret and nonce.
  static const lumora::Bytes secret(32, 0x5c), nonce(32, 0xa7);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto answer = nlohmann::json::parse(input, nullptr, /*allow_exceptions=*/false);
  if (auto join = lumora::pairing::checkForwardAnswer(secret, nonce, answer)) {
    auto parsed = nlohmann::json::parse(*join, nullptr, /*allow_exceptions=*/false);
    (void)parsed.is_object();
  }
  (void)lumora::pairing::forwardAnswer(secret, input, R"({"op":"join"})");
  return 0;
}
