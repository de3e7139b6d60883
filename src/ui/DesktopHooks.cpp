/*
 * Connects the settings to this X desktop. If an X key grabber opens, the global hotkey is built
 * on it, and the grabber's socket is watched so its events are dispatched on the Qt loop;
 * otherwise the reason is logged and there is no hotkey. The taskbar setting acts on whichever
 * panel setPanel last named, through the DockPolicy override apply.
 */
#include "ui/DesktopHooks.h"

#include <QSocketNotifier>
#include <QWidget>
#include <iostream>

#include "log/TechLog.h"
#include "platform/x11/XcbKeyGrabber.h"

namespace lumora::ui {

DesktopHooks::DesktopHooks(MainQueue& main, QObject* parent)
    : QObject(parent), autostart_(XdgAutostart::standardEntry(), XdgAutostart::currentExecutable()) {
  auto grabber = openXcbKeyGrabber();
  // The opener returns either a grabber or an error string; only the first case makes a hotkey, so
  // hooks() may hand out a null hotkey.
  if (auto* opened = std::get_if<std::unique_ptr<XcbKeyGrabber>>(&grabber)) {
    grabber_ = std::move(*opened);
    hotkey_ = std::make_unique<GlobalHotkey>(*grabber_, main);
    notifier_ = new QSocketNotifier(grabber_->fd(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { grabber_->dispatchPending(); });
  } else {
    logLine(std::get<std::string>(grabber));
  }
}

DesktopHooks::~DesktopHooks() {
  hotkey_.reset();  // lets go of its grab before the connection closes
}

AppHooks DesktopHooks::hooks() { return AppHooks{this, &autostart_, hotkey_.get()}; }

void DesktopHooks::setPanel(QWidget* panel, bool showInDock) {
  panel_ = panel;
  // Changing window flags hides a shown widget in Qt, so a visible panel is shown again.
  const bool visible = panel->isVisible();
  // Qt::Tool keeps the panel out of the taskbar when it shall not show in the dock.
  panel->setWindowFlag(Qt::Tool, !showInDock);
  if (visible) panel->show();
}

void DesktopHooks::apply(bool showInDock) {
  // panel_ is a QPointer, so a destroyed panel reads as null and the setting does nothing.
  if (!panel_) return;
  setPanel(panel_, showInDock);
  if (showInDock) {
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
  }
}

}  // namespace lumora::ui
