#pragma once
#include <QWidget>
#include <optional>
#include <string>

#include "ui/PanelDeps.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace lumora {
struct RemoteDevice;
}

namespace lumora::ui {

class PanelBridge;

// The controller role: the device book as rows that open their remote screen,
// each with a menu (re-enter the code, remove, wake when it has a MAC), and the
// add sheet that validates through the book.
class ControllerView : public QWidget {
  Q_OBJECT
 public:
  ControllerView(PanelDeps& deps, PanelBridge& bridge, QWidget* parent = nullptr);
  void refresh();
  // The add sheet, or the code form for one device when `deviceID` is given.
  void showSheet(std::optional<std::string> deviceID = std::nullopt);
  QString error() const;

 private:
  void rebuildRows();
  QWidget* makeRow(const RemoteDevice& device, bool open);
  void save();
  void closeSheet();

  PanelDeps& deps_;
  QStackedWidget* pages_;
  QLabel* hint_;
  QLabel* empty_;
  QLabel* wakeNote_;
  QVBoxLayout* rows_;
  QPushButton* add_;
  // The sheet.
  std::optional<std::string> editingCodeFor_;
  QLabel* sheetTitle_;
  QLabel* nameLabel_;
  QLineEdit* name_;
  QLabel* idLabel_;
  QLineEdit* id_;
  QLabel* codeLabel_;
  QLineEdit* code_;
  QLabel* source_;
  QLabel* error_;
  QPushButton* cancel_;
  QPushButton* save_;
  std::string errorKey_;
};

}  // namespace lumora::ui
