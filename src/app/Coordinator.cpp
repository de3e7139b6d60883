/*
 * Runs the process's start-up for the stored role and wires the stream server, relay link, power
 * control and screen-sharing service to each other. bootstrap applies an installer preset when no
 * role is stored, refreshes services and loads the identity, then stops hosting for the remote
 * role or starts it for the client role. Hosting starts the stream and relay, installs the power
 * wiring once, and after a short delay tries once per account to switch screen sharing on. Role
 * changes rerun bootstrap from the main queue; a new bootstrap cancels the pending delay and runs
 * the done it held.
 */
#include "app/Coordinator.h"

#include <cstring>
#include <utility>

#include "app/PresetRole.h"
#include "core/MainQueue.h"
#include "core/SessionTransport.h"
#include "core/UserDefaults.h"
#include "host/StreamServerControl.h"
#include "identity/DeviceIdentity.h"
#include "log/TechLog.h"
#include "power/PowerControl.h"

namespace lumora {

std::shared_ptr<Coordinator> Coordinator::create(MainQueue& main, UserDefaults& defaults,
                                                 CoordinatorServices services) {
  // The constructor is private, so make_shared cannot reach it; the object must live in a
  // shared_ptr for weak_from_this in its callbacks.
  return std::shared_ptr<Coordinator>(new Coordinator(main, defaults, std::move(services)));
}

Coordinator::Coordinator(MainQueue& main, UserDefaults& defaults, CoordinatorServices services)
    : main_(main), defaults_(defaults), services_(std::move(services)), modeStore_(defaults) {}

Coordinator::~Coordinator() {
  if (pendingWait_) pendingWait_->cancel();
}

std::shared_ptr<RelayLinkControl> Coordinator::relay() {
  // Built lazily once a factory and an identity exist; if the factory returns empty, relay_ stays
  // empty and the next call tries again.
  if (!relay_ && services_.makeRelay && services_.identity) {
    std::weak_ptr<Coordinator> weak = weak_from_this();
    relay_ = services_.makeRelay(*services_.identity,
                                 [weak](std::shared_ptr<SessionTransport> connection, std::string peer) {
                                   auto self = weak.lock();
                                   // A relayed session arriving after the coordinator is gone, or
                                   // with no stream server, is dropped.
                                   if (!self || !self->services_.stream) return;
                                   self->services_.stream->adoptRelayConnection(std::move(connection),
                                                                                std::move(peer));
                                 });
    if (relay_)
      relay_->setOnDirectSession([weak](std::shared_ptr<SessionTransport> connection) {
        auto self = weak.lock();
        // Without a live coordinator and stream server the direct session is cancelled instead of
        // being left open.
        if (self && self->services_.stream) return self->services_.stream->adoptDirectPipe(std::move(connection));
        if (connection) connection->cancel();
      });
  }
  return relay_;
}

bool Coordinator::loadIdentity() {
  // No identity service counts as success, so hosting can still start.
  if (!services_.identity) return true;
  auto failure = services_.identity->load();
  if (!failure) return true;
  // Logs the unreadable file with its errno text; startHost uses the false result to refuse
  // serving.
  logLine("không đọc được " + failure->file.string() + ": " + std::strerror(failure->error) +
          " → không phục vụ, giữ nguyên ID và khoá");
  return false;
}

void Coordinator::changeRole(AppMode mode, std::function<void()> done) {
  modeStore_.setMode(mode);
  rebootstrap(std::move(done));
}

void Coordinator::runRole(AppMode mode, std::function<void()> done) {
  modeStore_.setModeForThisRun(mode);
  rebootstrap(std::move(done));
}

void Coordinator::rebootstrap(std::function<void()> done) {
  std::weak_ptr<Coordinator> weak = weak_from_this();
  // If the coordinator is destroyed before the posted task runs, done is still run here.
  main_.post([weak, done = std::move(done)]() mutable {
    if (auto self = weak.lock())
      self->bootstrap(true, std::move(done));
    else if (done)
      done();
  });
}

void Coordinator::bootstrap(bool force, std::function<void()> done) {
  auto finish = [&done] {
    if (done) done();
  };
  // Without force only the first call does the work; e.g. bootstrap(false) twice starts the role
  // once and just runs done the second time.
  if (bootstrapped_ && !force) return finish();
  bootstrapped_ = true;
  // A start-up still waiting belongs to a role that may have changed.
  cancelPendingWait();

  // Only an unset role takes the preset, and setMode persists it so later starts read it from the
  // defaults.
  if (modeStore_.mode() == AppMode::unset)
    if (auto preset = presetRole(services_.metadataFile)) modeStore_.setMode(*preset);

  if (services_.services) services_.services->refresh();
  // The result is ignored here; startHost loads again and stops on failure.
  loadIdentity();

  switch (modeStore_.mode()) {
    case AppMode::unset:
      return finish();
    case AppMode::remote:
      // The controller role stops any hosting left from an earlier host role; relay() may build
      // the link just to stop it.
      if (auto link = relay()) link->stop();
      if (services_.stream) services_.stream->stop();
      return finish();
    case AppMode::client:
      // done is handed on instead of finished, because hosting completes it after the delayed
      // step.
      return startHost(std::move(done));
  }
}

void Coordinator::startHost(std::function<void()> done) {
  // Serving with a stand-in key would cost this machine its ID and its pins.
  if (!loadIdentity()) {
    if (done) done();
    return;
  }
  if (services_.stream) services_.stream->start();
  if (auto link = relay()) link->start();
  installPowerWiring();
  if (services_.services) services_.services->refresh();

  std::weak_ptr<Coordinator> weak = weak_from_this();
  // done waits here until the delayed step runs or cancelPendingWait runs it.
  pendingDone_ = std::move(done);
  pendingWait_ = main_.postAfter(kScreenSharingDelay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->pendingWait_.reset();
    // exchange empties pendingDone_, so a later cancelPendingWait cannot run done a second time.
    self->autoEnableScreenSharingOnce(std::exchange(self->pendingDone_, {}));
  });
}

