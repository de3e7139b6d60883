#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/Crypto.h"

namespace lumora::crypto {

// ChaCha20-Poly1305 (RFC 8439) bound to one key and one direction. The cipher
// context is set up once with the key; each message only loads its nonce, so
// sealing or opening allocates nothing. Not thread-safe: one object per
// direction, used from one strand. Move-only.
class ChaChaPoly {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;
  using Nonce = std::span<const uint8_t, kNonceSize>;

  enum class Direction { seal, open };

  ChaChaPoly(Direction direction, const Key32& key);
  ~ChaChaPoly();
  ChaChaPoly(ChaChaPoly&& other) noexcept;
  ChaChaPoly& operator=(ChaChaPoly&& other) noexcept;
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;

  Direction direction() const { return direction_; }

  // Seal direction. The plain text is given in up to two pieces (e.g. a frame
  // header and its payload) and is encrypted as their concatenation.
  // out.size() must equal the total plain size + kTagSize: ciphertext, then tag.
  // out may alias the plain text exactly (in place). False on a size mismatch
  // or a cipher failure.
  bool seal(Nonce nonce, std::span<const uint8_t> aad, std::span<const uint8_t> plain,
            std::span<uint8_t> out);
  bool seal(Nonce nonce, std::span<const uint8_t> aad, std::span<const uint8_t> plainHead,
            std::span<const uint8_t> plainTail, std::span<uint8_t> out);

  // Open direction. sealed = ciphertext ‖ tag (at least kTagSize bytes);
  // out.size() must equal sealed.size() - kTagSize. False when the tag does not
  // authenticate; out is then zeroed, so no unauthenticated plain text leaks.
  bool open(Nonce nonce, std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
            std::span<uint8_t> out);

 private:
  struct Context;
  Direction direction_;
  Context* ctx_ = nullptr;
};

}  // namespace lumora::crypto
