/*
 * reflectorReply turns a request into a reply that echoes its first 20 bytes, the magic "LMA1" and
 * a 16-byte nonce. After those come a family byte (4 or 6), the sender's address and its port in
 * big-endian. It answers nothing when the magic is wrong or the request is under 20 bytes. It also
 * answers nothing when the reply would be longer than the request, so a reply never exceeds what
 * was sent.
 */
#include "pairing/ReflectorReply.h"

#include <gtest/gtest.h>

namespace lumora::pairing {
namespace {

// 64 bytes: magic, nonce bytes 0xA0 to 0xAF so any misplaced byte shows, then zero padding.
Bytes request() {
  Bytes r = {'L', 'M', 'A', '1'};
  for (uint8_t i = 0; i < 16; ++i) r.push_back(0xA0 + i);
  r.resize(64, 0);
  return r;
}

TEST(ReflectorReply, AnswersWithTheNonceFamilyAddressAndPort) {
  const Bytes req = request();
  const uint8_t v4[] = {203, 0, 113, 5};
  auto reply = reflectorReply(req, v4, 50000);
  ASSERT_TRUE(reply);
  Bytes expected(req.begin(), req.begin() + 20);
  // 50000 is 0xC350, sent high byte first. 20 echoed bytes + 1 family + 4 address + 2 port = 27.
  for (uint8_t b : {4, 203, 0, 113, 5, 0xC3, 0x50}) expected.push_back(b);
  EXPECT_EQ(*reply, expected);
  EXPECT_EQ(reply->size(), 27u);

  uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  reply = reflectorReply(request(), v6, 443);
  ASSERT_TRUE(reply);
  // 20 + 1 + 16 + 2 = 39. Port 443 is 0x01BB, at bytes 37 and 38.
  EXPECT_EQ(reply->size(), 39u);
  EXPECT_EQ((*reply)[20], 6);
  EXPECT_EQ((*reply)[21], 0x20);
  EXPECT_EQ((*reply)[37], 0x01);
  EXPECT_EQ((*reply)[38], 0xBB);

  // An IPv4 peer seen through a dual-stack socket is answered as IPv4.
  uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 7};
  reply = reflectorReply(request(), mapped, 1);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[20], 4);
  EXPECT_EQ((*reply)[21], 198);
}

TEST(ReflectorReply, IgnoresWhatIsNotARequestAndNeverAmplifies) {
  const Bytes req = request();
  const uint8_t v4[] = {203, 0, 113, 5};
  Bytes wrongMagic = request();
  wrongMagic[3] = '2';
  EXPECT_FALSE(reflectorReply(wrongMagic, v4, 1));
  // 19 bytes cannot hold magic and nonce.
  EXPECT_FALSE(reflectorReply(Bytes(req.begin(), req.begin() + 19), v4, 1));
  // A 27-byte IPv4 reply may equal the request's size but not exceed it, so 26 is refused and 27
  // answered.
  EXPECT_FALSE(reflectorReply(Bytes(req.begin(), req.begin() + 26), v4, 1));  // reply would be larger
  EXPECT_TRUE(reflectorReply(Bytes(req.begin(), req.begin() + 27), v4, 1));
  uint8_t v6[16] = {0x20, 0x01};
  // An IPv6 reply is 39 bytes, so a 38-byte request gets nothing.
  EXPECT_FALSE(reflectorReply(Bytes(req.begin(), req.begin() + 38), v6, 1));
}

}  // namespace
}  // namespace lumora::pairing
