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
#include "host/StreamServer.h"
#include "identity/DeviceIdentity.h"
#include "identity/SecretFile.h"
#include "protocol/Payload.h"

namespace {

using namespace lumora;
using namespace std::chrono_literals;

// A session transport held in memory: the harness pushes what the controller
// sends and reads back what the server sent.
class MemoryTransport final : public SessionTransport {
 public:
  void read(ReadHandler handler) override {
    std::unique_lock lock(mutex_);
    if (!incoming_.empty()) {
      ReadResult result;
      result.data = std::move(incoming_.front());
      incoming_.pop_front();
      lock.unlock();
      return handler(std::move(result));
    }
    if (finished_ || cancelled_) {
      lock.unlock();
      ReadResult result;
      result.closed = true;
      return handler(std::move(result));
    }
    pending_ = std::move(handler);
    changed_.notify_all();
  }
  void send(Bytes bytes, SendHandler done) override {
    {
      std::lock_guard lock(mutex_);
      sent_.insert(sent_.end(), bytes.begin(), bytes.end());
      changed_.notify_all();
    }
    if (done) done(true);
  }
  void cancel() override { end(true); }
  bool carriesMessages() const override { return true; }
  std::string peerHost() const override { return {}; }
  std::string peerEndpoint() const override { return {}; }

  void push(Bytes bytes) {
    std::unique_lock lock(mutex_);
    if (pending_) {
      auto handler = std::move(pending_);
      pending_ = nullptr;
      lock.unlock();
      ReadResult result;
      result.data = std::move(bytes);
      return handler(std::move(result));
    }
    incoming_.push_back(std::move(bytes));
  }
  void end(bool byCancel) {
    std::unique_lock lock(mutex_);
    (byCancel ? cancelled_ : finished_) = true;
    changed_.notify_all();
    if (!pending_) return;
    auto handler = std::move(pending_);
    pending_ = nullptr;
    lock.unlock();
    ReadResult result;
    result.closed = true;
    handler(std::move(result));
  }
  // Until the server waits for more with nothing queued, or the connection ended.
  bool waitDrained() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return cancelled_ || (pending_ && incoming_.empty()); });
  }
  // The first frame the server sent, once it is there.
  std::optional<Bytes> firstPayload(StreamMessage type) {
    std::unique_lock lock(mutex_);
    std::optional<Bytes> payload;
    changed_.wait_for(lock, 5s, [&] {
      auto parsed = parseFrame(sent_);
      if (parsed.status == ParseStatus::message && parsed.frame.type == type) payload = parsed.frame.copyPayload();
      return payload.has_value() || cancelled_;
    });
    return payload;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Bytes> incoming_;
  ReadHandler pending_;
  Bytes sent_;
  bool finished_ = false;
  bool cancelled_ = false;
};

class QuietApps final : public HostApps {
 public:
  Bytes roster() override { return jsonPayload({{"running", nlohmann::json::array()}, {"installed", nlohmann::json::array()}}); }
  void quit(const std::string&) override {}
  void launch(const std::string&, std::function<void()> done) override { done(); }
  void focus(const std::string&, std::function<void()> done) override { done(); }
  void showsWindow(const std::string& id, std::function<void(bool, std::string)> done) override {
    done(id.size() % 2 == 0, id);
  }
  bool windowCommand(const WindowCommand& command, int) override { return command.to.empty(); }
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
    desktop.apps = std::make_shared<QuietApps>();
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
