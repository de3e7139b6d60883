/*
 * Tests the length-prefixed framing. Each frame is a 4-byte big-endian length that counts the type
 * byte plus the payload, then the type byte, then the payload. encodeFrame builds one frame in a
 * single buffer and returns an empty one past kMaxFramePayload. FrameParser buffers bytes given by
 * append or by prepare/commit. Each parseFrame call removes one whole frame, silently drops frames
 * with unassigned type codes, or leaves the buffer untouched on needMore and malformed. The free
 * parseFrame does the same over a span and reports how many bytes it consumed.
 */
#include "protocol/Frame.h"

#include <gtest/gtest.h>

#include <random>

#include "Hex.h"
#include "protocol/Payload.h"

namespace lumora {
namespace {

using test::hex;

// One parsed frame with its payload copied out, because drain's callers append more bytes
// afterwards and the parser's payload view is only kept until the next append. Defaulted equality
// lets whole lists of frames be compared at once.
struct Taken {
  StreamMessage type;
  Bytes payload;
  bool operator==(const Taken&) const = default;
};

// Runs the receive loop: frames until needMore or malformed.
std::vector<Taken> drain(FrameParser& parser, ParseStatus* last = nullptr) {
  std::vector<Taken> out;
  for (;;) {
    ParseResult r = parser.parseFrame();
    // needMore and malformed both end the loop. The final status is written only when the caller
    // asks for it, so a test can tell a clean stop from a broken stream.
    if (r.status != ParseStatus::message) {
      if (last) *last = r.status;
      return out;
    }
    out.push_back({r.frame.type, r.frame.copyPayload()});
  }
}

TEST(Frame, EncodesLengthTypeAndPayloadInOneExactBuffer) {
  // Length 1 covers the type byte alone. For the 8-byte ping the length is 1 + 8 = 9.
  EXPECT_EQ(encodeFrame(StreamMessage::requestIDR), hex("00 00 00 01 10"));
  const Bytes ping = encodeFrame(StreamMessage::ping, hex("0102030405060708"));
  EXPECT_EQ(ping, hex("00 00 00 09 0f 0102030405060708"));
  // Capacity equal to size shows the frame was allocated once at its final size, not grown by
  // appends.
  EXPECT_EQ(ping.capacity(), ping.size());
  EXPECT_EQ(encodeFrame(StreamMessage::fileEnd, hex("01")), hex("00 00 00 02 1e 01"));
}

TEST(Frame, PayloadAtTheLimitEncodesAndOneMoreDoesNot) {
  Bytes payload(kMaxFramePayload, 0xAB);
  const Bytes frame = encodeFrame(StreamMessage::fileData, payload);
  ASSERT_EQ(frame.size(), kMaxFramePayload + 5);
  // The length field holds kMaxFramePayload + 1 = 0x00800000, the largest length the parser
  // accepts. One more payload byte makes encodeFrame return an empty buffer.
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 5), hex("00 80 00 00 1d"));
  payload.push_back(0);
  EXPECT_TRUE(encodeFrame(StreamMessage::fileData, payload).empty());
}

TEST(Frame, HeaderAloneIsNeedMoreUntilTheTypeByteArrives) {
  FrameParser parser;
  // Three of the four length bytes, so the header itself is incomplete.
  parser.append(hex("00 00 00"));
  EXPECT_EQ(parser.parseFrame().status, ParseStatus::needMore);
  parser.append(hex("01"));
  // Length 1 is complete, but the frame still lacks its type byte, so nothing is consumed.
  EXPECT_EQ(parser.parseFrame().status, ParseStatus::needMore);
  EXPECT_EQ(parser.size(), 4u);  // nothing removed
  parser.append(hex("10"));
  ParseResult r = parser.parseFrame();
  ASSERT_EQ(r.status, ParseStatus::message);
  EXPECT_EQ(r.frame.type, StreamMessage::requestIDR);
  EXPECT_TRUE(r.frame.payload.empty());
  // The whole 5-byte frame was removed, so the next call has nothing left to parse.
  EXPECT_TRUE(parser.empty());
  EXPECT_EQ(parser.parseFrame().status, ParseStatus::needMore);
}

