// The host's session input: whatever a controller sends, before and after a
// genuine handshake, through the stream server's receive loop and dispatch.
// Input: byte 0 selects the mode. Odd: the rest goes to the server unsealed,
// in pieces of (byte 1 + 1) bytes. Even: after the handshake, records of
// [type][length high][length low][payload] are sealed and sent in order.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <unistd.h>

#include "core/Runtime.h"
#include "host/AppRoster.h"
#include "host/StreamServer.h"
#include "identity/DeviceIdentity.h"
#include "identity/SecretFile.h"
#include "protocol/Payload.h"
#include "MemoryTransport.h"

namespace {

using namespace lumora;
using namespace std::chrono_literals;
using fuzz::MemoryTransport;

// The real roster over a desktop held in memory: two applications, one
// window, and a window manager that applies every request at once.
class MemoryCatalog final : public AppCatalog {
 public:
  std::vector<DesktopApp> apps() override {
    return {{"org.example.Tiny", "Tiny", "tiny", "Tiny", "tiny"}, {"org.example.Idle", "Idle", "", "", "idle"}};
  }
  std::optional<std::string> iconPng(const std::string& icon) override { return "iVBORw0KGgo=" + icon; }
  void launch(const std::string& id, std::function<void(bool)> done) override {
    if (done) done(id == "org.example.Idle");
  }
};

class MemoryWindows final : public WindowManager {
 public:
  bool ready() override { return true; }
  std::vector<ManagedWindow> windows() override {
    std::lock_guard lock(mutex_);
    return {window_};
  }
  uint32_t activeWindow() override { return window_.id; }
  std::vector<ScreenRect> displays() override { return {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}; }
  std::optional<ScreenRect> workArea(int display) override {
    if (display < 0 || display > 1) return std::nullopt;
    return displays()[size_t(display)];
  }
  bool activate(uint32_t) override { return true; }
  bool raise(uint32_t) override { return true; }
  bool close(uint32_t) override { return true; }
  bool leaveFullscreen(uint32_t) override { return true; }
  bool place(uint32_t, std::optional<std::pair<int, int>> position, std::optional<std::pair<int, int>> size) override {
    std::lock_guard lock(mutex_);
    if (position) std::tie(window_.frame.x, window_.frame.y) = *position;
    if (size) std::tie(window_.frame.width, window_.frame.height) = *size;
    return true;
  }

 private:
  std::mutex mutex_;
  ManagedWindow window_{7, "tiny", "Tiny", "tiny", 1, {100, 100, 800, 600}, false, false, true};
};

class QuietEncoder final : public HostEncoder {
 public:
  void setHooks(EncoderHooks) override {}
  void setBitrate(int) override {}
  void requestKeyframe() override {}
  void startDefaultCapture(std::function<void()> done) override { done(); }
  void selectDisplay(int, std::function<void()> done) override { done(); }
  void captureApp(const std::string&, std::function<void()> done) override { done(); }
  void captureWholeDisplay(std::function<void()> done) override { done(); }
  void stop() override {}
  EncoderInfo info() const override { return {1920, 1080, 1, 0, ""}; }
};

struct Harness {
  Harness() {
    folder = std::filesystem::temp_directory_path() / ("lumora-fuzz-" + std::to_string(::getpid()));
    // The technical log goes with everything else into the scratch folder.
    std::filesystem::create_directories(folder);
    ::setenv("XDG_STATE_HOME", folder.c_str(), 1);
    if (const char* keep = ::getenv("LUMORA_FUZZ_SHOW_LOG")) showLog = *keep != 0;
    identity = std::make_shared<DeviceIdentity>(SecretFile(folder));
    identity->signingKey();
    identity->setID("123456782");
    passcode = identity->regeneratePasscode();
    HostDesktop desktop;
    desktop.apps = AppRoster::create(main, std::make_shared<MemoryCatalog>(), std::make_shared<MemoryWindows>());
    desktop.encoder = std::make_shared<QuietEncoder>();
    server = StreamServer::create(runtime, main, identity, desktop);
  }
  ~Harness() {
    server->stop();
    runtime.stop();
    if (showLog) std::system(("cat '" + (folder / "Lumora" / "stream.log").string() + "'").c_str());
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::filesystem::path folder;
  bool showLog = false;
  Runtime runtime{2};
  StrandMainQueue main{runtime};
  std::shared_ptr<DeviceIdentity> identity;
  std::shared_ptr<StreamServer> server;
  std::string passcode;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness;
  if (size < 2) return 0;
  auto transport = std::make_shared<MemoryTransport>();
  // Each input is a different peer, so the lockout never closes the door.
  static uint64_t serial = 0;
  harness.server->adoptRelayConnection(transport, "fuzz-" + std::to_string(++serial));

  const bool raw = data[0] & 1;
  if (raw) {
    const size_t piece = size_t(data[1]) + 1;
    for (size_t at = 2; at < size; at += piece)
      transport->push(Bytes(data + at, data + std::min(size, at + piece)));
  } else {
    auto challenge = transport->firstPayload(StreamMessage::challenge);
    auto hello = challenge ? StreamSecurity::parseHostHello(*challenge) : std::nullopt;
    auto answer = hello ? StreamSecurity::answerHello(*hello, harness.passcode, harness.identity->id()) : std::nullopt;
    if (!answer) std::abort();  // the host must always offer a usable hello
    transport->push(encodeFrame(StreamMessage::authProof, answer->authProofPayload));
    StreamSecurity::SealingContext sealer(answer->keys.controllerToHost);
    for (size_t at = 1; at + 3 <= size;) {
      const uint8_t type = data[at];
      const size_t length = std::min<size_t>((size_t(data[at + 1]) << 8) | data[at + 2], size - at - 3);
      std::span<const uint8_t> payload(data + at + 3, length);
      at += 3 + length;
      if (auto known = streamMessageFromCode(type)) {
        if (auto sealed = sealer.sealMessage(*known, payload)) transport->push(std::move(*sealed));
      }
    }
  }
  transport->waitDrained();
  transport->end(false);
  return 0;
}
