#pragma once
#include <QObject>
#include <memory>
#include <string>

#include "ui/PanelDeps.h"

class QSystemTrayIcon;

namespace lumora::ui {

class DesktopHooks;
class PanelBridge;
class PanelWindow;

// The panel as the desktop presents it: opened from a tray icon drawn from the
// relay link's state, or, where there is no tray, an ordinary window shown at
// launch. Also shows the arrival toast and answers the hotkey.
class PanelShell : public QObject {
  Q_OBJECT
 public:
  PanelShell(PanelDeps& deps, DesktopHooks& hooks, QObject* parent = nullptr);
  ~PanelShell() override;

  void bringToFront();
  void showArrivalToast(const std::string& peer, bool viaRelay);

  PanelWindow* window() const { return window_.get(); }
  PanelBridge* bridge() const { return bridge_; }
  QSystemTrayIcon* tray() const { return tray_; }

 private:
  void updateTray();
  void placeNearTray();

  PanelDeps& deps_;
  PanelBridge* bridge_;
  std::unique_ptr<PanelWindow> window_;
  QSystemTrayIcon* tray_ = nullptr;
};

}  // namespace lumora::ui
