// File messages and clipboard text as a genuine controller sends them, through
// the stream server's dispatch into the real file receiver (into a scratch
// folder) and the real clipboard sync (over a clipboard in memory).
// Input: records of [kind][length high][length low][payload], sent sealed
// after the handshake; kind % 4 picks fileStart, fileData, fileEnd, clipboard.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <unistd.h>

#include "core/Runtime.h"
#include "host/ClipboardSync.h"
#include "host/FileReceiver.h"
#include "host/StreamServer.h"
#include "identity/DeviceIdentity.h"
#include "identity/SecretFile.h"
#include "support/MemoryPasteboard.h"
#include "MemoryTransport.h"

namespace {

using namespace lumora;
using fuzz::MemoryTransport;
namespace fs = std::filesystem;

struct Harness {
  Harness() {
    folder = fs::temp_directory_path() / ("lumora-fuzz-files-" + std::to_string(::getpid()));
    fs::create_directories(downloads());
    ::setenv("XDG_STATE_HOME", folder.c_str(), 1);
    identity = std::make_shared<DeviceIdentity>(SecretFile(folder));
    identity->signingKey();
    identity->setID("123456782");
    passcode = identity->regeneratePasscode();
    HostDesktop desktop;
    desktop.files = std::make_shared<FileReceiver>([this] { return downloads(); });
    desktop.clipboard = ClipboardSync::create(runtime, std::make_shared<test::MemoryPasteboard>(),
                                              ClipboardSync::hostConfig());
    server = StreamServer::create(runtime, main, identity, desktop);
  }
  ~Harness() {
    server->stop();
    runtime.stop();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  fs::path downloads() const { return folder / "downloads"; }
  // Files kept by one input would only slow the "(n)" search of the next.
  void clearDownloads() {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(downloads(), ignored)) fs::remove(entry.path(), ignored);
  }
  fs::path folder;
  Runtime runtime{2};
  StrandMainQueue main{runtime};
  std::shared_ptr<DeviceIdentity> identity;
  std::shared_ptr<StreamServer> server;
  std::string passcode;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness;
  static uint64_t serial = 0;
  auto transport = std::make_shared<MemoryTransport>();
  harness.server->adoptRelayConnection(transport, "fuzz-files-" + std::to_string(++serial));
  auto challenge = transport->firstPayload(StreamMessage::challenge);
  auto hello = challenge ? StreamSecurity::parseHostHello(*challenge) : std::nullopt;
  auto answer = hello ? StreamSecurity::answerHello(*hello, harness.passcode, harness.identity->id()) : std::nullopt;
  if (!answer) std::abort();  // the host must always offer a usable hello
  transport->push(encodeFrame(StreamMessage::authProof, answer->authProofPayload));
  StreamSecurity::SealingContext sealer(answer->keys.controllerToHost);
  static constexpr StreamMessage kinds[] = {StreamMessage::fileStart, StreamMessage::fileData, StreamMessage::fileEnd,
                                            StreamMessage::clipboard};
  for (size_t at = 0; at + 3 <= size;) {
    const auto kind = kinds[data[at] % 4];
    const size_t length = std::min<size_t>((size_t(data[at + 1]) << 8) | data[at + 2], size - at - 3);
    if (auto sealed = sealer.sealMessage(kind, std::span<const uint8_t>(data + at + 3, length)))
      transport->push(std::move(*sealed));
    at += 3 + length;
  }
  transport->waitDrained();
  transport->end(false);
  harness.clearDownloads();
  return 0;
}
