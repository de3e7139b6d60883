#pragma once
#include <QFrame>
#include <functional>

#include "controller/RemoteApps.h"

class QLineEdit;
class QListWidget;
class QPushButton;

namespace lumora::ui {

// The popover of the host's applications: search, one marker per row, and
// the commands that focus, launch or show one application alone.
class RemoteAppList final : public QFrame {
 public:
  // Sends one `appCommand`; the notice text follows.
  using Command = std::function<void(const std::string& cmd, const std::string& id, const std::string& notice)>;

  RemoteAppList(QWidget* parent, Command command);
  void setRoster(const RemoteRoster& roster, const std::string& focusedApp);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  // Where each row and button shows, for scripts that click them.
  void printPoints();
  void chosen(int row);

  Command command_;
  RemoteRoster roster_;
  std::string focusedApp_;
  bool showInstalled_ = false;
  std::vector<std::pair<RemoteApp, bool>> rows_;  // the app, and whether it runs
  QLineEdit* query_;
  QListWidget* list_;
  QPushButton* alone_;
  QPushButton* whole_;
  QPushButton* more_;
};

}  // namespace lumora::ui
