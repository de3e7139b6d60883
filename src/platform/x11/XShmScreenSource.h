#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <functional>

#include "host/ScreenSource.h"

namespace lumora {

// The X display as a ScreenSource: XRandR monitors are the displays, MIT-SHM
// reads the captured rectangle of the root window (plain GetImage when the
// server has no SHM), XDamage says when it changed, XFixes gives the pointer
// image drawn into the picture, EWMH finds an application's windows.
class XShmScreenSource final : public ScreenSource {
 public:
  // `displayName` as in $DISPLAY; empty means $DISPLAY.
  explicit XShmScreenSource(std::string displayName = "");
  ~XShmScreenSource() override;

  std::vector<DisplayDesc> displays(std::string& error) override;
  std::optional<WindowDesc> findAppWindow(const std::string& desktopID, int minSize) override;
  std::optional<ScreenRect> windowFrame(uint32_t id) override;
  void declareActivity() override;
  std::optional<std::string> start(const CaptureSettings& settings, std::function<void(const CapturedFrame&)> onFrame,
                                   std::function<void(std::string)> onStopped) override;
  void requestFrame() override;
  void stop() override;

  const std::string& displayName() const { return displayName_; }
  // The windows of an application as the roster knows them (entries'
  // StartupWMClass and programs), tried before the WM_CLASS match; called on any thread.
  void setAppWindows(std::function<std::vector<uint32_t>(const std::string& desktopID)> windowsOf);

 private:
  struct Query;
  class Capture;
  std::string displayName_;
  std::mutex queryMutex_;
  std::unique_ptr<Query> query_;  // a connection for queries, opened on first use
  std::mutex resolverMutex_;
  std::function<std::vector<uint32_t>(const std::string&)> appWindows_;
  std::mutex captureMutex_;
  std::shared_ptr<Capture> capture_;
};

}  // namespace lumora
