/*
 * Wraps OpenSSL's ChaCha20-Poly1305 in an object that only seals or only opens. It holds one EVP
 * context whose key is set once at construction. Each message then sets only its nonce, feeds the
 * AAD and the data, and writes or checks the tag placed right after the ciphertext. Setup failures
 * abort the process; per-message failures return false.
 */
#include "core/Aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace lumora::crypto {
namespace {

EVP_CIPHER_CTX* evp(void* ctx) { return static_cast<EVP_CIPHER_CTX*>(ctx); }

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "lumora: %s failed\n", what);
  std::abort();
}

// EVP lengths are ints; feed larger inputs in pieces.
bool update(EVP_CIPHER_CTX* ctx, uint8_t* out, std::span<const uint8_t> in) {
  // Pieces of 2^30 bytes keep each length within int. A 3 GiB input takes three updates.
  constexpr size_t kChunk = size_t(1) << 30;
  while (!in.empty()) {
    const size_t n = std::min(in.size(), kChunk);
    int written = 0;
    // A stream cipher emits exactly as many bytes as it takes in, so any other count is treated as
    // failure.
    if (EVP_CipherUpdate(ctx, out, &written, in.data(), static_cast<int>(n)) != 1 ||
        static_cast<size_t>(written) != n)
      return false;
    in = in.subspan(n);
    if (out) out += n;
  }
  return true;
}

bool addAad(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> aad) {
  if (aad.empty()) return true;
  int written = 0;
  // The null output pointer makes OpenSSL treat these bytes as AAD rather than data.
  return EVP_CipherUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size())) == 1;
}

}  // namespace

// Empty on purpose: ctx_ points at it in type only, while the object it holds is an
// EVP_CIPHER_CTX.
struct ChaChaPoly::Context {};

ChaChaPoly::ChaChaPoly(Direction direction, const Key32& key) : direction_(direction) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) fatal("cipher context");
  // The key schedule is done once here; each message only sets its nonce.
  if (EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr,
                        direction == Direction::seal ? 1 : 0) != 1)
    fatal("ChaCha20-Poly1305 init");
  ctx_ = reinterpret_cast<Context*>(ctx);
}

ChaChaPoly::~ChaChaPoly() { EVP_CIPHER_CTX_free(evp(ctx_)); }

ChaChaPoly::ChaChaPoly(ChaChaPoly&& other) noexcept
    : direction_(other.direction_), ctx_(std::exchange(other.ctx_, nullptr)) {}

ChaChaPoly& ChaChaPoly::operator=(ChaChaPoly&& other) noexcept {
  if (this != &other) {
    // The current context is freed before this object takes over the other's.
    EVP_CIPHER_CTX_free(evp(ctx_));
    direction_ = other.direction_;
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

bool ChaChaPoly::seal(Nonce nonce, std::span<const uint8_t> aad, std::span<const uint8_t> plain,
                      std::span<uint8_t> out) {
  return seal(nonce, aad, plain, {}, out);
}

bool ChaChaPoly::seal(Nonce nonce, std::span<const uint8_t> aad, std::span<const uint8_t> plainHead,
                      std::span<const uint8_t> plainTail, std::span<uint8_t> out) {
  const size_t plainSize = plainHead.size() + plainTail.size();
  // The output must be exactly the plaintext plus the tag, and only a sealing object may seal.
  if (!ctx_ || direction_ != Direction::seal || out.size() != plainSize + kTagSize) return false;
  EVP_CIPHER_CTX* ctx = evp(ctx_);
  // Passing -1 keeps the direction chosen at construction and only installs the new nonce.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), -1) != 1) return false;
  if (!addAad(ctx, aad)) return false;
  // A short first update (a 5-byte frame header) costs the whole tail ~9%:
  // OpenSSL's Poly1305 takes its scalar path for updates under 128 bytes and
  // the cipher stays mid-block. Top the head up to 128 bytes from the tail so
  // the bulk starts on a block boundary, after a large enough first update.
  uint8_t block[128];
  if (!plainTail.empty() && plainHead.size() < sizeof block) {
    // With a 5-byte head and a 1000-byte tail, 123 bytes move over: the head becomes 128 bytes and
    // the tail 877. Output offsets stay the same because the concatenation is unchanged.
    const size_t take = std::min(sizeof block - plainHead.size(), plainTail.size());
    std::memcpy(block, plainHead.data(), plainHead.size());
    std::memcpy(block + plainHead.size(), plainTail.data(), take);
    plainHead = std::span<const uint8_t>(block, plainHead.size() + take);
    plainTail = plainTail.subspan(take);
  }
  if (!update(ctx, out.data(), plainHead)) return false;
  if (!update(ctx, out.data() + plainHead.size(), plainTail)) return false;
  int written = 0;
  if (EVP_CipherFinal_ex(ctx, out.data() + plainSize, &written) != 1) return false;
  // The tag is written right after the ciphertext, filling the last kTagSize bytes of out.
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plainSize) == 1;
}

bool ChaChaPoly::open(Nonce nonce, std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
                      std::span<uint8_t> out) {
  if (!ctx_ || direction_ != Direction::open || sealed.size() < kTagSize ||
      out.size() != sealed.size() - kTagSize)
    return false;
  EVP_CIPHER_CTX* ctx = evp(ctx_);
  const size_t cipherSize = sealed.size() - kTagSize;
  bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), -1) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize,
                                const_cast<uint8_t*>(sealed.data() + cipherSize)) == 1 &&
            addAad(ctx, aad) && update(ctx, out.data(), sealed.first(cipherSize));
  int written = 0;
  ok = ok && EVP_CipherFinal_ex(ctx, out.data() + cipherSize, &written) == 1;
  // On a failed check the output is wiped, so unauthenticated plaintext is never left behind.
  if (!ok && !out.empty()) OPENSSL_cleanse(out.data(), out.size());
  return ok;
}

}  // namespace lumora::crypto
