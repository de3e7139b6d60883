#pragma once
#include <QFrame>

#include "app/DisconnectConfirm.h"
#include "ui/PanelDeps.h"

class QLabel;
class QPushButton;
class QTimer;

namespace lumora::ui {

// The connected controller: who, since when, which path, how much was sent,
// and the disconnect that needs a second press.
class SessionCard : public QFrame {
  Q_OBJECT
 public:
  explicit SessionCard(PanelDeps& deps, QWidget* parent = nullptr);
  void refresh();

 private:
  void pressed();

  PanelDeps& deps_;
  DisconnectConfirm confirm_;
  QLabel* peer_;
  QLabel* details_;
  QLabel* quality_;
  QPushButton* disconnect_;
  QLabel* hint_;
  QTimer* reset_;
};

}  // namespace lumora::ui
