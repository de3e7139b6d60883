#pragma once
#include <QWidget>

#include "ui/PanelDeps.h"

#include <QFrame>

class QLabel;

namespace lumora::ui {

class PanelBridge;

// A large choice: a title over a wrapped description; the whole card clicks.
class ChoiceCard : public QFrame {
  Q_OBJECT
 public:
  explicit ChoiceCard(QWidget* parent);
  void setTexts(const QString& title, const QString& description);

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QLabel* title_;
  QLabel* description_;
};

// The first question: host or controller. Choosing stores the role, which
// starts its services.
class ModePicker : public QWidget {
  Q_OBJECT
 public:
  ModePicker(PanelDeps& deps, PanelBridge& bridge, QWidget* parent = nullptr);
  void refresh();

 private:
  PanelDeps& deps_;
  QLabel* question_;
  ChoiceCard* host_;
  ChoiceCard* controller_;
  QLabel* hint_;
};

}  // namespace lumora::ui
