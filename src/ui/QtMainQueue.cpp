/*
 * Runs tasks on the thread that owns the context object's event loop. post queues each task there
 * through a queued invocation. postAfter first hops onto that thread to start a single-shot timer,
 * then runs the task only if the shared cancel flag is still unset.
 */
#include "ui/QtMainQueue.h"

#include <QMetaObject>
#include <QTimer>
#include <atomic>

namespace lumora::ui {

namespace {

class QtDelayedTask final : public DelayedTask {
 public:
  // Cancelling only sets the flag; the timer still fires and then skips the task.
  void cancel() override { cancelled = true; }
  std::atomic<bool> cancelled{false};
};

}  // namespace

void QtMainQueue::post(std::function<void()> task) {
  QMetaObject::invokeMethod(context_, std::move(task), Qt::QueuedConnection);
}

std::shared_ptr<DelayedTask> QtMainQueue::postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
  auto pending = std::make_shared<QtDelayedTask>();
  // Timers belong to the event loop's thread: start one there.
  post([context = context_, delay, pending, task = std::move(task)]() mutable {
    QTimer::singleShot(delay, context, [pending, task = std::move(task)] {
      if (!pending->cancelled) task();
    });
  });
  return pending;
}

}  // namespace lumora::ui
