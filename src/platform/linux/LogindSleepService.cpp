/*
 * Talks to logind over a D-Bus connection used only on the service's own GLib thread. create()
 * opens the connection and subscribes to PrepareForSleep, and each public call posts its work to
 * that thread. Each Inhibit reply hands a descriptor to a callback there: hold descriptors are
 * kept in locks_ by handle, and the delay descriptor is kept in delayFd_. readyToSleep() closes
 * the delay descriptor and it is asked for again on wake. Sleep and wake news reaches the caller's
 * callback on the main queue.
 */
#include "platform/linux/LogindSleepService.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "log/TechLog.h"

namespace lumora {

namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
// Each Inhibit or Suspend call gives up after 10 s, and its callback then gets an error.
constexpr int kCallTimeoutMs = 10000;

void logError(const char* what, GError* error) {
  logLine(std::string("logind: ") + what + ": " + (error ? error->message : "?"));
}

}  // namespace

std::shared_ptr<LogindSleepService> LogindSleepService::create(MainQueue& main, const std::string& busAddress) {
  auto service = std::shared_ptr<LogindSleepService>(new LogindSleepService(main));
  service->thread_.run([&] { service->connect(busAddress); });
  return service;
}

LogindSleepService::LogindSleepService(MainQueue& main) : main_(main) {}

LogindSleepService::~LogindSleepService() {
  // Runs on the D-Bus thread because the members below are touched only there. Cancelling first
  // makes pending calls finish with a cancelled error.
  thread_.run([this] {
    if (cancellable_) {
      g_cancellable_cancel(cancellable_);
      g_object_unref(cancellable_);
    }
    if (connection_) {
      if (subscription_) g_dbus_connection_signal_unsubscribe(connection_, subscription_);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    // Closing a lock's descriptor is what ends that inhibitor in logind. Entries still waiting for
    // a reply hold -1 and are skipped.
    for (auto& [handle, lock] : locks_)
      if (lock.fd >= 0) ::close(lock.fd);
    if (delayFd_ >= 0) ::close(delayFd_);
  });
  // Replies still queued would find the members gone: they must never run.
  thread_.stop();
}

void LogindSleepService::connect(const std::string& busAddress) {
  GError* error = nullptr;
  std::string address = busAddress;
  // An empty address means asking GLib for the system bus. On failure the service stays
  // unconnected and hold() answers 0.
  if (address.empty()) {
    gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!system) {
      logError("no system bus", error);
      g_clear_error(&error);
      return;
    }
    address = system;
    g_free(system);
  }
  // A connection of our own, so its signals come to this thread's context.
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection_) {
    logError("cannot reach the bus", error);
    g_clear_error(&error);
    return;
  }
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  cancellable_ = g_cancellable_new();
  // Matches only PrepareForSleep sent by logind's manager on its path. The handler runs on this
  // thread and ignores any payload that is not a single boolean.
  subscription_ = g_dbus_connection_signal_subscribe(
      connection_, kService, kManager, "PrepareForSleep", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        gboolean sleeping = FALSE;
        g_variant_get(parameters, "(b)", &sleeping);
        static_cast<LogindSleepService*>(data)->prepareForSleep(sleeping);
      },
      this, nullptr);
  // The delay lock is asked for at once, so even the first sleep waits for the manager.
  takeDelayLock();
}

void LogindSleepService::inhibit(const char* what, const std::string& why, const char* mode,
                                 std::function<void(int fd)> taken) {
  // Carries the service and the callback through the C callback's data pointer. The reply handler
  // takes ownership with unique_ptr and frees it on every path.
  struct Call {
    LogindSleepService* self;
    std::function<void(int)> taken;
  };
  g_dbus_connection_call_with_unix_fd_list(
      connection_, kService, kPath, kManager, "Inhibit", g_variant_new("(ssss)", what, kWho, why.c_str(), mode),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, cancellable_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GUnixFDList* fds = nullptr;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds, result, &error);
        // The reply's "(h)" is an index into the attached descriptor list. With no list, or on any
        // error, fd stays -1 and the callback still receives -1.
        int fd = -1;
        if (reply) {
          gint32 index = -1;
          g_variant_get(reply, "(h)", &index);
          if (fds) fd = g_unix_fd_list_get(fds, index, &error);
          g_variant_unref(reply);
        }
        if (fds) g_object_unref(fds);
        if (fd < 0 && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) logError("Inhibit", error);
        g_clear_error(&error);
        // Cancelled only while the service goes away: nothing to hand over.
        if (g_cancellable_is_cancelled(call->self->cancellable_)) {
          if (fd >= 0) ::close(fd);
          return;
        }
        call->taken(fd);
      },
      new Call{this, std::move(taken)});
}

