#pragma once
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "power/PowerPlatform.h"

namespace lumora {

// One thread that runs blocking work in order. The destructor runs what is
// queued, then joins the thread.
class ThreadWorker final : public Worker {
 public:
  ThreadWorker();
  ~ThreadWorker() override;
  void run(std::function<void()> task) override;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace lumora
