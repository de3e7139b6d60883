#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/MainQueue.h"
#include "platform/linux/GlibThread.h"
#include "power/PowerPlatform.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;

namespace lumora {

// Sleep and wake through logind on the system bus: holds are inhibitor locks
// ("sleep:idle" or "idle", mode block, who "Lumora") kept as long as their
// descriptor is open; a delay lock lets the manager act before the system
// sleeps; PrepareForSleep tells sleep and wake; "sleep now" is Suspend.
// D-Bus traffic runs on a thread of its own; nothing here blocks the caller.
class LogindSleepService final : public SleepService, public std::enable_shared_from_this<LogindSleepService> {
 public:
  static constexpr const char* kWho = "Lumora";
  static constexpr const char* kDelayWhy = "Lumora báo máy chủ ghép nối trước khi ngủ";

  // An empty address means the system bus; tests give a private bus's address.
  static std::shared_ptr<LogindSleepService> create(MainQueue& main, const std::string& busAddress = {});
  ~LogindSleepService() override;

  // Whether the bus could be reached (known once create() returned).
  bool connected() const { return connection_ != nullptr; }

  uint32_t hold(Hold kind, const std::string& why) override;
  void release(uint32_t handle) override;
  void sleepNow() override;
  void setOnPrepareForSleep(std::function<void(bool sleeping)> callback) override;
  void readyToSleep() override;

 private:
  explicit LogindSleepService(MainQueue& main);
  void connect(const std::string& address);
  void inhibit(const char* what, const std::string& why, const char* mode, std::function<void(int fd)> taken);
  void takeDelayLock();
  void prepareForSleep(bool sleeping);

  struct Lock {
    int fd = -1;
    bool released = false;  // released before logind answered: close on arrival
  };

  MainQueue& main_;
  std::function<void(bool)> onPrepare_;  // main queue
  GlibThread thread_;
  // Below: touched only on thread_.
  GDBusConnection* connection_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  unsigned subscription_ = 0;
  std::map<uint32_t, Lock> locks_;
  int delayFd_ = -1;
  std::atomic<uint32_t> nextHandle_{1};
};

}  // namespace lumora
