#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/Runtime.h"
#include "host/HostDesktop.h"
#include "host/Pasteboard.h"
#include "core/Timers.h"

namespace lumora {

// Keeps one side's clipboard text in step with the peer's during a session:
// a watch that sends new local text at each period, and the peer's text put
// on the local clipboard without being sent back. Runs on its own strand, so
// a slow clipboard owner never holds up the session's own work.
class ClipboardSync final : public HostClipboard, public std::enable_shared_from_this<ClipboardSync> {
 public:
  // Texts of this many user-perceived characters or more are not sent.
  static constexpr size_t kCharacterLimit = 100'000;

  struct Config {
    std::chrono::milliseconds period{1000};
    // The host logs each text it sends and receives; the controller does not.
    bool logs = true;
  };
  static Config hostConfig() { return {std::chrono::milliseconds(1000), true}; }
  static Config controllerConfig() { return {std::chrono::milliseconds(1500), false}; }

  static std::shared_ptr<ClipboardSync> create(Runtime& runtime, std::shared_ptr<Pasteboard> pasteboard, Config config,
                                               Timers& timers = realTimers());

  // HostClipboard; any thread. What is on the clipboard when the watch
  // starts is taken as seen, so it is sent only after a new copy.
  void startWatching(std::function<void(std::string text)> sendText) override;
  void stopWatching() override;
  // The peer's text (valid UTF-8).
  void setText(const std::string& text) override;

  ClipboardSync(Runtime& runtime, std::shared_ptr<Pasteboard> pasteboard, Config config, Timers& timers);

 private:
  void arm(uint64_t watch);
  void tick(uint64_t watch);

  std::shared_ptr<Pasteboard> pasteboard_;
  const Config config_;
  Timers& timers_;
  Strand strand_;

  // On `strand_`.
  uint64_t watch_ = 0;  // the current watch; a timer of an older one does nothing
  std::function<void(std::string)> send_;
  std::shared_ptr<DelayedTask> timer_;
  int64_t lastChange_ = -1;
  std::string lastText_;  // the last text sent or received: never sent back
};

}  // namespace lumora
