/*
 * Shows whether this computer's screen sharing is on, with the service's message and a button that
 * flips it. Everything comes from deps_.sharing. The constructor wires the buttons only when that
 * service exists and hides them otherwise. refresh reads the on state, the message and the busy
 * flag each time, and shows off with no message when there is no service.
 */
#include "ui/SharingTile.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "power/SystemServices.h"
#include "prefs/L10n.h"
#include "ui/PanelStyle.h"

namespace lumora::ui {

SharingTile::SharingTile(PanelDeps& deps, QWidget* parent) : QWidget(parent), deps_(deps) {
  setObjectName("sharingTile");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* card = makeCard(this);
  outer->addWidget(card);
  title_ = makeLabel(card, "title");
  state_ = makeLabel(card);
  state_->setObjectName("sharingState");
  state_->setWordWrap(false);
  auto* top = new QHBoxLayout;
  top->addWidget(title_, 1);
  top->addWidget(state_);
  auto* layout = static_cast<QVBoxLayout*>(card->layout());
  layout->addLayout(top);
  message_ = makeLabel(card, "error");
  message_->setObjectName("sharingMessage");
  layout->addWidget(message_);
  switch_ = makeButton(card);
  switch_->setObjectName("sharingSwitch");
  openSettings_ = makeButton(card, "link");
  openSettings_->setObjectName("openSharing");
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(switch_);
  buttons->addWidget(openSettings_);
  buttons->addStretch();
  layout->addLayout(buttons);

  if (auto& sharing = deps_.sharing) {
    // Only where the desktop has a sharing page; otherwise the switch is all.
    openSettings_->setVisible(sharing->hasSharingSettings());
    // Asks for the opposite of the state read at click time, not of what the label last showed.
    connect(switch_, &QPushButton::clicked, this,
            [this] { deps_.sharing->setScreenSharing(!deps_.sharing->screenSharingOn(), {}); });
    connect(openSettings_, &QPushButton::clicked, this, [this] { deps_.sharing->openSharingSettings(); });
  } else {
    switch_->hide();
    openSettings_->hide();
  }
  refresh();
}

void SharingTile::refresh() {
  const auto& l = deps_.l10n;
  auto* sharing = deps_.sharing.get();
  const bool on = sharing && sharing->screenSharingOn();
  title_->setText(uiText(l, "client.tile.screen"));
  state_->setText(uiText(l, on ? "common.on" : "common.off"));
  // A missing message hides the label, so its empty text is never seen.
  const auto message = sharing ? sharing->message().get() : std::nullopt;
  message_->setVisible(message.has_value());
  message_->setText(QString::fromStdString(message.value_or("")));
  switch_->setText(uiText(l, on ? "common.disable" : "common.enable"));
  // Disabled while a change is in progress, or when there is no service to ask.
  switch_->setEnabled(sharing && !sharing->busy().get());
  openSettings_->setText(uiText(l, "client.openSharing"));
}

}  // namespace lumora::ui
