// Sealing and framing costs of the session protocol, next to a bare EVP
// ChaCha20-Poly1305 loop that does the same cipher work with nothing around it.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>

#include "protocol/Frame.h"
#include "protocol/PakeHandshake.h"
#include "protocol/Payload.h"
#include "protocol/StreamSecurity.h"

namespace {

using namespace lumora;
namespace SS = StreamSecurity;

crypto::Key32 benchKey() {
  crypto::Key32 key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 3 + 1);
  return key;
}

Bytes payloadOf(size_t size) {
  Bytes payload(size);
  std::mt19937 rng(7);
  for (auto& b : payload) b = uint8_t(rng());
  return payload;
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : {64, 1024, 64 * 1024, 256 * 1024, 1024 * 1024}) b->Arg(size);
}

// What a session does per message: encode + seal into one `encrypted` frame,
// then on the other side open it into a reused buffer and take the inner frame.
void BM_SealOpen(benchmark::State& state) {
  // The size registered by sizes() arrives as range(0), and the payload is built once outside the
  // timed loop.
  const Bytes payload = payloadOf(size_t(state.range(0)));
  SS::SealingContext sealer(benchKey());
  SS::OpeningContext opener(benchKey());
  Bytes plain;
  for (auto _ : state) {
    // Each iteration encodes and seals the same payload into one new frame, then opens it, so the
    // figure covers both directions per message.
    auto frame = sealer.sealMessage(StreamMessage::frame, payload);
    // The opener is given the frame without its first kFrameHeaderSize bytes. plain is declared
    // outside the loop, so the same buffer is passed to every open.
    auto failure = opener.failsToOpen(std::span(*frame).subspan(kFrameHeaderSize), plain);
    // DoNotOptimize on both results keeps the open and the inner-frame lookup from being dropped
    // as unused work.
    benchmark::DoNotOptimize(failure);
    benchmark::DoNotOptimize(SS::innerFrame(plain));
  }
  // Bytes per iteration is the payload size, so the reported throughput counts payload bytes and
  // not frame overhead.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealOpen)->Apply(sizes);

void BM_Seal(benchmark::State& state) {
  const Bytes payload = payloadOf(size_t(state.range(0)));
  SS::SealingContext sealer(benchKey());
  // Seal only, with no open. Set against BM_SealOpen at the same size, it gives the opening side's
  // share of the cost.
  for (auto _ : state) benchmark::DoNotOptimize(sealer.sealMessage(StreamMessage::frame, payload));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Seal)->Apply(sizes);

// The floor: one EVP context per direction, preallocated buffers, nonce only.
struct BareEvp {
  // One context per direction is created per benchmark run and reused for every message. The
  // per-message cost is then only the nonce reset plus the cipher work.
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  BareEvp() {
    const auto key = benchKey();
    // The cipher and key are set here with no nonce. seal and open later pass only the nonce, so
    // the keyed state carries over between messages.
    EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
    EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  }
  ~BareEvp() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
  void seal(const uint8_t* nonce, const Bytes& in, uint8_t* out, uint8_t* tag) {
    int n = 0;
    // Passing nullptr for cipher and key re-initialises only the nonce on the already keyed
    // context.
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(enc, out, &n, in.data(), int(in.size()));
    // out + n places any final output after what the update wrote. Only after this call can the
    // 16-byte tag be read.
    EVP_EncryptFinal_ex(enc, out + n, &n);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag);
  }
  bool open(const uint8_t* nonce, const uint8_t* in, size_t size, uint8_t* tag, uint8_t* out) {
    int n = 0;
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
    // The expected tag must be set before DecryptFinal_ex. That call returns 1 only when the tag
    // matches, and open returns that as its result.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    EVP_DecryptUpdate(dec, out, &n, in, int(size));
    return EVP_DecryptFinal_ex(dec, out + n, &n) == 1;
  }
};

