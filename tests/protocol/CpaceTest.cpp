/*
 * Checks the CPace helpers. generator derives a point from a shared secret text, the hello bytes
 * and a session value; multiply applies a scalar to a point and refuses bad encodings. The two
 * sides' shared points agree only when both generators came from the same three inputs.
 */
#include "core/Cpace.h"

#include <gtest/gtest.h>

#include <string_view>

#include "Hex.h"

namespace lumora {
namespace {

using test::hex;

// Views the text's characters as bytes without copying, so the view lasts only as long as the
// string data.
std::span<const uint8_t> text(std::string_view value) { return {reinterpret_cast<const uint8_t*>(value.data()), value.size()}; }

// Copies the decoded hex into a zeroed point.
cpace::Point point(std::string_view hexText) {
  cpace::Point out{};
  const auto bytes = hex(hexText);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// The hello bytes 0 … 98 the vectors bind: version 2, challenge 11…, tag 678, ephPub 22…, idPub 33….
Bytes vectorChannel() {
  // 1 version byte, 32 challenge bytes, 2 tag bytes and two 32-byte keys, 99 in all; the tag 678
  // is 0x02A6, high byte first.
  Bytes channel{2};
  channel.insert(channel.end(), 32, 0x11);
  channel.insert(channel.end(), {0x02, 0xA6});
  channel.insert(channel.end(), 32, 0x22);
  channel.insert(channel.end(), 32, 0x33);
  return channel;
}

struct VectorScalars {
  cpace::Scalar a{}, b{};
  VectorScalars() {
    // a runs 1 to 32 and b runs 0x40 to 0x5f, then the last byte of each is lowered; ristretto255
    // scalars are little-endian, so that last byte is the most significant.
    for (int i = 0; i < 32; ++i) a[i] = uint8_t(i + 1), b[i] = uint8_t(0x40 + i);
    a[31] = 0x05, b[31] = 0x0a;  // below the group order
  }
};

// Generated once with this code and pinned (also printed in docs/protocol.md),
// so that any change to the hashing or the group code shows here.
TEST(Cpace, PinnedVectors) {
  const Bytes session(32, 0x11);
  const auto g = cpace::generator(text("482916:123456782"), vectorChannel(), session);
  EXPECT_EQ(g, point("dae8433b1d73990f0b9a54a2b81360da7195402fc223279ea74cc15de7d96f12"));
  // One digit changed in the secret gives another generator.
  EXPECT_EQ(cpace::generator(text("482917:123456782"), vectorChannel(), session),
            point("d6b33b822187f4a7999c793799230ec5feae8cad612123c6adb9d26ea0615967"));
  const VectorScalars y;
  // Each side applies its own scalar to the generator to get its public point.
  const auto ya = cpace::multiply(y.a, g), yb = cpace::multiply(y.b, g);
  ASSERT_TRUE(ya && yb);
  EXPECT_EQ(*ya, point("6e8b7b3dd04816d75b5d4d3416033d706698f6468d86507369e470893b90c607"));
  EXPECT_EQ(*yb, point("28395821fceac52bc057f1d9126e0656b756e7241ebe7429e1c2e639cd38a77d"));
  const auto k = point("646ee1bfc2d97e43044739d9cd289424ff8dd254e40291c5b25f0ca41919957f");
  // Each scalar applied to the other side's point gives the same shared point, since a·(b·g)
  // equals b·(a·g).
  EXPECT_EQ(cpace::multiply(y.a, *yb), k);
  EXPECT_EQ(cpace::multiply(y.b, *ya), k);
}

TEST(Cpace, SameSecretAgreesOtherSecretOrContextDoesNot) {
  const Bytes channel = vectorChannel(), session(32, 0x11), otherSession(32, 0x12);
  const auto host = cpace::generator(text("482916:123456782"), channel, session);
  struct Case {
    const char* what;
    cpace::Point controller;
    bool agrees;
  } cases[] = {
      {"same code", cpace::generator(text("482916:123456782"), channel, session), true},
      {"one digit off", cpace::generator(text("482917:123456782"), channel, session), false},
      {"another ID", cpace::generator(text("482916:123456783"), channel, session), false},
      {"another session", cpace::generator(text("482916:123456782"), channel, otherSession), false},
      // Length prefixes keep "ab"+"c" apart from "a"+"bc".
      {"parts shifted", cpace::generator(text("482916:123456782\x02"), Bytes(channel.begin() + 1, channel.end()), session),
       false},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {
      // Fresh random scalars in each of three rounds, so the result does not depend on one pair.
      const auto a = cpace::randomScalar(), b = cpace::randomScalar();
      const auto ya = cpace::multiply(a, c.controller), yb = cpace::multiply(b, host);
      ASSERT_TRUE(ya && yb) << c.what;
      // The controller uses its case's generator and the host uses the reference one; the shared
      // points match only when both came from the same inputs.
      EXPECT_EQ(cpace::multiply(a, *yb) == cpace::multiply(b, *ya), c.agrees) << c.what;
      // The two public points differ in every case, including the agreeing one.
      EXPECT_NE(*ya, *yb) << c.what;
    }
  }
}

TEST(Cpace, InvalidPointsAreRefused) {
  const auto scalar = cpace::randomScalar();
  // All bits set except the top one is 2^255 − 1, which is above the field prime and so not
  // canonical.
  Bytes nonCanonical(32, 0xff);
  nonCanonical[31] = 0x7f;
  Bytes odd(32, 0);
  odd[0] = 1;  // ristretto255 encodings are even
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"identity", Bytes(32, 0)}, {"non-canonical", nonCanonical}, {"odd", odd},
      {"too short", Bytes(31, 2)}, {"too long", Bytes(33, 2)},    {"high bit", Bytes(31, 0)},
      {"high bit on a valid point", {}},
  };
  // Completes case 5: 31 zero bytes plus 0x80 give a 32-byte encoding with only the top bit set.
  // The index must match the order of the array.
  cases[5].bytes.push_back(0x80);
  const auto g = cpace::generator(text("1"), {}, {});
  Bytes gHighBit(g.begin(), g.end());
  gHighBit[31] |= 0x80;  // libsodium would read it as g itself
  // Case 6 is the valid generator with its top bit forced on.
  cases[6].bytes = gHighBit;
  for (const auto& c : cases) {
    // Each bad encoding must fail both the check and multiply.
    EXPECT_FALSE(cpace::isValidPoint(c.bytes)) << c.what;
    EXPECT_FALSE(cpace::multiply(scalar, c.bytes)) << c.what;
  }
  // The unchanged generator passes both, so each refusal above comes from the change made to it.
  EXPECT_TRUE(cpace::isValidPoint(g));
  EXPECT_TRUE(cpace::multiply(scalar, g));
}

}  // namespace
}  // namespace lumora
