#pragma once
#include <QWidget>

#include "ui/PanelDeps.h"

class QLabel;
class QPushButton;

namespace lumora::ui {

class DisplayCard;
class PanelBridge;
class SessionCard;
class SharingTile;
class WakeCard;

// The host role: readiness, this machine's ID and passcode, and at the
// detailed level the screen-sharing and stream tiles, metrics and machine cards; the session card
// while a controller is connected.
class HostView : public QWidget {
  Q_OBJECT
 public:
  HostView(PanelDeps& deps, PanelBridge& bridge, QWidget* parent = nullptr);
  void refresh();
  bool passcodeShown() const { return showPasscode_; }

 private:
  PanelDeps& deps_;
  bool showPasscode_ = false;
  bool copied_ = false;
  QLabel* ready_;
  QLabel* registration_;
  QLabel* idLabel_;
  QLabel* id_;
  QLabel* fingerprint_;
  QPushButton* copy_;
  QLabel* passcodeLabel_;
  QLabel* passcode_;
  QPushButton* showHide_;
  QPushButton* newPasscode_;
  QLabel* hint_;
  QWidget* streamTile_;
  QLabel* streamTitle_;
  QLabel* streamState_;
  QLabel* metrics_;
  SessionCard* session_;
  SharingTile* sharing_;
  DisplayCard* displays_;
  WakeCard* wake_;
};

}  // namespace lumora::ui