void BM_BareEvpSealOpen(benchmark::State& state) {
  const Bytes payload = payloadOf(size_t(state.range(0)));
  BareEvp evp;
  // Both buffers are sized once to the payload length, because ChaCha20 output is as long as its
  // input; the tag goes to its own 16-byte array.
  Bytes sealed(payload.size()), opened(payload.size());
  uint8_t tag[16];
  // The counter is incremented before use, so the first nonce is nonceFor(1) and no nonce repeats
  // within one run.
  uint64_t counter = 0;
  for (auto _ : state) {
    const auto nonce = SS::nonceFor(++counter);
    evp.seal(nonce.data(), payload, sealed.data(), tag);
    benchmark::DoNotOptimize(evp.open(nonce.data(), sealed.data(), sealed.size(), tag, opened.data()));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BareEvpSealOpen)->Apply(sizes);

void BM_BareEvpSeal(benchmark::State& state) {
  const Bytes payload = payloadOf(size_t(state.range(0)));
  BareEvp evp;
  Bytes sealed(payload.size());
  uint8_t tag[16];
  uint64_t counter = 0;
  for (auto _ : state) {
    const auto nonce = SS::nonceFor(++counter);
    evp.seal(nonce.data(), payload, sealed.data(), tag);
    // Only the output pointer is passed to DoNotOptimize, which keeps the seal from being removed
    // without adding an open.
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BareEvpSeal)->Apply(sizes);

// 1 MiB of mixed traffic (input events, pings, unassigned codes, video frames
// of a few KiB to 64 KiB) delivered in 64 KiB reads and drained after each.
void BM_ParseFrameMixed(benchmark::State& state) {
  // The fixed seed builds the same stream on every run. Cases 4 and 5 both fall to default, so two
  // draws in six are video frames of 2048 up to 2048 + 62 KiB − 1 bytes.
  std::mt19937 rng(11);
  Bytes stream;
  // The loop stops at the first frame that crosses 1 MiB, so the stream ends on a whole frame and
  // is slightly over 1 << 20 bytes.
  while (stream.size() < (1u << 20)) {
    Bytes frame;
    switch (rng() % 6) {
      case 0: frame = encodeFrame(StreamMessage::mouseMove, mouseMovePayload(0.5f, 0.5f)); break;
      case 1: frame = encodeFrame(StreamMessage::ping, pingPayload(rng())); break;
      // Seven bytes written by hand rather than through encodeFrame, so the parser also meets
      // input the encoder would not produce.
      case 2: frame = Bytes{0, 0, 0, 3, 9, 1, 2}; break;
      case 3: frame = encodeFrame(StreamMessage::keyEvent, keyEventPayload(36, true)); break;
      default: frame = encodeFrame(StreamMessage::frame, payloadOf(2048 + rng() % (62 * 1024))); break;
    }
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  const size_t read = 64 * 1024;
  size_t frames = 0;
  for (auto _ : state) {
    // A fresh parser each iteration means no buffered leftover carries from one pass into the
    // next.
    FrameParser parser;
    for (size_t at = 0; at < stream.size(); at += read) {
      // The stream is fed in 64 KiB slices, and the last slice is shortened by std::min. A frame
      // cut by a slice boundary waits in the parser for the next append.
      parser.append(std::span(stream).subspan(at, std::min(read, stream.size() - at)));
      // Every complete frame is drained after each append. The loop stops at the first status
      // other than message, leaving any incomplete bytes buffered.
      for (auto r = parser.parseFrame(); r.status == ParseStatus::message; r = parser.parseFrame()) {
        benchmark::DoNotOptimize(r.frame.payload.data());
        ++frames;
      }
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
  // frames accumulates over all iterations; kIsRate divides it by elapsed time, so the counter
  // reads as frames per second.
  state.counters["frames"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseFrameMixed);

}  // namespace

// One whole handshake, host and controller in one thread: the plain proof
// (the baseline) against the CPace one, so their ratio shows what first
// contact without an offline test costs per connection.
void BM_HandshakePlain(benchmark::State& state) {
  // The signing key is generated once outside the loop, so key generation is not part of the timed
  // handshake.
  const auto signingKey = crypto::ed25519NewPrivateKey();
  for (auto _ : state) {
    auto pending = StreamSecurity::beginHostHandshake(678, signingKey);
    auto hello = StreamSecurity::parseHostHello(pending->encoded);
    auto answer = StreamSecurity::answerHello(*hello, "482916", "123456782");
    auto proof = StreamSecurity::parseAuthProof(answer->authProofPayload);
    // Both sides are given the same two strings, so the proof is expected to verify. pending keeps
    // the host's hello and ephemeral private key for this check.
    auto outcome = StreamSecurity::verifyProof(pending->hello, pending->ephPrivate, *proof, "482916", "123456782");
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_HandshakePlain)->Unit(benchmark::kMicrosecond);

void BM_HandshakeCpace(benchmark::State& state) {
  const auto signingKey = crypto::ed25519NewPrivateKey();
  for (auto _ : state) {
    // Here the host takes the two strings at the start. The pakeScalar it keeps is needed later by
    // verifyPakeProof.
    auto pending = StreamSecurity::beginPakeHandshake(678, signingKey, "482916", "123456782");
    auto hello = StreamSecurity::parseHostHello(pending->encoded);
    // The host's share is read from a trailer in the same encoded hello, and the controller's
    // answer then uses it.
    auto trailer = StreamSecurity::parsePakeTrailer(pending->encoded, *hello);
    auto answer = StreamSecurity::answerPake(pending->encoded, *hello, trailer.hostShare, "482916", "123456782");
    auto proof = StreamSecurity::parsePakeProof(answer->authProofPayload);
    auto outcome = StreamSecurity::verifyPakeProof(pending->encoded, pending->ephPrivate, *pending->pakeScalar, *proof,
                                                   "482916", "123456782");
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_HandshakeCpace)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
