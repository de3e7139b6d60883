#pragma once
#include <QWidget>

#include "ui/PanelDeps.h"

class QLabel;
class QPushButton;

namespace lumora::ui {

// The desktop's own VNC service: whether it answers, a switch, and the
// desktop's sharing settings where it has a page for them. Without the
// service the tile only says it is off.
class SharingTile : public QWidget {
  Q_OBJECT
 public:
  SharingTile(PanelDeps& deps, QWidget* parent = nullptr);
  void refresh();

 private:
  PanelDeps& deps_;
  QLabel* title_;
  QLabel* state_;
  QLabel* message_;
  QPushButton* switch_;
  QPushButton* openSettings_;
};

}  // namespace lumora::ui
