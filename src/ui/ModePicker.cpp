/*
 * Asks whether this machine hosts or controls, offered as two clickable cards. ChoiceCard turns a
 * mouse release inside itself into clicked. ModePicker maps the host card to AppMode::client and
 * the controller card to AppMode::remote, and hands the choice to the coordinator. The texts are
 * reread on every bridge change, so a language switch shows at once.
 */
#include "ui/ModePicker.h"

#include <QMouseEvent>
#include <QVBoxLayout>

#include "app/Coordinator.h"
#include "prefs/L10n.h"
#include "ui/PanelBridge.h"
#include "ui/PanelStyle.h"

namespace lumora::ui {

ChoiceCard::ChoiceCard(QWidget* parent) : QFrame(parent) {
  setProperty("card", true);
  setCursor(Qt::PointingHandCursor);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(14, 12, 14, 12);
  title_ = makeLabel(this, "title");
  description_ = makeLabel(this, "hint");
  layout->addWidget(title_);
  layout->addWidget(description_);
}

void ChoiceCard::setTexts(const QString& title, const QString& description) {
  title_->setText(title);
  description_->setText(description);
}

// Emitting only when the release lands inside the card means a press dragged off the card cancels
// the choice.
void ChoiceCard::mouseReleaseEvent(QMouseEvent* event) {
  QFrame::mouseReleaseEvent(event);
  if (rect().contains(event->position().toPoint())) emit clicked();
}

ModePicker::ModePicker(PanelDeps& deps, PanelBridge& bridge, QWidget* parent) : QWidget(parent), deps_(deps) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  question_ = makeLabel(this, "title");
  layout->addWidget(question_);
  // Looping over the addresses of the two members creates both cards in one pass, host first, so
  // the host card sits above the controller card.
  for (auto** button : {&host_, &controller_}) {
    *button = new ChoiceCard(this);
    layout->addWidget(*button);
  }
  host_->setObjectName("pickHost");
  controller_->setObjectName("pickController");
  hint_ = makeLabel(this, "hint");
  layout->addWidget(hint_);
  layout->addStretch();
  // The page is not switched here; the window shows the page for the stored role when it refreshes
  // on the bridge's signal.
  connect(host_, &ChoiceCard::clicked, this, [this] { deps_.coordinator.changeRole(AppMode::client); });
  connect(controller_, &ChoiceCard::clicked, this, [this] { deps_.coordinator.changeRole(AppMode::remote); });
  connect(&bridge, &PanelBridge::changed, this, &ModePicker::refresh);
  refresh();
}

void ModePicker::refresh() {
  const auto& l = deps_.l10n;
  question_->setText(uiText(l, "picker.question"));
  host_->setTexts(uiText(l, "picker.client.title"), uiText(l, "picker.client.desc"));
  controller_->setTexts(uiText(l, "picker.remote.title"), uiText(l, "picker.remote.desc"));
  hint_->setText(uiText(l, "picker.hint"));
}

}  // namespace lumora::ui
