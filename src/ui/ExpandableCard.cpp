/*
 * A titled card whose body folds away. The toggle button flips the expanded flag, which is stored
 * in the user defaults and read back on every use rather than cached. apply keeps the arrow glyph
 * and the body's visibility matching that stored flag.
 */
#include "ui/ExpandableCard.h"

#include <QPushButton>
#include <QVBoxLayout>

#include "core/UserDefaults.h"
#include "ui/PanelStyle.h"

namespace lumora::ui {

ExpandableCard::ExpandableCard(UserDefaults& defaults, std::string storageKey, QWidget* parent)
    : QFrame(parent), defaults_(defaults), key_(std::move(storageKey)) {
  setProperty("card", true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 8, 12, 8);
  toggle_ = makeButton(this, "link");
  toggle_->setStyleSheet("text-align: left; font-weight: 600;");
  layout->addWidget(toggle_);
  bodyWidget_ = new QWidget(this);
  bodyLayout_ = new QVBoxLayout(bodyWidget_);
  bodyLayout_->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(bodyWidget_);
  connect(toggle_, &QPushButton::clicked, this, [this] { setExpanded(!expanded()); });
  apply();
}

// A key that was never stored reads as collapsed.
bool ExpandableCard::expanded() const { return defaults_.boolean(key_).value_or(false); }

void ExpandableCard::setExpanded(bool expanded) {
  defaults_.setBoolean(key_, expanded);
  apply();
}

void ExpandableCard::setTitle(const QString& title) {
  // The title is kept as a property so apply can rebuild the text with the current arrow in front.
  toggle_->setProperty("title", title);
  apply();
}

void ExpandableCard::apply() {
  const bool open = expanded();
  toggle_->setText(QString(open ? "▾  " : "▸  ") + toggle_->property("title").toString());
  bodyWidget_->setVisible(open);
}

}  // namespace lumora::ui