uint32_t LogindSleepService::hold(Hold kind, const std::string& why) {
  if (!connection_) return 0;
  // Handles start at 1, so 0 (no connection) never names a lock. The counter is atomic because
  // callers need not be on the D-Bus thread.
  const uint32_t handle = nextHandle_++;
  const char* what = kind == Hold::sleep ? "sleep:idle" : "idle";
  thread_.post([this, handle, what, why] {
    // The entry exists before logind answers, so a release() in between can mark it.
    locks_[handle] = {};
    inhibit(what, why, "block", [this, handle](int fd) {
      auto it = locks_.find(handle);
      if (it == locks_.end()) return;
      // If the hold was released while pending, or Inhibit failed, any descriptor is closed and
      // the handle is forgotten.
      if (it->second.released || fd < 0) {
        if (fd >= 0) ::close(fd);
        locks_.erase(it);
        return;
      }
      it->second.fd = fd;
    });
  });
  return handle;
}

void LogindSleepService::release(uint32_t handle) {
  thread_.post([this, handle] {
    auto it = locks_.find(handle);
    if (it == locks_.end()) return;
    // A pending entry has fd -1. Marking it makes the reply close the descriptor and erase the
    // entry.
    if (it->second.fd < 0) {
      it->second.released = true;  // logind has not answered yet
      return;
    }
    ::close(it->second.fd);
    locks_.erase(it);
  });
}

void LogindSleepService::sleepNow() {
  thread_.post([this] {
    if (!connection_) return;
    // Suspend's argument is logind's interactive flag; false asks it not to prompt for
    // authorization.
    g_dbus_connection_call(connection_, kService, kPath, kManager, "Suspend", g_variant_new("(b)", FALSE), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable_,
                           [](GObject* source, GAsyncResult* result, gpointer) {
                             GError* error = nullptr;
                             GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                             if (reply)
                               g_variant_unref(reply);
                             else if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                               logError("Suspend", error);
                             g_clear_error(&error);
                           },
                           nullptr);
  });
}

void LogindSleepService::setOnPrepareForSleep(std::function<void(bool)> callback) { onPrepare_ = std::move(callback); }

void LogindSleepService::takeDelayLock() {
  if (!connection_ || delayFd_ >= 0) return;
  inhibit("sleep", kDelayWhy, "delay", [this](int fd) {
    // If two requests both answer, the newer descriptor replaces the older one, so only one delay
    // lock stays held. A failed request keeps the current one.
    if (delayFd_ >= 0 && fd >= 0) ::close(delayFd_);
    if (fd >= 0) delayFd_ = fd;
  });
}

void LogindSleepService::readyToSleep() {
  thread_.post([this] {
    // Closing the delay descriptor lets the pending sleep go on. Setting -1 lets takeDelayLock()
    // ask again after wake.
    if (delayFd_ >= 0) ::close(delayFd_);
    delayFd_ = -1;
  });
}

void LogindSleepService::prepareForSleep(bool sleeping) {
  // Awake again: the next sleep must wait for us as this one did.
  if (!sleeping) takeDelayLock();
  // The callback runs on the main queue. The weak pointer skips it when the service was destroyed
  // before the post ran.
  main_.post([weak = weak_from_this(), sleeping] {
    auto self = weak.lock();
    if (self && self->onPrepare_) self->onPrepare_(sleeping);
  });
}

}  // namespace lumora
