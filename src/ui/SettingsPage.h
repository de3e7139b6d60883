/*
 * Declares the settings page widget. Its two signals are emitted straight from the back and legal
 * buttons, so navigation is left to whoever connects them.
 */
#pragma once
#include <QWidget>
#include <vector>

#include "ui/PanelDeps.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace lumora::ui {

class DisplayCard;
class ExpandableCard;
class PanelBridge;
class WakeCard;

// The settings, in their fixed order: display, application, this computer,
// shortcuts, advanced.
class SettingsPage : public QWidget {
  Q_OBJECT
 public:
  SettingsPage(PanelDeps& deps, PanelBridge& bridge, QWidget* parent = nullptr);
  // Rereads every setting and translated text; the constructor connects it to
  // PanelBridge::changed.
  void refresh();

 signals:
  void back();
  void legal();

 private:
  // Each helper creates its widget and adds it to the given layout, except addChoice, which leaves
  // grid placement to its caller.
  QLabel* addSection(const char* name);
  QPushButton* addChoice(QButtonGroup* group, QWidget* row, int id, const char* name);
  QCheckBox* addSwitch(QWidget* parent, QVBoxLayout* into, QLabel*& subtitle, const char* name);
  void applyRelayHost();

  PanelDeps& deps_;
  QPushButton* back_;
  QLabel* title_;
  // Section headings, translated again on each refresh from their key property.
  std::vector<QLabel*> sections_;
  QLabel* detailLabel_;
  QButtonGroup* detail_;
  QLabel* detailHint_;
  QLabel* languageLabel_;
  QButtonGroup* language_;
  QLabel* languageHint_;
  QCheckBox* dock_;
  QLabel* dockSubtitle_;
  QCheckBox* login_;
  QLabel* loginSubtitle_;
  QLabel* hotkeyTitle_;
  QLabel* hotkeySubtitle_;
  QButtonGroup* hotkey_;
  DisplayCard* displays_;
  WakeCard* wake_;
  ExpandableCard* shortcutsCard_;
  // The shortcut boxes in catalog order, each carrying its key.
  std::vector<QCheckBox*> shortcutSwitches_;
  QLabel* shortcutCount_;
  QLabel* shortcutHint_;
  QPushButton* shortcutReset_;
  ExpandableCard* advanced_;
  QLabel* relayTitle_;
  QLabel* relaySubtitle_;
  QLineEdit* relayHost_;
  QPushButton* relayDone_;
  QCheckBox* lan_;
  QLabel* lanSubtitle_;
  QLabel* logTitle_;
  QLabel* logSubtitle_;
  QPushButton* logOpen_;
  QLabel* aboutTitle_;
  QLabel* version_;
  QPushButton* legal_;
  // The page's own vertical layout, which addSection appends to.
  QVBoxLayout* layout_;
};

}  // namespace lumora::ui
