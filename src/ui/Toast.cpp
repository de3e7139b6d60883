/*
 * Shows a self-deleting note. show() creates it, sizes it and places it at the top-right of the
 * primary screen's work area. The constructor's timer then closes it, which also frees it.
 */
#include "ui/Toast.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/PanelStyle.h"

namespace lumora::ui {

Toast::Toast(const QString& title, const QString& detail)
    : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus) {
  setObjectName("toast");
  // Not drawn (there is no frame), but read by scripts and assistive tools.
  setWindowTitle(title + " — " + detail);
  // Together with the timed close() below, this frees the toast; with no parent, nothing else
  // would.
  setAttribute(Qt::WA_DeleteOnClose);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setStyleSheet("QWidget#toast { background: #1d2433; } QLabel { color: white; }");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(14, 10, 14, 10);
  auto* heading = new QLabel(title, this);
  heading->setStyleSheet("font-weight: 600;");
  auto* text = new QLabel(detail, this);
  text->setWordWrap(true);
  text->setMaximumWidth(300);
  layout->addWidget(heading);
  layout->addWidget(text);
  QTimer::singleShot(kLifetimeMs, this, &QWidget::close);
}

Toast* Toast::show(const QString& title, const QString& detail) {
  auto* toast = new Toast(title, detail);
  toast->adjustSize();
  const auto area = QGuiApplication::primaryScreen()->availableGeometry();
  // right() is the last pixel column, hence the +1. On an area 1920 wide starting at x 0, a toast
  // 300 wide lands at x 1920 − 12 − 300 = 1608.
  toast->move(area.right() + 1 - kRightMargin - toast->width(), area.top() + kTopMargin);
  toast->QWidget::show();
  toast->raise();
  return toast;
}

}  // namespace lumora::ui
