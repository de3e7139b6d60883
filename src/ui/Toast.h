#pragma once
#include <QWidget>

namespace lumora::ui {

// A small borderless note in the top-right corner of the screen's work area,
// above other windows, that closes itself after four seconds.
class Toast : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kRightMargin = 12;
  static constexpr int kTopMargin = 6;
  static constexpr int kLifetimeMs = 4000;

  static Toast* show(const QString& title, const QString& detail);

 private:
  Toast(const QString& title, const QString& detail);
};

}  // namespace lumora::ui
