/*
 * Keeps the local pasteboard and the peer's clipboard text in step on one strand. startWatching
 * takes the current change count as seen and arms a timer; each tick re-arms first, then sends
 * text only when the change count moved and the text is non-empty, new and under the character
 * limit. A watch number is bumped by each start and stop, so a timer armed for an earlier watch
 * does nothing even if its cancel comes too late. setText writes the peer's text and records it as
 * seen, so it is never echoed.
 */
#include "host/ClipboardSync.h"

#include <boost/asio/post.hpp>

#include "core/Graphemes.h"
#include "log/TechLog.h"

namespace lumora {

std::shared_ptr<ClipboardSync> ClipboardSync::create(Runtime& runtime, std::shared_ptr<Pasteboard> pasteboard,
                                                     Config config, Timers& timers) {
  return std::make_shared<ClipboardSync>(runtime, std::move(pasteboard), config, timers);
}

ClipboardSync::ClipboardSync(Runtime& runtime, std::shared_ptr<Pasteboard> pasteboard, Config config, Timers& timers)
    : pasteboard_(std::move(pasteboard)), config_(config), timers_(timers), strand_(runtime.makeStrand()) {}

void ClipboardSync::startWatching(std::function<void(std::string)> sendText) {
  boost::asio::post(strand_, [weak = weak_from_this(), sendText = std::move(sendText)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    if (self->timer_) self->timer_->cancel();
    self->send_ = std::move(sendText);
    self->lastChange_ = self->pasteboard_->changeCount();
    // A new watch number, so any tick still queued from a previous watch returns at once.
    self->arm(++self->watch_);
  });
}

void ClipboardSync::stopWatching() {
  boost::asio::post(strand_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    ++self->watch_;
    if (self->timer_) self->timer_->cancel();
    self->timer_.reset();
    self->send_ = nullptr;
  });
}

void ClipboardSync::arm(uint64_t watch) {
  timer_ = timers_.after(strand_, config_.period, [weak = weak_from_this(), watch] {
    if (auto self = weak.lock()) self->tick(watch);
  });
}

void ClipboardSync::tick(uint64_t watch) {
  if (watch != watch_) return;
  // Re-armed before the early returns below, so polling continues whatever this tick finds.
  arm(watch);
  const auto change = pasteboard_->changeCount();
  if (change == lastChange_) return;
  lastChange_ = change;
  auto text = pasteboard_->text();
  if (!text || text->empty() || *text == lastText_) return;
  const auto characters = graphemeCount(*text, kCharacterLimit);
  // lastChange_ has already moved, so an over-long text is not retried until the next copy.
  if (characters >= kCharacterLimit) return;
  lastText_ = *text;
  if (config_.logs) logLine("gửi clipboard sang khách: " + std::to_string(characters) + " ký tự");
  if (send_) send_(std::move(*text));
}

void ClipboardSync::setText(const std::string& text) {
  boost::asio::post(strand_, [weak = weak_from_this(), text] {
    auto self = weak.lock();
    if (!self) return;
    if (self->config_.logs) logLine("nhận clipboard từ khách: " + std::to_string(graphemeCount(text)) + " ký tự");
    // Empty text, or the text last sent or received, is not written.
    if (text.empty() || text == self->lastText_) return;
    self->lastText_ = text;
    self->pasteboard_->setText(text);
    // Taken as seen, so the next tick does not send it back.
    self->lastChange_ = self->pasteboard_->changeCount();
  });
}

}  // namespace lumora
