#pragma once
#include "ui/ExpandableCard.h"
#include "ui/PanelDeps.h"
#include "ui/WakeCard.h"

class QCheckBox;
class QLabel;

namespace lumora::ui {

// The host's displays, main one first, with the mirroring switch. Without a
// display manager it lists the screens the desktop reports and offers a rescan.
class DisplayCard : public ExpandableCard {
  Q_OBJECT
 public:
  DisplayCard(PanelDeps& deps, QWidget* parent = nullptr);
  void refresh();

 private:
  PanelDeps& deps_;
  void listScreens();
  QLabel* list_;
  QLabel* heavy_;
  QCheckBox* mirror_;
  QLabel* mirrorHint_;
  QLabel* message_;
  QPushButton* rescan_;
};

}  // namespace lumora::ui