TEST(Frame, LengthLimits) {
  struct Case {
    const char* header;
    ParseStatus status;
  };
  // Zero leaves no room for a type byte, and 0x00800001 and 0xffffffff exceed the limit. These are
  // judged from the header alone, before any payload arrives.
  const Case cases[] = {
      {"00 00 00 00 03", ParseStatus::malformed},
      {"00 80 00 01 03", ParseStatus::malformed},
      {"ff ff ff ff 03", ParseStatus::malformed},
      {"00 80 00 00 03", ParseStatus::needMore},  // accepted: waits for its payload
      {"00 00 00 01 03", ParseStatus::message},
  };
  for (const auto& c : cases) {
    FrameParser parser;
    const Bytes bytes = hex(c.header);
    parser.append(bytes);
    EXPECT_EQ(parser.parseFrame().status, c.status) << c.header;
    if (c.status != ParseStatus::message) {
      // Neither a waiting frame nor a rejected one consumes input, so the buffer still holds the
      // bytes that caused the stop.
      EXPECT_EQ(parser.size(), bytes.size()) << "bytes must stay";
    }
    if (c.status == ParseStatus::malformed) {  // the answer does not change when asked again
      EXPECT_EQ(parser.parseFrame().status, ParseStatus::malformed);
    }
  }
}

TEST(Frame, LargestFrameIsReturnedWhole) {
  FrameParser parser;
  parser.append(hex("00 80 00 00 1d"));
  Bytes payload(kMaxFramePayload);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
  // The payload arrives in two appends. The first 1000 bytes leave the parser waiting, and the
  // remainder completes the frame. The i * 7 pattern makes any misplaced byte show in the
  // comparison.
  parser.append(std::span(payload).first(1000));
  EXPECT_EQ(parser.parseFrame().status, ParseStatus::needMore);
  parser.append(std::span(payload).subspan(1000));
  ParseResult r = parser.parseFrame();
  ASSERT_EQ(r.status, ParseStatus::message);
  EXPECT_EQ(r.frame.type, StreamMessage::fileData);
  EXPECT_TRUE(std::equal(r.frame.payload.begin(), r.frame.payload.end(), payload.begin(), payload.end()));
}

TEST(Frame, UnassignedCodesAreSkippedNotReported) {
  // type 9, then a ping
  FrameParser parser;
  // The first frame has length 3: type 9 plus the two payload bytes aa bb. It is dropped without a
  // report, and the ping behind it comes out.
  parser.append(hex("00 00 00 03 09 aa bb  00 00 00 09 0f 00 00 00 00 00 00 00 2a"));
  ParseStatus last{};
  auto frames = drain(parser, &last);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], (Taken{StreamMessage::ping, hex("000000000000002a")}));
  // After the skipped frame and the ping the buffer is empty, so the loop ends on needMore.
  EXPECT_EQ(last, ParseStatus::needMore);
  EXPECT_TRUE(parser.empty());

  // Each code is alone in a one-frame stream. Skipping consumes that frame yet still reports
  // needMore, because no message followed it.
  for (uint8_t code : {0, 9, 31, 128, 255}) {
    FrameParser only;
    only.append(Bytes{0, 0, 0, 1, code});
    EXPECT_EQ(only.parseFrame().status, ParseStatus::needMore) << int(code);
    EXPECT_TRUE(only.empty()) << "a skipped frame is removed";
  }
  // The reserved `auth` code is assigned, so it is reported (its receiver ignores it).
  FrameParser reserved;
  reserved.append(hex("00 00 00 01 0a"));
  EXPECT_EQ(reserved.parseFrame().frame.type, StreamMessage::auth);
}

TEST(Frame, TwoFramesInOneReadAndOneFrameOverThreeReads) {
  FrameParser parser;
  Bytes two = encodeFrame(StreamMessage::text, test::ascii("hi"));
  const Bytes second = encodeFrame(StreamMessage::requestApps);
  two.insert(two.end(), second.begin(), second.end());
  parser.append(two);
  auto frames = drain(parser);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (Taken{StreamMessage::text, test::ascii("hi")}));
  EXPECT_EQ(frames[1], (Taken{StreamMessage::requestApps, {}}));

  const Bytes one = encodeFrame(StreamMessage::clipboard, test::ascii("xin chào"));
  // The frame is split at 2 (inside the length), then 5 more bytes (rest of the length, the type
  // byte and two payload bytes), then the remainder. Only the last append yields the frame.
  parser.append(std::span(one).first(2));
  EXPECT_TRUE(drain(parser).empty());
  parser.append(std::span(one).subspan(2, 5));
  EXPECT_TRUE(drain(parser).empty());
  parser.append(std::span(one).subspan(7));
  frames = drain(parser);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], (Taken{StreamMessage::clipboard, test::ascii("xin chào")}));
  EXPECT_TRUE(parser.empty());
}

