// The receive buffer fed in pieces must give the same frames as one pass over
// the whole input; every payload helper must cope with any frame it is given.
#include <cstdlib>
#include <vector>

#include "protocol/Frame.h"
#include "protocol/Payload.h"
#include "protocol/StreamSecurity.h"

namespace {

using namespace lumora;

void check(bool ok) {
  if (!ok) std::abort();
}

// Hands each payload to its parser only to show it returns on any bytes; results are dropped, and
// types without a parser fall through.
void readPayload(const FrameView& frame) {
  const auto p = frame.payload;
  switch (frame.type) {
    case StreamMessage::mouseMove: (void)parseMouseMove(p); break;
    case StreamMessage::mouseButton: (void)parseMouseButton(p); break;
    case StreamMessage::scroll: (void)parseScroll(p); break;
    case StreamMessage::keyEvent: (void)parseKeyEvent(p); break;
    case StreamMessage::ping:
    case StreamMessage::pong: (void)parsePing(p); break;
    case StreamMessage::selectDisplay: (void)parseSelectDisplay(p); break;
    case StreamMessage::modifiers: (void)parseModifiers(p); break;
    case StreamMessage::frame: (void)parseVideoFrame(p); break;
    case StreamMessage::text:
    case StreamMessage::clipboard:
    case StreamMessage::action: (void)parseUtf8Text(p); break;
    case StreamMessage::challenge: (void)StreamSecurity::parseHostHello(p); break;
    case StreamMessage::authProof: (void)StreamSecurity::parseAuthProof(p); break;
    case StreamMessage::hello:
    case StreamMessage::appList:
    case StreamMessage::appCommand:
    case StreamMessage::linkProfile:
    case StreamMessage::windowCommand:
    case StreamMessage::fileStart: (void)parseJsonObject(p); break;
    default: break;
  }
}

// Owns a copy of the payload, so frames from both passes can be compared after their buffers
// change.
struct Seen {
  StreamMessage type;
  Bytes payload;
  bool operator==(const Seen&) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read sizes, the rest is the byte stream.
  const size_t step = 1 + data[0] % 64;
  const std::span<const uint8_t> stream(data + 1, size - 1);

  std::vector<Seen> whole;
  ParseStatus wholeEnd = ParseStatus::needMore;
  size_t at = 0;
  for (;;) {
    // Reference pass over the whole stream, stopping at the first frame that is incomplete or
    // malformed and keeping which.
    ParseResult r = parseFrame(stream.subspan(at));
    check(r.consumed <= stream.size() - at);
    at += r.consumed;
    if (r.status != ParseStatus::message) {
      wholeEnd = r.status;
      break;
    }
    check(isAssignedCode(codeOf(r.frame.type)));
    check(r.frame.payload.size() < kMaxFrameLength);
    readPayload(r.frame);
    whole.push_back({r.frame.type, r.frame.copyPayload()});
  }

  FrameParser parser;
  std::vector<Seen> pieces;
  bool malformed = false;
  for (size_t off = 0; off < stream.size() && !malformed; off += step) {
    const size_t n = std::min(step, stream.size() - off);
    // Offsets alternate between writing into the parser's own area and appending, as long as step
    // is odd: with step 7, offsets 0 and 14 append while 7 and 21 go through prepare and commit.
    // An even step only appends.
    if (off % 2) {
      auto area = parser.prepare(n + 3);
      std::copy_n(stream.begin() + off, n, area.begin());
      parser.commit(n);
    } else {
      parser.append(stream.subspan(off, n));
    }
    for (;;) {
      ParseResult r = parser.parseFrame();
      if (r.status == ParseStatus::malformed) malformed = true;
      if (r.status != ParseStatus::message) break;
      pieces.push_back({r.frame.type, r.frame.copyPayload()});
    }
  }
  // Chunking must change nothing: the same frames, malformed exactly when the whole pass was, and
  // otherwise only the unconsumed tail left buffered.
  check(pieces == whole);
  check(malformed == (wholeEnd == ParseStatus::malformed));
  if (!malformed) check(parser.size() == stream.size() - at);
  return 0;
}
