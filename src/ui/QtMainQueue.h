#pragma once
#include <QObject>

#include "core/MainQueue.h"

namespace lumora::ui {

// The main queue of the desktop application: tasks run on the Qt event loop's
// thread, in the order posted; any thread may post.
class QtMainQueue final : public MainQueue {
 public:
  explicit QtMainQueue(QObject* context) : context_(context) {}
  void post(std::function<void()> task) override;
  std::shared_ptr<DelayedTask> postAfter(std::chrono::milliseconds delay, std::function<void()> task) override;

 private:
  QObject* context_;
};

}  // namespace lumora::ui
