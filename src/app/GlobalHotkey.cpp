/*
 * Keeps at most one system-wide key grab and turns its presses into a trigger on the main queue.
 * registerCombo releases the old grab before trying the new one and installs the grabber's press
 * handler only once; pressed drops other combinations and posts the trigger.
 */
#include "app/GlobalHotkey.h"

#include "core/MainQueue.h"
#include "log/TechLog.h"

namespace lumora {

GlobalHotkey::GlobalHotkey(KeyGrabber& grabber, MainQueue& main) : grabber_(grabber), main_(main) {}

GlobalHotkey::~GlobalHotkey() {
  if (ref_) grabber_.ungrab(*ref_);
}

std::string GlobalHotkey::refusedLine(HotkeyCombo combo, int status) {
  return "phím tắt " + std::string(hotkeyComboInfo(combo).label) + " đăng ký không được (mã " +
         std::to_string(status) + ") — có app khác đang giữ?";
}

void GlobalHotkey::registerCombo(std::optional<HotkeyCombo> combo) {
  if (ref_) {
    grabber_.ungrab(*ref_);
    ref_.reset();
  }
  if (!combo) return;
  if (!handlerInstalled_) {
    handlerInstalled_ = true;
    // The weak copy of alive_ expires with this object, so presses after destruction are ignored.
    grabber_.setOnPressed([this, alive = std::weak_ptr<bool>(alive_)](HotkeyCombo pressed) {
      if (alive.lock()) this->pressed(pressed);
    });
  }
  // A refused grab leaves ref_ empty, so later presses are ignored.
  if (auto status = grabber_.grab(*combo)) {
    logLine(refusedLine(*combo, *status));
    return;
  }
  ref_ = combo;
}

void GlobalHotkey::pressed(HotkeyCombo combo) {
  if (ref_ != combo) return;
  main_.post([this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.lock() && onTrigger_) onTrigger_();
  });
}

}  // namespace lumora
