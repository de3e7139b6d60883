// Opening arbitrary envelopes never succeeds by accident and never disturbs
// the receive counter; sealing the input and opening it gives it back.
#include <cstdlib>

#include "protocol/StreamSecurity.h"

namespace {

// Fixed key 00 01 … 1f, the same one the seed corpus was sealed with.
lumora::crypto::Key32 fuzzKey() {
  lumora::crypto::Key32 key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i);
  return key;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumora;
  namespace SS = StreamSecurity;
  static const crypto::Key32 key = fuzzKey();
  const std::span<const uint8_t> bytes(data, size);

  SS::OpeningContext opener(key);
  const auto result = opener.open(bytes);
  if (size < SS::kMinEnvelopeSize) check(result.failure == SS::Failure::malformed);
  if (result.ok()) {
    check(result.frame.size() == size - SS::kEnvelopeOverhead);
    check(opener.counter() == result.counter && result.counter > 0);
    (void)SS::innerFrame(result.frame);
    // The same envelope a second time is a replay.
    check(opener.open(bytes).failure == SS::Failure::replay);
  } else {
    check(opener.counter() == 0);
  }
  const auto oneShot = SS::open(bytes, key);
  if (result.ok()) check(oneShot.ok() && oneShot.frame == result.frame);
  if (size < SS::kMinEnvelopeSize) check(oneShot.failure == SS::Failure::malformed);

  // The input as plain text of a sealed message.
  (void)SS::innerFrame(bytes);
  SS::SealingContext sealer(key);
  const auto envelope = sealer.seal(bytes);
  check(envelope.has_value() == (size > 0));  // an empty frame has no openable envelope
  if (!envelope) return 0;
  SS::OpeningContext fresh(key);
  const auto back = fresh.open(*envelope);
  check(back.ok() && back.counter == 1 && back.frame == Bytes(bytes.begin(), bytes.end()));
  return 0;
}
