/*
 * Tests the byte layouts of message payloads: big-endian integers and float bit patterns; pointer,
 * scroll, button, key, ping, display and modifier payloads; video frame timestamps; JSON objects;
 * and UTF-8 text. Each builder's output is checked byte for byte, and each parser's handling of
 * short, long and out-of-range input is pinned down. Parsers return nullopt when too few bytes
 * arrive, and several of them ignore bytes past their layout.
 */
#include "protocol/Payload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Hex.h"

namespace lumora {
namespace {

using test::hex;

TEST(Payload, BigEndianIntegersAndFloatBitPatterns) {
  Bytes out;
  appendU16(out, 0x02A6);
  appendU32(out, 0x01020304);
  appendU64(out, 0x0102030405060708ULL);
  appendF32(out, -2.5f);
  EXPECT_EQ(out, hex("02a6 01020304 0102030405060708 c0200000"));
  // 0x02A6 is 678. Offsets 2, 6 and 14 step over the 2-, 4- and 8-byte values written before.
  EXPECT_EQ(readU16(out), 678);
  EXPECT_EQ(readU32(out, 2), 0x01020304u);
  EXPECT_EQ(readU64(out, 6), 0x0102030405060708ULL);
  EXPECT_EQ(readF32(out, 14), -2.5f);
  // At offset 15 only 3 of the 4 float bytes remain in the 18-byte buffer.
  EXPECT_EQ(readF32(out, 15), std::nullopt);
  EXPECT_EQ(readU16(out, out.size() - 1), std::nullopt);
  // Adding 8 to SIZE_MAX wraps to a small number, which a plain offset + size comparison would
  // accept.
  EXPECT_EQ(readU64(out, SIZE_MAX), std::nullopt);  // no overflow in the bounds check
}

TEST(Payload, PointerAndScrollLayouts) {
  EXPECT_EQ(mouseMovePayload(0.5f, 1.0f), hex("3f000000 3f800000"));
  auto move = parseMouseMove(hex("3f000000 3e800000"));
  ASSERT_TRUE(move);
  EXPECT_EQ(move->x, 0.5f);
  EXPECT_EQ(move->y, 0.25f);
  EXPECT_EQ(parseMouseMove(hex("3f000000 3e8000")), std::nullopt);  // 7 bytes: ignored

  EXPECT_EQ(scrollPayload(-1.0f, 0.25f), hex("bf800000 3e800000"));
  // Without a phase the payload is just the two floats, and the parser reads that back as changed.
  EXPECT_EQ(scrollPayload(-1.0f, 0.25f, ScrollPhase::momentumEnded), hex("bf800000 3e800000 05"));
  struct Case {
    const char* bytes;
    std::optional<ScrollPhase> phase;  // nothing = message ignored
  };
  const Case cases[] = {
      {"bf800000 3e800000", ScrollPhase::changed},
      {"bf800000 3e800000 01", ScrollPhase::began},
      {"bf800000 3e800000 04", ScrollPhase::momentumContinues},
      {"bf800000 3e800000 06", ScrollPhase::changed},  // unknown phase
      {"bf800000 3e800000 ff 00", ScrollPhase::changed},
      {"bf800000 3e8000", std::nullopt},
  };
  // Phase codes the parser does not know fall back to changed instead of dropping the scroll. Only
  // a payload shorter than 8 bytes is ignored.
  for (const auto& c : cases) {
    auto scroll = parseScroll(hex(c.bytes));
    ASSERT_EQ(scroll.has_value(), c.phase.has_value()) << c.bytes;
    if (!scroll) continue;
    EXPECT_EQ(scroll->phase, *c.phase) << c.bytes;
    EXPECT_EQ(scroll->dx, -1.0f);
    EXPECT_EQ(scroll->dy, 0.25f);
  }
}

TEST(Payload, ButtonKeyAndByteLayouts) {
  EXPECT_EQ(mouseButtonPayload(true, true), hex("0101"));
  EXPECT_EQ(mouseButtonPayload(false, false), hex("0000"));
  struct Button {
    const char* bytes;
    bool right, pressed;
  };
  for (const auto& c : {Button{"0101", true, true}, Button{"0201", false, true}, Button{"0102", true, false},
                        Button{"00ff", false, false}}) {
    // Only a first byte of 1 means the right button, and only a second byte of 1 means pressed.
    // 02, 00 and ff read as left or released.
    auto b = parseMouseButton(hex(c.bytes));
    ASSERT_TRUE(b) << c.bytes;
    EXPECT_EQ(b->right, c.right) << c.bytes;
    EXPECT_EQ(b->pressed, c.pressed) << c.bytes;
  }
  EXPECT_EQ(parseMouseButton(hex("01")), std::nullopt);

  // The key code is a big-endian 16-bit value followed by a down byte, where 01 means down. 02
  // reads as up.
  EXPECT_EQ(keyEventPayload(0x0024, true), hex("002401"));
  auto key = parseKeyEvent(hex("013a 02"));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->keyCode, 0x013a);
  EXPECT_FALSE(key->down);
  EXPECT_EQ(parseKeyEvent(hex("0024")), std::nullopt);

