/*
 * Mirrors and switches the desktop VNC service from the main queue. Each blocking call to the
 * service runs on the worker, and its outcome is posted back to the main queue and written into
 * the published fields. Tasks hold only a weak reference to this object, so a task that finishes
 * after the object is gone changes nothing but still runs its `done`.
 */
#include "power/SystemServices.h"

namespace lumora {

std::shared_ptr<SystemServices> SystemServices::create(MainQueue& main, std::shared_ptr<VncService> service,
                                                       std::shared_ptr<Worker> worker) {
  // Built only through shared ownership, because the worker tasks take weak_from_this().
  return std::shared_ptr<SystemServices>(new SystemServices(main, std::move(service), std::move(worker)));
}

SystemServices::SystemServices(MainQueue& main, std::shared_ptr<VncService> service, std::shared_ptr<Worker> worker)
    : main_(main), service_(std::move(service)), worker_(std::move(worker)) {}

void SystemServices::refresh(std::function<void()> done) {
  worker_->run([weak = weak_from_this(), main = &main_, service = service_, done = std::move(done)]() mutable {
    const bool on = service->listening();
    main->post([weak, on, done = std::move(done)] {
      if (auto self = weak.lock()) self->screenSharingOn_.set(on);
      if (done) done();
    });
  });
}

void SystemServices::setScreenSharing(bool on, std::function<void()> done) {
  // Set before the worker starts and cleared only when the result is posted back.
  busy_.set(true);
  worker_->run([weak = weak_from_this(), main = &main_, service = service_, on, done = std::move(done)]() mutable {
    auto error = on ? service->switchOn() : service->switchOff();
    // The state is what the connect test finds afterwards, whatever the tool said.
    const bool listening = service->listening();
    main->post([weak, error = std::move(error), listening, done = std::move(done)] {
      if (auto self = weak.lock()) {
        if (error) self->message_.set(std::string(kFailurePrefix) + *error);
        self->screenSharingOn_.set(listening);
        self->busy_.set(false);
      }
      if (done) done();
    });
  });
}

void SystemServices::openSharingSettings() {
  worker_->run([weak = weak_from_this(), main = &main_, service = service_] {
    auto error = service->openSettings();
    // Success posts nothing; only an error text reaches message_, and without the failure prefix.
    if (!error) return;
    main->post([weak, error = std::move(error)] {
      if (auto self = weak.lock()) self->message_.set(error);
    });
  });
}

}  // namespace lumora
