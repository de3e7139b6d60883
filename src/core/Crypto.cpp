/*
 * OpenSSL 3 EVP implementations of the crypto interface. Each call builds its own short-lived keys
 * and contexts and frees them through unique_ptr deleters, so no OpenSSL state is shared between
 * calls. Failures that mean a broken library or random source abort through fatal. Failures caused
 * by caller-supplied data, such as a bad peer key or signature, return false or nothing instead.
 */
#include "core/Crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace lumora::crypto {
namespace {

// These deleters let unique_ptr call the matching OpenSSL free function on every return path.
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
struct KdfDeleter {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxDeleter {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using Mac = std::unique_ptr<EVP_MAC, MacDeleter>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;
using Kdf = std::unique_ptr<EVP_KDF, KdfDeleter>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter>;

// OpenSSL takes non-const pointers in OSSL_PARAM even for inputs it only reads.
void* mutableBytes(std::span<const uint8_t> bytes) {
  // An empty span may have a null data pointer; a static byte gives OpenSSL a valid address with
  // length 0.
  static uint8_t empty = 0;
  return bytes.empty() ? &empty : const_cast<uint8_t*>(bytes.data());
}

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "lumora: %s failed\n", what);
  std::abort();
}

// Ed25519 keys are stored as raw 32-byte seeds and imported again on each use.
Pkey privateFromSeed(const Key32& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) fatal("Ed25519 key import");
  return key;
}

}  // namespace

void randomFill(std::span<uint8_t> out) {
  if (out.empty()) return;
  // RAND_bytes takes an int length, and an empty request never reaches it.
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
  // The bytes are assembled big-endian; the order only has to be fixed, since all bits are random.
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
  // Ed25519 is one-shot, so the digest argument is null and the whole message is signed in a
  // single EVP_DigestSign call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64)
    fatal("Ed25519 signing");
  return sig;
}

bool ed25519Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature) {
  // Wrong sizes are refused before import, so a malformed key or signature yields false instead of
  // an OpenSSL error.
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

X25519KeyPair x25519NewKeyPair() {
  X25519KeyPair pair;
  randomFill(pair.privateKey);
  pair.publicKey = x25519PublicKey(pair.privateKey);
  return pair;
}

Key32 x25519PublicKey(const Key32& privateKey) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  Key32 pub{};
  size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32)
    fatal("X25519 public key");
  return pub;
}

std::optional<Key32> x25519(const Key32& privateKey, std::span<const uint8_t> peerPublic) {
  if (peerPublic.size() != 32) return std::nullopt;
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size()));
  if (!own || !peer) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  Key32 shared{};
  size_t len = shared.size();
  // Unlike key generation, this returns nothing on failure, because the peer key comes from
  // outside.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != 32)
    return std::nullopt;
  return shared;
}

std::array<uint8_t, 32> hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) fatal("HMAC fetch");
  MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
  // OSSL_PARAM takes a non-const char*, so the digest name is a writable array.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  std::array<uint8_t, 32> out{};
  size_t len = 0;
  static const uint8_t kEmpty = 0;
  // An empty key is passed as a valid pointer with length 0, so it is the same as HMAC with a
  // zero-length key.
  if (!ctx || EVP_MAC_init(ctx.get(), key.empty() ? &kEmpty : key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != 32)
    fatal("HMAC-SHA-256");
  return out;
}

Bytes hkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info,
                 size_t length) {
  // HKDF-SHA-256 can expand to at most 255 blocks of 32 bytes, giving 8160 bytes.
  if (length == 0 || length > 255 * 32) return {};
  Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) fatal("HKDF fetch");
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) fatal("HKDF context");
  char digest[] = "SHA256";
  // Five slots hold digest, key, optional salt, optional info and the terminator.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutableBytes(ikm), ikm.size());
  // An absent salt means HashLen zero bytes, which is what OpenSSL does when none is given.
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutableBytes(salt), salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutableBytes(info), info.size());
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) fatal("HKDF-SHA-256");
  return out;
}

Key32 hkdfSha256Key(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::span<const uint8_t> info) {
  Bytes raw = hkdfSha256(ikm, salt, info, 32);
  Key32 key{};
  std::copy(raw.begin(), raw.end(), key.begin());
  // The temporary vector is wiped once its bytes are copied, so the key survives only in the
  // returned array.
  OPENSSL_cleanse(raw.data(), raw.size());
  return key;
}

bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Two empty spans are equal without calling CRYPTO_memcmp on possibly null pointers.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lumora::crypto
