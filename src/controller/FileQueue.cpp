/*
 * Sends queued paths one FileSender at a time. add() appends paths and starts the first one when
 * nothing is being sent. Each sender's finish report is posted to the main queue, where it clears
 * current_ and starts the next path. cancelAll() empties the waiting list before cancelling the
 * current sender. Progress is cut down to whole percents on the sender's strand before it is
 * posted.
 */
#include "controller/FileQueue.h"

#include "controller/StreamClient.h"
#include "core/MainQueue.h"

namespace lumora {

FileSender::Send sendingThrough(std::weak_ptr<StreamClient> client) {
  return [client = std::move(client)](StreamMessage type, Bytes payload, std::function<void(bool)> done) {
    // The client's own send answers `done`; without a client, `done` is answered with false at
    // once.
    if (auto alive = client.lock()) return alive->send(type, std::move(payload), std::move(done));
    if (done) done(false);
  };
}

std::shared_ptr<FileQueue> FileQueue::create(Runtime& runtime, MainQueue& main, FileSender::Send send, Events events) {
  return std::make_shared<FileQueue>(runtime, main, std::move(send), std::move(events));
}

FileQueue::FileQueue(Runtime& runtime, MainQueue& main, FileSender::Send send, Events events)
    : runtime_(runtime), main_(main), send_(std::move(send)), events_(std::move(events)) {}

void FileQueue::add(const std::vector<std::filesystem::path>& paths) {
  waiting_.insert(waiting_.end(), paths.begin(), paths.end());
  if (!current_) startNext();
}

void FileQueue::cancelAll() {
  waiting_.clear();
  if (current_) current_->cancel();
}

void FileQueue::startNext() {
  if (waiting_.empty()) return;
  const auto path = waiting_.front();
  waiting_.pop_front();
  const auto name = path.filename().string();
  auto sender = FileSender::create(runtime_, send_, path);
  current_ = sender;
  auto weak = weak_from_this();
  MainQueue& main = main_;  // outlives the queue; `this` may not outlive the sender
  // Holds the last percent posted; it starts at −1 so that the first report, even 0, goes out.
  auto shown = std::make_shared<int>(-1);  // on the sender's strand
  sender->start(
      [&main, weak, name, shown](FileSender::Progress progress) {
        // An empty file reports 100 at once; 300 of 1200 bytes gives 25.
        const int percent = progress.total > 0 ? int(progress.sent * 100 / progress.total) : 100;
        if (percent == *shown) return;
        *shown = percent;
        main.post([weak, name, percent] {
          if (auto self = weak.lock(); self && self->events_.progress) self->events_.progress(name, percent);
        });
      },
      [&main, weak, sender, name](FileSender::Outcome outcome, std::string why) {
        main.post([weak, sender, name, outcome, why] {
          auto self = weak.lock();
          // Ignored once the queue is gone or this sender is no longer current.
          if (!self || self->current_ != sender) return;
          self->current_.reset();
          if (self->events_.finished) self->events_.finished(name, outcome, why);
          self->startNext();
        });
      });
}

}  // namespace lumora
