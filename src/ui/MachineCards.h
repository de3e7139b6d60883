#pragma once
#include "ui/ExpandableCard.h"
#include "ui/PanelDeps.h"
#include "ui/WakeCard.h"

class QLabel;

namespace lumora::ui {

// The host's displays as the desktop reports them, main one first. Without a
// display manager in this build it only lists them and offers a rescan.
class DisplayCard : public ExpandableCard {
  Q_OBJECT
 public:
  DisplayCard(PanelDeps& deps, QWidget* parent = nullptr);
  void refresh();

 private:
  PanelDeps& deps_;
  QLabel* list_;
  QPushButton* rescan_;
};

}  // namespace lumora::ui
