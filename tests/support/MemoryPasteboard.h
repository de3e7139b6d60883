#pragma once
#include <mutex>
#include <optional>
#include <string>

#include "host/Pasteboard.h"

namespace lumora::test {

// A clipboard in memory: what a user copies is `copy()`, an image `copyImage()`.
class MemoryPasteboard final : public Pasteboard {
 public:
  int64_t changeCount() override {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::optional<std::string> text() override {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void setText(const std::string& text) override { copy(text); }
  void copy(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    ++count_;
  }
  void copyImage() { copy(std::nullopt); }

 private:
  std::mutex mutex_;
  int64_t count_ = 0;
  std::optional<std::string> text_;
};

}  // namespace lumora::test
