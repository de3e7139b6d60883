#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/GlibThread.h"

typedef struct _GDBusConnection GDBusConnection;

namespace lumora::test {

// A small stand-in for logind on a private bus: owns org.freedesktop.login1,
// answers Inhibit with one end of a pipe (keeping the other, so it sees when
// the caller closes its lock), records Suspend, and emits PrepareForSleep.
class FakeLogind {
 public:
  struct Inhibitor {
    std::string what, who, why, mode;
    int keptEnd = -1;
  };

  explicit FakeLogind(const std::string& busAddress);
  ~FakeLogind();
  bool ready() const { return ready_; }

  // The index-th Inhibit call, once it came (bounded wait).
  std::optional<Inhibitor> inhibitor(size_t index, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether the lock handed out by that call was closed by its holder (bounded wait).
  bool released(size_t index, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether it is still held right now.
  bool held(size_t index);
  bool suspended(int count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  size_t inhibitCount();
  void emitPrepareForSleep(bool sleeping);

 private:
  void handle(const std::string& method, void* parameters, void* invocation);

  GlibThread thread_;
  GDBusConnection* connection_ = nullptr;
  unsigned registration_ = 0;
  bool ready_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Inhibitor> inhibitors_;
  std::vector<bool> suspends_;
};

}  // namespace lumora::test
