#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "core/MainQueue.h"

namespace lumora {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// One io_context on a small thread pool; every serial queue of the program is
// a strand of it.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 2);
  ~Runtime();  // stops the pool and joins its threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  Strand makeStrand() { return boost::asio::make_strand(io_); }
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Runs `task` on `strand` after `delay` unless cancelled first. Cancelling on
// the strand itself is immediate, so a task cancelled there never runs.
std::shared_ptr<DelayedTask> postAfter(const Strand& strand, std::chrono::milliseconds delay,
                                       std::function<void()> task);

// The main queue of headless binaries: a strand of the runtime.
class StrandMainQueue final : public MainQueue {
 public:
  explicit StrandMainQueue(Runtime& runtime) : strand_(runtime.makeStrand()) {}
  void post(std::function<void()> task) override;
  std::shared_ptr<DelayedTask> postAfter(std::chrono::milliseconds delay,
                                         std::function<void()> task) override;
  const Strand& strand() const { return strand_; }

 private:
  Strand strand_;
};

}  // namespace lumora
