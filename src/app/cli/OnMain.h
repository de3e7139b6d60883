#pragma once
#include <functional>
#include <future>

#include "core/MainQueue.h"

namespace lumora::cli {

// Runs `task` on the main queue and waits until it calls its `done`.
inline void onMain(MainQueue& main, std::function<void(std::function<void()> done)> task) {
  std::promise<void> finished;
  main.post([&] { task([&] { finished.set_value(); }); });
  finished.get_future().wait();
}

}  // namespace lumora::cli
