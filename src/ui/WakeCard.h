#pragma once
#include "ui/ExpandableCard.h"
#include "ui/PanelDeps.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;

namespace lumora::ui {

// Scheduled wake-ups: the power manager's state in one line and its settings.
// Without a power manager only the line shows (none are programmed).
class WakeCard : public ExpandableCard {
  Q_OBJECT
 public:
  WakeCard(PanelDeps& deps, QWidget* parent = nullptr);
  void refresh();

 private:
  // Programs the changed settings at once.
  void applyChanged();
  void refreshHours();

  PanelDeps& deps_;
  bool authorizing_ = false;
  QLabel* summary_;
  QLabel* message_;
  QWidget* controls_;
  QPushButton* switch_;
  QLabel* intervalTitle_;
  QLabel* intervalHint_;
  QComboBox* interval_;
  QLabel* hoursTitle_;
  QCheckBox* allDay_;
  QWidget* range_;
  QComboBox* startHour_;
  QComboBox* endHour_;
  QLabel* rangeText_;
  QLabel* windowTitle_;
  QLabel* windowHint_;
  QComboBox* window_;
  QLabel* batteryTitle_;
  QButtonGroup* battery_;
  QWidget* authRow_;
  QLabel* authTitle_;
  QLabel* authHint_;
  QPushButton* authorize_;
  QLabel* lanTitle_;
  QLabel* info_;
};

}  // namespace lumora::ui
