#pragma once
#include <QWidget>

#include "ui/PanelDeps.h"

class QLabel;
class QPushButton;

namespace lumora::ui {

class PanelBridge;

// Privacy, network, open-source components and trademarks, with a copy button.
class LegalPage : public QWidget {
  Q_OBJECT
 public:
  LegalPage(PanelDeps& deps, PanelBridge& bridge, QWidget* parent = nullptr);
  void refresh();
  QString wholeText() const;

 signals:
  void back();

 private:
  PanelDeps& deps_;
  bool copied_ = false;
  QPushButton* back_;
  QLabel* title_;
  QLabel* body_;
  QPushButton* copy_;
};

}  // namespace lumora::ui