TEST(Frame, MalformedAfterGoodFramesStopsThereAndKeepsTheBytes) {
  FrameParser parser;
  Bytes stream = encodeFrame(StreamMessage::kicked);
  // Length 0x00900000 is over the limit, so after taking the kicked frame the parser stops with
  // all six bad bytes still buffered.
  const Bytes bad = hex("00 90 00 00 01 02");
  stream.insert(stream.end(), bad.begin(), bad.end());
  parser.append(stream);
  ParseStatus last{};
  auto frames = drain(parser, &last);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(last, ParseStatus::malformed);
  EXPECT_EQ(parser.size(), bad.size());
}

TEST(Frame, AnySplitOfAStreamGivesTheSameFramesInOrder) {
  std::mt19937 rng(1234);
  std::vector<Taken> sent;
  Bytes stream;
  for (int i = 0; i < 200; ++i) {
    // The seeded generator gives the same 200 frames and split points on every run. Codes 0 to 32
    // mix assigned and unassigned ones, and only assigned ones are expected back.
    const auto code = uint8_t(rng() % 33);  // includes unassigned 0, 9, 31, 32
    // Every tenth frame gets up to 69,999 payload bytes, so it spans many reads. The rest stay
    // under 40 bytes.
    Bytes payload(rng() % (i % 10 == 0 ? 70000 : 40));
    for (auto& b : payload) b = uint8_t(rng());
    Bytes frame{0, 0, 0, 0, code};
    // Frames are built by hand so that unassigned codes can be written too. The length counts the
    // type byte plus the payload.
    storeU32(frame.data(), uint32_t(payload.size() + 1));
    frame.insert(frame.end(), payload.begin(), payload.end());
    stream.insert(stream.end(), frame.begin(), frame.end());
    if (isAssignedCode(code)) sent.push_back({static_cast<StreamMessage>(code), payload});
  }
  for (int round = 0; round < 20; ++round) {
    FrameParser parser;
    std::vector<Taken> got;
    size_t at = 0;
    while (at < stream.size()) {
      // The first ten rounds cut the stream into pieces of 1 to 17 bytes, the last ten into pieces
      // of up to 100,000 bytes.
      const size_t n = std::min<size_t>(stream.size() - at, 1 + rng() % (round < 10 ? 17 : 100000));
      if (round % 2) {
        auto area = parser.prepare(n + 10);  // a read that fills less than it asked for
        std::copy_n(stream.begin() + at, n, area.begin());
        // Only the n committed bytes become parseable. The 10 extra prepared bytes are not
        // counted, or the frames would come out corrupted.
        parser.commit(n);
      } else {
        parser.append(std::span(stream).subspan(at, n));
      }
      at += n;
      // Frames are drained after every piece, as a receive loop would, so a partial frame must
      // survive between calls.
      auto frames = drain(parser);
      got.insert(got.end(), frames.begin(), frames.end());
    }
    EXPECT_EQ(got, sent) << "round " << round;
    EXPECT_TRUE(parser.empty());
  }
}

TEST(Frame, ViewsStayValidUntilTheNextAppend) {
  FrameParser parser;
  Bytes stream = encodeFrame(StreamMessage::text, test::ascii("one"));
  const Bytes two = encodeFrame(StreamMessage::text, test::ascii("two"));
  stream.insert(stream.end(), two.begin(), two.end());
  parser.append(stream);
  // Both results are taken before either payload is read, so the second parseFrame must not
  // invalidate the first frame's view.
  const ParseResult first = parser.parseFrame();
  const ParseResult second = parser.parseFrame();
  EXPECT_EQ(Bytes(first.frame.payload.begin(), first.frame.payload.end()), test::ascii("one"));
  EXPECT_EQ(Bytes(second.frame.payload.begin(), second.frame.payload.end()), test::ascii("two"));
}

TEST(Frame, StatelessParseReportsWhatItConsumed) {
  Bytes bytes = hex("00 00 00 02 09 ff");  // skipped
  const Bytes ping = encodeFrame(StreamMessage::ping, hex("0000000000000001"));
  bytes.insert(bytes.end(), ping.begin(), ping.end());
  bytes.push_back(0x00);  // start of another frame
  // The stateless form also skips the 6-byte unassigned frame and counts it in consumed: 6 + 13
  // for the ping = 19.
  ParseResult r = parseFrame(bytes);
  ASSERT_EQ(r.status, ParseStatus::message);
  EXPECT_EQ(r.frame.type, StreamMessage::ping);
  EXPECT_EQ(r.consumed, 6 + ping.size());
  r = parseFrame(std::span(bytes).subspan(r.consumed));
  // The single 00 byte left over is only the start of a length, so nothing is consumed.
  EXPECT_EQ(r.status, ParseStatus::needMore);
  EXPECT_EQ(r.consumed, 0u);
}

}  // namespace
}  // namespace lumora
