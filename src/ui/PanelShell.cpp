/*
 * Creates the bridge and the panel window, and decides how the desktop reaches the window. With a
 * system tray, the icon toggles the window and is redrawn from the relay status on each bridge
 * change. Without a tray, the window is brought up at once. A hotkey, when the hooks provide one,
 * also brings the window forward.
 */
#include "ui/PanelShell.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>

#include "app/PanelModel.h"
#include "net/RelayLink.h"
#include "prefs/AppSettings.h"
#include "prefs/L10n.h"
#include "ui/DesktopHooks.h"
#include "ui/PanelBridge.h"
#include "ui/PanelStyle.h"
#include "ui/PanelWindow.h"
#include "ui/Toast.h"
#include "ui/TrayIcon.h"

namespace lumora::ui {

PanelShell::PanelShell(PanelDeps& deps, DesktopHooks& hooks, QObject* parent)
    : QObject(parent), deps_(deps), bridge_(new PanelBridge(deps, this)) {
  window_ = std::make_unique<PanelWindow>(deps, *bridge_);
  hooks.setPanel(window_.get(), deps.settings.showInDock());
  if (auto* hotkey = hooks.hotkey()) hotkey->setOnTrigger([this] { bringToFront(); });
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = new QSystemTrayIcon(this);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      // Only a single click or a double click toggles the window; other activations, such as the
      // context menu or a middle click, are ignored.
      if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
      // A window that is visible but not active counts as being behind, so a click raises it
      // instead of hiding it.
      if (window_->isVisible() && window_->isActiveWindow()) {
        window_->hide();
      } else {
        placeNearTray();
        bringToFront();
      }
    });
    updateTray();
    tray_->show();
  } else {
    window_->bringToFront();
  }
  connect(bridge_, &PanelBridge::changed, this, &PanelShell::updateTray);
}

PanelShell::~PanelShell() = default;

void PanelShell::updateTray() {
  if (!tray_) return;
  auto link = deps_.relay ? deps_.relay() : nullptr;
  const auto kind = link ? link->status().get().kind : panel::LinkKind::off;
  tray_->setIcon(statusIcon(kind));
  tray_->setToolTip("Lumora — " + uiText(deps_.l10n, panel::pillKey(kind)));
}

void PanelShell::placeNearTray() {
  if (!tray_) return;
  const auto anchor = tray_->geometry();
  // Uses the screen under the tray icon when the platform reports the icon's geometry, and
  // otherwise the primary screen.
  auto* screen = anchor.isValid() ? QGuiApplication::screenAt(anchor.center()) : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  const auto area = screen->availableGeometry();
  window_->adjustSize();
  // Calling adjustSize and expanding to the size hint means a window that has not been shown yet
  // is placed at its real size rather than its small initial frame.
  const auto size = window_->frameGeometry().size().expandedTo(window_->sizeHint());
  // Centres the window below the icon, or puts it in the top-right corner of the available area
  // when the icon's position is unknown.
  QPoint at = anchor.isValid() ? QPoint(anchor.center().x() - size.width() / 2, anchor.bottom() + 4)
                               : QPoint(area.right() - size.width(), area.top());
  // An icon in the lower half of the screen, as on a bottom panel, puts the window above the icon
  // instead.
  if (anchor.isValid() && anchor.center().y() > area.center().y()) at.setY(anchor.top() - 4 - size.height());
  // The max keeps the upper bound no lower than the lower bound when the window is wider than the
  // area, so clamp always gets a valid range. For example, with area x from 0 to 1919 and width
  // 380, x = 1800 is clamped to 1539.
  at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - size.width())));
  at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - size.height())));
  window_->move(at);
}

void PanelShell::bringToFront() { window_->bringToFront(); }

void PanelShell::showArrivalToast(const std::string& peer, bool viaRelay) {
  const auto& l = deps_.l10n;
  // An empty peer name shows the unknown-peer text instead.
  const auto who = peer.empty() ? uiText(l, "toast.unknownPeer") : QString::fromStdString(peer);
  Toast::show(uiText(l, "toast.connected"), who + "  ·  " + uiText(l, viaRelay ? "toast.viaRelay" : "toast.viaDirect"));
}

}  // namespace lumora::ui
