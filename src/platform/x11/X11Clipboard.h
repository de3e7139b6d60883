#pragma once
#include <memory>
#include <string>
#include <variant>

#include "host/Pasteboard.h"

namespace lumora {

// The CLIPBOARD selection of one X display, through a connection and an
// event thread of its own. Reads UTF8_STRING (else STRING); serves
// UTF8_STRING, STRING and TEXT from an owner window that keeps answering
// until another client takes the selection; large texts go by INCR both ways.
// The change count follows XFixes selection-owner notifications.
class X11Clipboard final : public Pasteboard {
 public:
  // `display` empty: $DISPLAY. A sentence saying why when it cannot connect.
  static std::variant<std::shared_ptr<X11Clipboard>, std::string> open(const std::string& display);
  ~X11Clipboard() override;

  int64_t changeCount() override;
  std::optional<std::string> text() override;
  void setText(const std::string& text) override;

  struct Impl;
  explicit X11Clipboard(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora
