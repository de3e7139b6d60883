/*
 * Runs a Boost.Asio io_context on a pool of threads and adapts a strand to the MainQueue
 * interface. Delayed tasks are strand-bound timers whose handler owns the timer object, and a
 * cancelled flag checked on the strand stops a handler that was already queued.
 */
#include "core/Runtime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace lumora {

// The work guard keeps io_.run() from returning while the queue is empty.
Runtime::Runtime(unsigned threads) : work_(boost::asio::make_work_guard(io_)) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  threads_.clear();
}

void StrandMainQueue::post(std::function<void()> task) { boost::asio::post(strand_, std::move(task)); }

namespace {
class TimerTask final : public DelayedTask, public std::enable_shared_from_this<TimerTask> {
 public:
  explicit TimerTask(const Strand& strand) : strand_(strand), timer_(strand) {}
  void start(std::chrono::milliseconds delay, std::function<void()> task) {
    timer_.expires_after(delay);
    timer_.async_wait([self = shared_from_this(), task = std::move(task)](boost::system::error_code ec) {
      // Once the timer has expired its handler is already queued with success, and timer_.cancel()
      // no longer reaches it; the flag is what stops it then.
      if (!ec && !self->cancelled_) task();
    });
  }
  void cancel() override {
    if (strand_.running_in_this_thread()) {
      cancelled_ = true;
      timer_.cancel();
      return;
    }
    // The timer is bound to the strand; hop there so cancel never races the handler.
    boost::asio::post(timer_.get_executor(), [self = shared_from_this()] {
      self->cancelled_ = true;
      self->timer_.cancel();
    });
  }

 private:
  Strand strand_;
  boost::asio::steady_timer timer_;
  bool cancelled_ = false;
};
}  // namespace

std::shared_ptr<DelayedTask> postAfter(const Strand& strand, std::chrono::milliseconds delay,
                                       std::function<void()> task) {
  // make_shared is required because start calls shared_from_this, and the handler's copy keeps the
  // task alive until it runs.
  auto timer = std::make_shared<TimerTask>(strand);
  timer->start(delay, std::move(task));
  return timer;
}

std::shared_ptr<DelayedTask> StrandMainQueue::postAfter(std::chrono::milliseconds delay,
                                                        std::function<void()> task) {
  return lumora::postAfter(strand_, delay, std::move(task));
}

}  // namespace lumora
