// The controller's session input: whatever a host sends, through the stream
// client's handshake, receive loop and message handling. Input: byte 0
// selects the mode. Odd: the rest goes to the client unsealed, in pieces of
// (byte 1 + 1) bytes, in place of a challenge. Even: after a genuine
// handshake, records of [type][length high][length low][payload] are sealed
// and sent in order.
#include <filesystem>
#include <unistd.h>

#include "MemoryTransport.h"
#include "controller/StreamClient.h"
#include "core/Runtime.h"
#include "core/UserDefaults.h"
#include "identity/DeviceIdentity.h"
#include "identity/SecretFile.h"
#include "protocol/PakeHandshake.h"
#include "protocol/Payload.h"

namespace {

using namespace lumora;
using fuzz::MemoryTransport;

struct Harness {
  Harness() {
    folder = std::filesystem::temp_directory_path() / ("lumora-fuzz-client-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    ::setenv("XDG_STATE_HOME", folder.c_str(), 1);
    defaults = std::make_unique<UserDefaults>(folder / "defaults.json");
    identity = std::make_shared<DeviceIdentity>(SecretFile(folder / "host"));
    identity->signingKey();
    identity->setID("123456782");
    passcode = identity->regeneratePasscode();
    client = StreamClient::create(runtime, main, *defaults);
  }
  ~Harness() {
    client->disconnect();
    runtime.stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::filesystem::path folder;
  std::unique_ptr<UserDefaults> defaults;
  Runtime runtime{2};
  StrandMainQueue main{runtime};
  std::shared_ptr<DeviceIdentity> identity;
  std::shared_ptr<StreamClient> client;
  std::string passcode;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness;
  if (size < 2) return 0;
  auto transport = std::make_shared<MemoryTransport>();
  harness.client->adopt(transport, harness.identity->id(), harness.passcode, "Đã kết nối");

  if (data[0] & 1) {
    const size_t piece = size_t(data[1]) + 1;
    for (size_t at = 2; at < size; at += piece)
      transport->push(Bytes(data + at, data + std::min(size, at + piece)));
  } else {
    auto begun = StreamSecurity::beginPakeHandshake(static_cast<uint16_t>(harness.identity->tag()),
                                                    *harness.identity->signingKey(), harness.passcode,
                                                    harness.identity->id());
    if (!begun) std::abort();
    transport->push(encodeFrame(StreamMessage::challenge, begun->encoded));
    auto proofPayload = transport->firstPayload(StreamMessage::pakeProof);
    auto proof = proofPayload ? StreamSecurity::parsePakeProof(*proofPayload) : std::nullopt;
    if (!proof) std::abort();  // an honest hello always gets a proof
    auto outcome = StreamSecurity::verifyPakeProof(begun->encoded, begun->ephPrivate, *begun->pakeScalar, *proof,
                                                   harness.passcode, harness.identity->id());
    if (outcome.verdict != StreamSecurity::ProofVerdict::match) std::abort();
    StreamSecurity::SealingContext sealer(outcome.keys.hostToController);
    for (size_t at = 1; at + 3 <= size;) {
      const uint8_t type = data[at];
      const size_t length = std::min<size_t>((size_t(data[at + 1]) << 8) | data[at + 2], size - at - 3);
      std::span<const uint8_t> payload(data + at + 3, length);
      at += 3 + length;
      if (auto known = streamMessageFromCode(type))
        if (auto sealed = sealer.sealMessage(*known, payload)) transport->push(std::move(*sealed));
    }
  }
  transport->waitDrained();
  transport->end(false);
  return 0;
}
