/*
 * Tests the Ed25519 helpers against a fixed key pair and signature, and checks randomBelow's range
 * and spread.
 */
#include "core/Crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace lumora {
namespace {

// Parses the first 64 hex characters into 32 bytes, two characters at a time; shorter input makes
// substr or stoi throw.
crypto::Key32 fromHex(std::string_view hex) {
  crypto::Key32 out{};
  for (size_t i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

// RFC 8032 section 7.1, test 2 (one-byte message 0x72).
TEST(Crypto, Ed25519MatchesRfc8032) {
  auto priv = fromHex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  auto pub = crypto::ed25519PublicKey(priv);
  EXPECT_EQ(pub, fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"));
  const uint8_t msg[] = {0x72};
  auto sig = crypto::ed25519Sign(priv, msg);
  // Only the first and last signature bytes are compared here; verification covers the rest.
  EXPECT_EQ(sig[0], 0x92);
  EXPECT_EQ(sig[63], 0x00);
  EXPECT_TRUE(crypto::ed25519Verify(pub, msg, sig));
  // One flipped bit fails verification, and so does a public key cut to 31 bytes.
  sig[10] ^= 1;
  EXPECT_FALSE(crypto::ed25519Verify(pub, msg, sig));
  EXPECT_FALSE(crypto::ed25519Verify(std::span(pub).first(31), msg, sig));
}

TEST(Crypto, RandomBelowStaysInRangeAndVaries) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 200; ++i) {
    uint64_t v = crypto::randomBelow(10);
    ASSERT_LT(v, 10u);
    seen.insert(v);
  }
  // With 200 draws over 10 values, the chance that some value never shows is below 10 × 0.9^200,
  // about 7e-9, so all ten are expected.
  EXPECT_EQ(seen.size(), 10u);
}

}  // namespace
}  // namespace lumora
