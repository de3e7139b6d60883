#include "core/Crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace lumora::crypto {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "lumora: %s failed\n", what);
  std::abort();
}

Pkey privateFromSeed(const Key32& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) fatal("Ed25519 key import");
  return key;
}

}  // namespace

void randomFill(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) fatal("RAND_bytes");
}

Bytes randomBytes(size_t count) {
  Bytes out(count);
  randomFill(out);
  return out;
}

uint64_t randomUInt64() {
  std::array<uint8_t, 8> raw{};
  randomFill(raw);
  uint64_t v = 0;
  for (uint8_t b : raw) v = (v << 8) | b;
  return v;
}

uint64_t randomBelow(uint64_t bound) {
  // Reject the top partial bucket so every value is equally likely.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % bound + 1) % bound;
  for (;;) {
    uint64_t v = randomUInt64();
    if (v <= limit) return v % bound;
  }
}

Key32 ed25519NewPrivateKey() {
  Key32 seed{};
  randomFill(seed);
  return seed;
}

Key32 ed25519PublicKey(const Key32& privateKey) {
  Pkey key = privateFromSeed(privateKey);
  Key32 pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32)
    fatal("Ed25519 public key");
  return pub;
}

Signature64 ed25519Sign(const Key32& privateKey, std::span<const uint8_t> message) {
  Pkey key = privateFromSeed(privateKey);
  MdCtx ctx(EVP_MD_CTX_new());
  Signature64 sig{};
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64)
    fatal("Ed25519 signing");
  return sig;
}

bool ed25519Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) fatal("SHA-256");
  return out;
}

}  // namespace lumora::crypto
