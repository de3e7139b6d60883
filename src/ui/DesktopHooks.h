#pragma once
#include <QObject>
#include <QPointer>
#include <memory>

#include "app/GlobalHotkey.h"
#include "platform/xdg/XdgAutostart.h"
#include "prefs/AppSettings.h"

class QSocketNotifier;
class QWidget;

namespace lumora {
class MainQueue;
class XcbKeyGrabber;
}  // namespace lumora

namespace lumora::ui {

// Where the settings act on this desktop: the panel's taskbar entry, the
// autostart entry, and the global hotkey. Made before the settings, which
// register the stored hotkey as they load.
class DesktopHooks : public QObject, private DockPolicy {
  Q_OBJECT
 public:
  explicit DesktopHooks(MainQueue& main, QObject* parent = nullptr);
  ~DesktopHooks() override;
  AppHooks hooks();
  // The hotkey; absent without an X display.
  GlobalHotkey* hotkey() const { return hotkey_.get(); }
  // The window the taskbar setting applies to.
  void setPanel(QWidget* panel, bool showInDock);

 private:
  void apply(bool showInDock) override;

  std::unique_ptr<XcbKeyGrabber> grabber_;
  std::unique_ptr<GlobalHotkey> hotkey_;
  QSocketNotifier* notifier_ = nullptr;
  XdgAutostart autostart_;
  QPointer<QWidget> panel_;
};

}  // namespace lumora::ui
