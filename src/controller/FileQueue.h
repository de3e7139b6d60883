#pragma once
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controller/FileSender.h"

namespace lumora {

class MainQueue;
class StreamClient;

// Sends through `client` while it lives; a send after it is gone fails.
FileSender::Send sendingThrough(std::weak_ptr<StreamClient> client);

// Files handed over together (dropped on a window) go to the host one after
// another, as the host takes one file at a time. Lives on the main queue;
// its reports arrive there.
class FileQueue final : public std::enable_shared_from_this<FileQueue> {
 public:
  struct Events {
    // Whole percents only, so a large file does not flood the main queue.
    std::function<void(const std::string& name, int percent)> progress;
    std::function<void(const std::string& name, FileSender::Outcome, const std::string& why)> finished;
  };

  static std::shared_ptr<FileQueue> create(Runtime& runtime, MainQueue& main, FileSender::Send send, Events events);

  void add(const std::vector<std::filesystem::path>& paths);
  // Stops the file being sent (the host drops it) and forgets the others.
  void cancelAll();
  // Files waiting, the one being sent included.
  size_t count() const { return waiting_.size() + (current_ ? 1 : 0); }

  FileQueue(Runtime& runtime, MainQueue& main, FileSender::Send send, Events events);

 private:
  void startNext();

  Runtime& runtime_;
  MainQueue& main_;
  FileSender::Send send_;
  Events events_;
  std::deque<std::filesystem::path> waiting_;
  std::shared_ptr<FileSender> current_;
};

}  // namespace lumora