void Coordinator::cancelPendingWait() {
  if (!pendingWait_) return;
  pendingWait_->cancel();
  pendingWait_.reset();
  // A start-up cut short still completes its caller's done.
  if (auto done = std::exchange(pendingDone_, {})) done();
}

void Coordinator::autoEnableScreenSharingOnce(std::function<void()> done) {
  auto finish = [done] {
    if (done) done();
  };
  // Once the flag is set, the step is skipped on every later start.
  if (defaults_.boolean(kAutoEnabledOnceKey).value_or(false)) return finish();
  auto markDone = [this, finish] {
    // Written after the attempt whatever its outcome: the service is switched
    // on by us at most once per account.
    defaults_.setBoolean(kAutoEnabledOnceKey, true);
    finish();
  };
  // No service, or sharing already on, still sets the flag.
  if (!services_.services) return markDone();
  if (services_.services->screenSharingOn()) return markDone();
  std::weak_ptr<Coordinator> weak = weak_from_this();
  // When the switch-on attempt reports back, the flag is set if the coordinator still exists;
  // finish runs either way.
  services_.services->setScreenSharing(true, [weak, finish] {
    if (auto self = weak.lock()) self->defaults_.setBoolean(kAutoEnabledOnceKey, true);
    finish();
  });
}

int Coordinator::wakeMinutes() const {
  const auto& power = services_.power;
  // Example: enabled with interval 30, on battery with evenOnBattery false gives 0; on mains power
  // it gives 30.
  if (!power || !power->enabled()) return 0;
  if (!power->isOnACPower() && !power->evenOnBattery()) return 0;
  return power->intervalMinutes();
}

void Coordinator::applyWakeMinutes() {
  if (!services_.stream) return;
  const int minutes = wakeMinutes();
  // Only a changed value is pushed to the stream server.
  if (services_.stream->wakeIntervalMinutes() != minutes) services_.stream->setWakeIntervalMinutes(minutes);
}

void Coordinator::installPowerWiring() {
  // Guarded so a forced re-bootstrap does not add callbacks or start power control a second time.
  if (powerStarted_) return;
  powerStarted_ = true;
  std::weak_ptr<Coordinator> weak = weak_from_this();
  auto& stream = services_.stream;
  auto& power = services_.power;

  applyWakeMinutes();
  if (stream) {
    // A session starting holds the machine awake under kServingReason; its end releases the hold.
    stream->setOnSessionChange([weak](bool active) {
      auto self = weak.lock();
      if (!self || !self->services_.power) return;
      if (active)
        self->services_.power->holdAwake(std::string(kServingReason));
      else
        self->services_.power->releaseHold();
    });
    // The toast needs nothing of the coordinator, so it holds none of it.
    stream->setOnClientArrived([toast = services_.showArrivalToast, &main = main_](std::string peer, bool viaRelay) {
      if (!toast) return;
      main.post([toast, peer = std::move(peer), viaRelay] { toast(peer, viaRelay); });
    });
  }
  if (power) {
    power->setHasActiveSession([weak] {
      auto self = weak.lock();
      return self && self->services_.stream && self->services_.stream->hasClient();
    });
    power->setOnWake([weak] {
      if (auto self = weak.lock()) self->handleWake();
    });
  }
  if (auto link = relay()) {
    link->setOnWaitingCallers([weak](int count) {
      auto self = weak.lock();
      if (self && self->services_.power) self->services_.power->setWaitingCallers(count);
    });
  }
  if (power) {
    power->setOnWillSleep([weak] {
      auto self = weak.lock();
      if (!self || self->modeStore_.mode() != AppMode::client) return;
      // Before sleep only a host announces its next scheduled wake over the relay.
      if (auto link = self->relay()) link->announceSleep(self->services_.power->nextScheduledWake());
    });
    power->start();
  }
}

void Coordinator::handleWake() {
  loadIdentity();
  const bool host = modeStore_.mode() == AppMode::client;
  if (services_.stream) {
    // The listener is stopped in every role and restarted only for the host.
    services_.stream->stop();
    // A controller never listens: after the user left the host role, a wake
    // must not open the listener (and with it remote control) again.
    if (host) services_.stream->start();
  }
  // The relay reconnects only for the host too.
  if (host)
    if (auto link = relay()) link->reconnectNow();
  // Recomputed from the current power source and settings.
  applyWakeMinutes();
  if (services_.services) services_.services->refresh();
}

}  // namespace lumora
