#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/Bytes.h"
#include "protocol/Payload.h"

// The host services the stream server drives during a session. Each is a
// narrow interface that a later piece implements (screen encoder, input
// injection, link adaptation, clipboard, file receipt, application roster);
// any of them may be absent, and the server then skips the steps that need it.
// Unless a method says otherwise it is called on the server's strand.
namespace lumora {

struct EncoderInfo {
  int width = 0;
  int height = 0;
  int displayCount = 0;
  int currentDisplay = 0;
  std::string focusedApp;  // the application captured alone, "" for the whole display
};

struct EncoderHooks {
  // Encoded access unit (Annex-B) and its presentation time in seconds; any thread.
  std::function<void(Bytes data, double presentationSeconds)> onFrame;
  std::function<void(Bytes parameterSets)> onParameters;
  std::function<void(std::string text)> onError;
  // Asked before each captured frame is encoded; any thread.
  std::function<bool()> shouldSkipFrame;
};

class HostEncoder {
 public:
  virtual ~HostEncoder() = default;
  virtual void setHooks(EncoderHooks hooks) = 0;
  virtual void setBitrate(int bitsPerSecond) = 0;
  virtual void requestKeyframe() = 0;
  // Drops any window-only capture and captures the main display with the
  // default configuration; `done` runs (on any thread) when that has settled.
  virtual void startDefaultCapture(std::function<void()> done) = 0;
  virtual void selectDisplay(int index, std::function<void()> done) = 0;
  virtual void captureApp(const std::string& bundleID, std::function<void()> done) = 0;
  virtual void captureWholeDisplay(std::function<void()> done) = 0;
  virtual void stop() = 0;
  virtual EncoderInfo info() const = 0;
};

class HostInput {
 public:
  virtual ~HostInput() = default;
  virtual void mouseMove(const MouseMove& move) = 0;
  virtual void mouseButton(const MouseButton& button) = 0;
  virtual void scroll(const Scroll& scroll) = 0;
  virtual void key(const KeyEvent& key) = 0;
  virtual void text(const std::string& text) = 0;
  virtual void modifiers(uint8_t bits) = 0;
  virtual void action(const std::string& name) = 0;
  // The session ended: let go of every button, key and modifier the
  // controller still holds.
  virtual void releaseHeld() = 0;
};

// What the 2-second tick hands the link adaptation, and what it may change.
struct LinkState {
  int64_t pendingBytes = 0;  // sealed and unsealed, still on the way out
  int64_t pendingCount = 0;
  int skippedFrames = 0;     // captured frames the flow control skipped since the last tick
  // Set by a profile: the label of the chosen profile.
  std::optional<std::string> qualityNote;
  // Given with a profile: runs (on any thread) once a capture restart that
  // the profile needed has finished, so the picture size can be re-announced.
  std::function<void()> restarted;
};

// The one owner of the session's bitrate: it sets the encoder's rate and
// nobody else does.
class HostLink {
 public:
  virtual ~HostLink() = default;
  // A session begins: the start rate under the default ceiling.
  virtual void sessionStarted() = 0;
  // The session ended: back to the idle rate.
  virtual void sessionEnded() = 0;
  // The controller's `linkProfile` payload.
  virtual void applyProfile(std::span<const uint8_t> payload, LinkState& state) = 0;
  virtual void adapt(LinkState& state) = 0;
};

class HostClipboard {
 public:
  virtual ~HostClipboard() = default;
  // While a session runs: `sendText` is called with each new local text.
  virtual void startWatching(std::function<void(std::string text)> sendText) = 0;
  virtual void stopWatching() = 0;
  virtual void setText(const std::string& text) = 0;
};

class HostFiles {
 public:
  virtual ~HostFiles() = default;
  virtual void start(std::span<const uint8_t> payload) = 0;
  virtual void data(std::span<const uint8_t> payload) = 0;
  virtual void end(std::span<const uint8_t> payload) = 0;
  // The session ended mid-file.
  virtual void abandon() = 0;
};

struct WindowCommand {
  std::string cmd;
  double dx = 0, dy = 0, dw = 0, dh = 0;
  std::string to;
};

// Applications and windows. Called on the main queue unless noted.
class HostApps {
 public:
  virtual ~HostApps() = default;
  // The `appList` payload: running and installed applications.
  virtual Bytes roster() = 0;
  virtual void quit(const std::string& bundleID) = 0;
  virtual void launch(const std::string& bundleID, std::function<void()> done) = 0;
  // Activates the application with all its windows and, with a `display`
  // (the captured one), brings them onto it. Called on the server's strand;
  // `done` on any thread.
  virtual void focus(const std::string& bundleID, std::optional<int> display, std::function<void()> done) = 0;
  // Whether the application shows a window (activating or launching it as
  // needed), and its display name (the ID when it is not running). Called on
  // the server's strand; `done` on any thread.
  virtual void showsWindow(const std::string& bundleID,
                           std::function<void(bool shows, std::string displayName)> done) = 0;
  // False when the window operation was refused. `display` is the captured one.
  virtual bool windowCommand(const WindowCommand& command, int display) = 0;
};

// This machine on its local network, for the hello's "mac" and "lan".
struct LocalInterface {
  std::string mac;  // "aa:bb:cc:dd:ee:ff", empty when unknown
  std::string lan;  // IPv4 address text
};

class HostNetwork {
 public:
  virtual ~HostNetwork() = default;
  // The interface that carries the default route; nothing when there is none.
  // Any thread.
  virtual std::optional<LocalInterface> primary() = 0;
};

struct HostDesktop {
  std::shared_ptr<HostEncoder> encoder;
  std::shared_ptr<HostInput> input;
  std::shared_ptr<HostLink> link;
  std::shared_ptr<HostClipboard> clipboard;
  std::shared_ptr<HostFiles> files;
  std::shared_ptr<HostApps> apps;
  std::shared_ptr<HostNetwork> network;
};

}  // namespace lumora