  EXPECT_EQ(pingPayload(0x1122334455667788ULL), hex("1122334455667788"));
  // A ninth byte is ignored, while seven bytes are too few.
  EXPECT_EQ(parsePing(hex("1122334455667788 99")), 0x1122334455667788ULL);
  EXPECT_EQ(parsePing(hex("11223344556677")), std::nullopt);

  EXPECT_EQ(selectDisplayPayload(2), hex("02"));
  EXPECT_EQ(parseSelectDisplay(hex("0203")), 2);
  EXPECT_EQ(parseSelectDisplay({}), std::nullopt);

  // command | shift encodes to 09. Parsing keeps only the low five bits, so ff gives 0x1f.
  EXPECT_EQ(modifiersPayload(ModifierBits::command | ModifierBits::shift), hex("09"));
  EXPECT_EQ(parseModifiers(hex("ff")), 0x1f);  // undefined bits dropped
  EXPECT_EQ(parseModifiers({}), std::nullopt);

  // An empty payload is no cancellation, while a single 00 byte is one.
  EXPECT_FALSE(isFileCancelled({}));
  EXPECT_TRUE(isFileCancelled(hex("00")));
}

TEST(Payload, VideoFrameTimestamp) {
  // Seconds become whole microseconds. Negative and NaN values clamp to 0, and infinity saturates.
  // 2.0000019 s is 2000001.9 µs, cut to 2000001.
  EXPECT_EQ(presentationMicros(-3.0), 0u);
  EXPECT_EQ(presentationMicros(std::nan("")), 0u);
  EXPECT_EQ(presentationMicros(1.5), 1500000u);
  EXPECT_EQ(presentationMicros(2.0000019), 2000001u);  // truncated, not rounded
  EXPECT_EQ(presentationMicros(std::numeric_limits<double>::infinity()), UINT64_MAX);

  // The first 8 bytes are the big-endian timestamp, 0x16e360 = 1500000 µs. Everything after them
  // is the access unit.
  const Bytes payload = hex("00000000 0016e360 00000001 65 88");
  auto frame = parseVideoFrame(payload);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->presentationMicros, 1500000u);
  EXPECT_EQ(Bytes(frame->accessUnit.begin(), frame->accessUnit.end()), hex("00000001 65 88"));
  EXPECT_EQ(parseVideoFrame(hex("00000000 0016e3")), std::nullopt);
}

TEST(Payload, JsonObjects) {
  auto hello = parseJsonObject(test::ascii(R"({"w":1920,"h":1080,"app":"","mac":"aa:bb"})"));
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["w"], 1920);
  // Only a complete JSON object parses. Empty input, arrays, numbers, strings, truncated text,
  // trailing data and a non-UTF-8 first byte all give nullopt.
  for (const char* bad : {"", "[1,2]", "42", "\"text\"", "{\"w\":", "{} trailing", "\xff{}"})
    EXPECT_EQ(parseJsonObject(test::ascii(bad)), std::nullopt) << bad;

  // Round trip, and a string that is not UTF-8 is written, not thrown.
  nlohmann::json object = {{"cmd", "launch"}, {"id", "org.example.Editor"}};
  EXPECT_EQ(parseJsonObject(jsonPayload(object)), object);
  // A string with invalid UTF-8 must not make jsonPayload throw. Its output must still pass
  // isValidUtf8 and parse back.
  object["id"] = std::string("\xff\xfe");
  const Bytes written = jsonPayload(object);
  EXPECT_TRUE(isValidUtf8(written));
  EXPECT_TRUE(parseJsonObject(written));
}

TEST(Payload, Utf8Validation) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  // Validation is strict: overlong forms, surrogate code points, values past U+10FFFF, stray
  // continuation bytes and cut-off sequences are all invalid.
  const Case cases[] = {
      {"", true},
      {"41 62", true},
      {"c3 a0", true},           // à
      {"e1 bb 87", true},        // ệ
      {"f0 9f 98 80", true},     // emoji
      {"c0 80", false},          // overlong NUL
      {"e0 80 80", false},       // overlong
      {"ed a0 80", false},       // surrogate
      {"f4 90 80 80", false},    // beyond U+10FFFF
      {"80", false},             // lone continuation
      {"e1 bb", false},          // truncated
      {"ff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(hex(c.bytes)), c.valid) << c.bytes;
    // parseUtf8Text accepts exactly the inputs isValidUtf8 accepts.
    EXPECT_EQ(parseUtf8Text(hex(c.bytes)).has_value(), c.valid) << c.bytes;
  }
  EXPECT_EQ(parseUtf8Text(textPayload("Xin chào")), "Xin chào");
}

}  // namespace
}  // namespace lumora
