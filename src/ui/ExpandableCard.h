#pragma once
#include <QFrame>
#include <string>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace lumora {
class UserDefaults;
}

namespace lumora::ui {

// A card whose body folds away; its state is kept in the user defaults under
// `storageKey`, so it survives the panel closing.
class ExpandableCard : public QFrame {
  Q_OBJECT
 public:
  ExpandableCard(UserDefaults& defaults, std::string storageKey, QWidget* parent);
  void setTitle(const QString& title);
  QVBoxLayout* body() const { return bodyLayout_; }
  bool expanded() const;
  void setExpanded(bool expanded);
  QPushButton* toggle() const { return toggle_; }

 private:
  void apply();

  UserDefaults& defaults_;
  std::string key_;
  QPushButton* toggle_;
  QWidget* bodyWidget_;
  QVBoxLayout* bodyLayout_;
};

}  // namespace lumora::ui
