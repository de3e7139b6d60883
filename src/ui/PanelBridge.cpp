/*
 * Subscribes to every published field the panel shows and folds their changes into one queued
 * changed signal. Each observer holds a weak pointer to a shared cell that points at the bridge,
 * and the destructor nulls that cell, so observers left in the services after the bridge is gone
 * do nothing. The relay link may not exist yet at construction, so the queued emission keeps
 * retrying watchRelay until the factory returns a link.
 */
#include "ui/PanelBridge.h"

#include "app/Coordinator.h"
#include "controller/RemoteScreensState.h"
#include "devices/DeviceBook.h"
#include "host/StreamServer.h"
#include "identity/DeviceIdentity.h"
#include "net/RelayLink.h"
#include "power/PowerManager.h"
#include "power/SystemServices.h"
#include "prefs/AppSettings.h"
#include "prefs/L10n.h"
#include "prefs/ShortcutSettings.h"

namespace lumora::ui {

namespace {

// An observer for any published field: pokes the bridge while it lives.
template <typename T>
void poke(Published<T>& field, const std::shared_ptr<PanelBridge*>& self) {
  // Two checks are needed: the lock fails once the shared cell is freed, and the pointer inside is
  // null once the destructor has run.
  field.observe([weak = std::weak_ptr<PanelBridge*>(self)](const T&) {
    if (auto bridge = weak.lock(); bridge && *bridge) (*bridge)->schedule();
  });
}

}  // namespace

PanelBridge::PanelBridge(PanelDeps& deps, QObject* parent)
    : QObject(parent), deps_(deps), self_(std::make_shared<PanelBridge*>(this)) {
  poke(deps.coordinator.modeStore().modeField(), self_);
  poke(deps.l10n.langField(), self_);
  poke(deps.settings.detailField(), self_);
  poke(deps.settings.showInDockField(), self_);
  poke(deps.settings.launchAtLoginField(), self_);
  poke(deps.settings.hotkeyField(), self_);
  poke(deps.shortcuts.disabledField(), self_);
  poke(deps.book.devicesField(), self_);
  if (deps.identity) {
    poke(deps.identity->idField(), self_);
    poke(deps.identity->passcodeField(), self_);
  }
  if (deps.screens) poke(deps.screens->openIDs, self_);
  if (auto& s = deps.stream) {
    poke(s->isRunning, self_);
    poke(s->clientDescription, self_);
    poke(s->clientSince, self_);
    poke(s->clientViaRelay, self_);
    poke(s->framesSent, self_);
    poke(s->bytesSent, self_);
    poke(s->qualityNote, self_);
  }
  if (auto& p = deps.power) {
    poke(p->enabledField(), self_);
    poke(p->intervalMinutesField(), self_);
    poke(p->awakeWindowSeconds(), self_);
    poke(p->evenOnBatteryField(), self_);
    poke(p->scheduledWakes(), self_);
    poke(p->holdingAwake(), self_);
    poke(p->message(), self_);
    poke(p->needsAuthorization(), self_);
    poke(p->windowStartHour(), self_);
    poke(p->windowEndHour(), self_);
  }
  if (auto& s = deps.sharing) {
    poke(s->screenSharingOnField(), self_);
    poke(s->busy(), self_);
    poke(s->message(), self_);
  }
  watchRelay();
}

// The observers stay registered with the services; clearing the cell turns them into no-ops.
PanelBridge::~PanelBridge() { *self_ = nullptr; }

void PanelBridge::watchRelay() {
  // relayWatched_ keeps the link from being observed twice, and a missing factory means there is
  // nothing to watch.
  if (relayWatched_ || !deps_.relay) return;
  if (auto link = deps_.relay()) {
    relayWatched_ = true;
    poke(link->status(), self_);
  }
}

void PanelBridge::schedule() {
  // Many changes in one pass of the event loop, such as framesSent and bytesSent together, queue a
  // single call and so produce one changed signal.
  if (pending_) return;
  pending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // pending_ is cleared before emitting, so a change raised by a slot schedules a fresh pass
        // instead of being dropped.
        pending_ = false;
        // Retrying here picks up a relay link created after the bridge was built.
        watchRelay();
        emit changed();
      },
      Qt::QueuedConnection);
}

}  // namespace lumora::ui
