#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace lumora {

// The desktop's clipboard as the clipboard sync sees it: a change counter,
// the plain text, and a way to put text there. Host and controller each use
// the one of their own display. Safe to call from any thread; text() may
// wait for another program to hand its text over (bounded).
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Grows whenever the clipboard gets new content, whoever put it there;
  // after setText() returns it already counts that change.
  virtual int64_t changeCount() = 0;
  // The clipboard's plain text; nothing when it holds none (an image, files,
  // or no owner at all).
  virtual std::optional<std::string> text() = 0;
  virtual void setText(const std::string& text) = 0;
};

}  // namespace lumora
