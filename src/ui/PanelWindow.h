#pragma once
#include <QWidget>

#include "ui/PanelDeps.h"

class QButtonGroup;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;

namespace lumora::ui {

class ControllerView;
class HostView;
class LegalPage;
class ModePicker;
class PanelBridge;
class SettingsPage;

// The panel: brand header with the mode's tagline and the pairing-server pill,
// the host/controller slider, the mode's view (or settings, or legal), footer.
class PanelWindow : public QWidget {
  Q_OBJECT
 public:
  enum class Page { mode, settings, legal };

  PanelWindow(PanelDeps& deps, PanelBridge& bridge, QWidget* parent = nullptr);
  void refresh();
  void showPage(Page page);
  Page page() const { return page_; }
  // Shown, raised and given the keyboard.
  void bringToFront();

  // The page shown: the picker, a mode's view, settings or legal.
  QWidget* currentPage() const { return current_; }
  ModePicker* picker() const { return picker_; }
  HostView* hostView() const { return host_; }
  ControllerView* controllerView() const { return controller_; }
  SettingsPage* settingsPage() const { return settings_; }
  LegalPage* legalPage() const { return legal_; }

 private:
  PanelDeps& deps_;
  Page page_ = Page::mode;
  QLabel* mark_;
  QLabel* brand_;
  QLabel* tagline_;
  QLabel* pill_;
  QWidget* slider_;
  QButtonGroup* modes_;
  QScrollArea* scroll_;
  QWidget* stack_;
  QWidget* current_ = nullptr;
  ModePicker* picker_;
  HostView* host_;
  ControllerView* controller_;
  SettingsPage* settings_;
  LegalPage* legal_;
  QPushButton* footerSettings_;
  QPushButton* footerLegal_;
  QPushButton* footerQuit_;
};

}  // namespace lumora::ui
