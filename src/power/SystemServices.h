#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/MainQueue.h"
#include "core/Published.h"
#include "power/PowerControl.h"
#include "power/PowerPlatform.h"

namespace lumora {

// The desktop's own VNC service. Calls block (they start or stop programs and
// wait for them), so they are made on a worker.
class VncService {
 public:
  virtual ~VncService() = default;
  // Each answers an error text, or nothing once the switch is done.
  virtual std::optional<std::string> switchOn() = 0;
  virtual std::optional<std::string> switchOff() = 0;
  // A connect test on the service's port with a one-second limit.
  virtual bool listening() = 0;
  // Whether the desktop has a settings page to open; a quick check.
  virtual bool hasSettings() = 0;
  virtual std::optional<std::string> openSettings() = 0;
};

// Reports whether the VNC service answers and switches it. Main queue.
class SystemServices final : public ScreenSharingControl, public std::enable_shared_from_this<SystemServices> {
 public:
  static constexpr std::string_view kFailurePrefix = "Không đổi được Screen Sharing: ";

  static std::shared_ptr<SystemServices> create(MainQueue& main, std::shared_ptr<VncService> service,
                                                std::shared_ptr<Worker> worker);

  // ScreenSharingControl
  void refresh() override { refresh({}); }
  bool screenSharingOn() const override { return screenSharingOn_.get(); }
  void setScreenSharing(bool on, std::function<void()> done) override;

  // `done` (optional) runs on the main queue once the state is known.
  void refresh(std::function<void()> done);
  void openSharingSettings();
  bool hasSharingSettings() const { return service_->hasSettings(); }

  Published<bool>& screenSharingOnField() { return screenSharingOn_; }
  Published<bool>& busy() { return busy_; }
  Published<std::optional<std::string>>& message() { return message_; }

 private:
  SystemServices(MainQueue& main, std::shared_ptr<VncService> service, std::shared_ptr<Worker> worker);

  MainQueue& main_;
  std::shared_ptr<VncService> service_;
  std::shared_ptr<Worker> worker_;
  Published<bool> screenSharingOn_{false};
  Published<bool> busy_{false};
  Published<std::optional<std::string>> message_;
};

}  // namespace lumora
