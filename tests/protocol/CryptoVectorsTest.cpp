// The primitives under the session protocol, checked against published vectors.
#include <gtest/gtest.h>

#include "Hex.h"
#include "core/Aead.h"
#include "core/Crypto.h"

namespace lumora {
namespace {

using test::ascii;
using test::hex;
using test::key32;

// Returns the bytes from first to last, both included; the loop variable is an int so that last =
// 0xff ends the loop instead of wrapping back to 0.
Bytes range(uint8_t first, uint8_t last) {
  Bytes out;
  for (int b = first; b <= last; ++b) out.push_back(uint8_t(b));
  return out;
}

// RFC 5869 appendix A, test cases 1 to 3 (SHA-256).
TEST(CryptoVectors, HkdfSha256Rfc5869) {
  struct Case {
    Bytes ikm, salt, info;
    size_t length;
    Bytes okm;
  };
  // Case 2 uses three 80-byte ranges (0x00–0x4f, 0x60–0xaf, 0xb0–0xff) and asks for 82 bytes. Case
  // 3 has an empty salt and empty info.
  const Case cases[] = {
      {Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42,
       hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865")},
      {range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
       hex("b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
           "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
           "cc30c58179ec3e87c14c01d5c1f3434f1d87")},
      {Bytes(22, 0x0b), {}, {}, 42,
       hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8")},
  };
  for (const auto& c : cases) EXPECT_EQ(crypto::hkdfSha256(c.ikm, c.salt, c.info, c.length), c.okm);
  // A length of zero gives empty output.
  EXPECT_TRUE(crypto::hkdfSha256(Bytes(22, 0x0b), {}, {}, 0).empty());
  // 255 × 32 = 8160 bytes is the largest HKDF-SHA-256 output, and asking for one byte more gives
  // empty output.
  EXPECT_TRUE(crypto::hkdfSha256(Bytes(22, 0x0b), {}, {}, 255 * 32 + 1).empty());
}

// RFC 4231 test case 2.
TEST(CryptoVectors, HmacSha256Rfc4231) {
  auto mac = crypto::hmacSha256(ascii("Jefe"), ascii("what do ya want for nothing?"));
  // The MAC is copied into Bytes so that it compares with the decoded hex.
  EXPECT_EQ(Bytes(mac.begin(), mac.end()),
            hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

// RFC 8439 section 2.8.2.
struct Rfc8439 {
  const crypto::Key32 key = key32("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  // The 12-byte nonce is the constant 07 00 00 00 followed by the 8 bytes 0x40 to 0x47.
  const std::array<uint8_t, 12> nonce{0x07, 0x00, 0x00, 0x00, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes plain = ascii(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.");
  // 130 bytes: 114 bytes of cipher text, then the 16-byte tag on the last line.
  const Bytes cipherAndTag = hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
      "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
      "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
};

TEST(CryptoVectors, ChaCha20Poly1305Rfc8439SealsTheVectorEveryTime) {
  Rfc8439 v;
  // Guards the vector text itself, since every buffer below is sized 114 + 16.
  ASSERT_EQ(v.plain.size(), 114u);
  crypto::ChaChaPoly sealer(crypto::ChaChaPoly::Direction::seal, v.key);
  // The context is reused: the second message must not inherit state from the first.
  for (int round = 0; round < 3; ++round) {
    // The output must be exactly the plain-text size plus 16 for the tag.
    Bytes out(v.plain.size() + 16);
    ASSERT_TRUE(sealer.seal(v.nonce, v.aad, v.plain, out));
    EXPECT_EQ(out, v.cipherAndTag) << "round " << round;
  }
  // Split plain text (header + payload) gives the same bytes.
  Bytes out(v.plain.size() + 16);
  // A five-byte head and the remaining 109 bytes, passed as two spans.
  ASSERT_TRUE(sealer.seal(v.nonce, v.aad, std::span(v.plain).first(5), std::span(v.plain).subspan(5), out));
  EXPECT_EQ(out, v.cipherAndTag);
  // In place.
  Bytes inPlace = v.plain;
  inPlace.resize(v.plain.size() + 16);
  // The plain text and the output share the buffer's first 114 bytes, and the last 16 receive the
  // tag.
  ASSERT_TRUE(sealer.seal(v.nonce, v.aad, std::span(inPlace).first(v.plain.size()), inPlace));
  EXPECT_EQ(inPlace, v.cipherAndTag);
  // Wrong output size is refused rather than overrun.
  Bytes small(v.plain.size());
  // 114 bytes leaves no room for the tag, so seal returns false.
  EXPECT_FALSE(sealer.seal(v.nonce, v.aad, v.plain, small));
}

TEST(CryptoVectors, ChaCha20Poly1305Rfc8439OpensAndRejectsTampering) {
  Rfc8439 v;
  crypto::ChaChaPoly opener(crypto::ChaChaPoly::Direction::open, v.key);
  Bytes out(v.plain.size());
  ASSERT_TRUE(opener.open(v.nonce, v.aad, v.cipherAndTag, out));
  EXPECT_EQ(out, v.plain);

  // Flips the first and last bytes of the cipher text (0, 113) and the first and last bytes of the
  // tag (114, 129).
  for (size_t at : {size_t(0), size_t(113), size_t(114), size_t(129)}) {
    Bytes bad = v.cipherAndTag;
    bad[at] ^= 0x01;
    EXPECT_FALSE(opener.open(v.nonce, v.aad, bad, out)) << "byte " << at;
    // out still holds the plain text from the open before the loop, so each failed open must have
    // wiped it to zeros.
    EXPECT_EQ(out, Bytes(out.size(), 0)) << "unauthenticated plain text left behind";
  }
  auto badAad = v.aad;
  badAad[0] ^= 1;
  // Changing only the associated data also fails authentication.
  EXPECT_FALSE(opener.open(v.nonce, badAad, v.cipherAndTag, out));
  // A failure leaves the context usable.
  ASSERT_TRUE(opener.open(v.nonce, v.aad, v.cipherAndTag, out));
  EXPECT_EQ(out, v.plain);
  // A sealing context does not open, and the reverse.
  crypto::ChaChaPoly sealer(crypto::ChaChaPoly::Direction::seal, v.key);
  // The direction is fixed when the context is made.
  EXPECT_FALSE(sealer.open(v.nonce, v.aad, v.cipherAndTag, out));
}

// Sealing header and payload as two pieces must equal sealing them joined,
// whatever the sizes around the internal 128-byte top-up of the head.
TEST(CryptoVectors, ChaCha20Poly1305TwoPiecesEqualOne) {
  Rfc8439 v;
  crypto::ChaChaPoly sealer(crypto::ChaChaPoly::Direction::seal, v.key);
  Bytes joined(2000);
  // i·31 + 7 wraps at 256 and gives a varied byte pattern.
  for (size_t i = 0; i < joined.size(); ++i) joined[i] = uint8_t(i * 31 + 7);
  // Heads just under, at and over 128 are combined with tails from empty to 1000; head 0 puts all
  // the text in the second span.
  for (size_t head : {0, 5, 127, 128, 200})
    for (size_t tail : {0, 1, 122, 123, 124, 1000}) {
      const auto all = std::span(joined).first(head + tail);
      Bytes one(all.size() + 16), two(all.size() + 16);
      // Both calls use empty associated data, so any difference comes from the split alone.
      ASSERT_TRUE(sealer.seal(v.nonce, {}, all, one));
      ASSERT_TRUE(sealer.seal(v.nonce, {}, all.first(head), all.subspan(head), two));
      EXPECT_EQ(one, two) << head << " + " << tail;
    }
}

// RFC 7748 section 6.1.
TEST(CryptoVectors, X25519Rfc7748) {
  const auto alicePriv = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto alicePub = key32("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const auto bobPriv = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto bobPub = key32("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const auto shared = key32("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(crypto::x25519PublicKey(alicePriv), alicePub);
  EXPECT_EQ(crypto::x25519PublicKey(bobPriv), bobPub);
  EXPECT_EQ(crypto::x25519(alicePriv, bobPub), shared);
  EXPECT_EQ(crypto::x25519(bobPriv, alicePub), shared);
  // Small-order points give an all-zero secret and are refused; wrong sizes too.
  EXPECT_EQ(crypto::x25519(alicePriv, crypto::Key32{}), std::nullopt);
  crypto::Key32 one{};
  one[0] = 1;
  // u = 1 is also of small order and is refused the same way.
  EXPECT_EQ(crypto::x25519(alicePriv, one), std::nullopt);
  // A 31-byte public key is refused.
  EXPECT_EQ(crypto::x25519(alicePriv, std::span(bobPub).first(31)), std::nullopt);
}

// RFC 8032 section 7.1, tests 1 to 3.
TEST(CryptoVectors, Ed25519Rfc8032) {
  struct Case {
    const char *secret, *pub, *message, *signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  // Ed25519 signing is deterministic, so each signature must match the vector byte for byte; the
  // messages are 0, 1 and 2 bytes long.
  for (const auto& c : cases) {
    const auto secret = key32(c.secret);
    const Bytes message = hex(c.message);
    EXPECT_EQ(crypto::ed25519PublicKey(secret), key32(c.pub));
    const auto signature = crypto::ed25519Sign(secret, message);
    EXPECT_EQ(Bytes(signature.begin(), signature.end()), hex(c.signature));
    EXPECT_TRUE(crypto::ed25519Verify(key32(c.pub), message, hex(c.signature)));
  }
}

TEST(CryptoVectors, ConstantTimeEqual) {
  // Two empty inputs compare equal.
  EXPECT_TRUE(crypto::constantTimeEqual(Bytes{}, Bytes{}));
  EXPECT_TRUE(crypto::constantTimeEqual(hex("0102"), hex("0102")));
  EXPECT_FALSE(crypto::constantTimeEqual(hex("0102"), hex("0103")));
  // A difference only in the top bit of the first byte still counts.
  EXPECT_FALSE(crypto::constantTimeEqual(hex("8102"), hex("0102")));
  // Different lengths compare unequal, even when one input is a prefix of the other.
  EXPECT_FALSE(crypto::constantTimeEqual(hex("0102"), hex("010200")));
}

}  // namespace
}  // namespace lumora
