/*
 * Builds the host page once, then redraws every label from the shared dependencies on each
 * refresh. The constructor lays out the readiness and relay registration lines, an ID card with
 * copy, fingerprint and passcode controls, a hint, the session card, the sharing tile, a stream
 * tile, and the display and wake cards, then wires the buttons. Each changed signal from the
 * bridge calls refresh, which rereads the stream server, relay link, identity and settings. The
 * only state the view keeps itself is the copy tick and whether the passcode is shown.
 */
#include "ui/HostView.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/PanelModel.h"
#include "host/StreamServer.h"
#include "identity/DeviceIdentity.h"
#include "identity/KeyFingerprint.h"
#include "net/RelayLink.h"
#include "prefs/AppSettings.h"
#include "prefs/L10n.h"
#include "ui/MachineCards.h"
#include "ui/PanelBridge.h"
#include "ui/PanelStyle.h"
#include "ui/SessionCard.h"
#include "ui/SharingTile.h"

namespace lumora::ui {

// deps_ is held by reference, so the panel deps must outlive this view.
HostView::HostView(PanelDeps& deps, PanelBridge& bridge, QWidget* parent) : QWidget(parent), deps_(deps) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  ready_ = makeLabel(this, "title");
  registration_ = makeLabel(this, "hint");
  registration_->setObjectName("registration");
  layout->addWidget(ready_);
  layout->addWidget(registration_);

  auto* idCard = makeCard(this);
  idLabel_ = makeLabel(idCard, "hint");
  id_ = makeLabel(idCard, "value");
  id_->setObjectName("hostID");
  id_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  copy_ = makeButton(idCard, "link");
  copy_->setObjectName("copyID");
  auto* idRow = new QHBoxLayout;
  idRow->addWidget(id_, 1);
  idRow->addWidget(copy_);
  idCard->layout()->addWidget(idLabel_);
  // makeCard gives the card a QVBoxLayout, and the downcast is what allows a horizontal row to be
  // nested, because the plain QLayout interface has no addLayout.
  static_cast<QVBoxLayout*>(idCard->layout())->addLayout(idRow);
  // Read out to a controller's user, who sees the same digits at first contact.
  fingerprint_ = makeLabel(idCard, "hint");
  fingerprint_->setObjectName("hostFingerprint");
  fingerprint_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  idCard->layout()->addWidget(fingerprint_);

  passcodeLabel_ = makeLabel(idCard, "hint");
  passcode_ = makeLabel(idCard, "value");
  passcode_->setObjectName("passcode");
  showHide_ = makeButton(idCard);
  showHide_->setObjectName("showPasscode");
  newPasscode_ = makeButton(idCard);
  newPasscode_->setObjectName("newPasscode");
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(showHide_);
  buttons->addWidget(newPasscode_);
  buttons->addStretch();
  idCard->layout()->addWidget(passcodeLabel_);
  idCard->layout()->addWidget(passcode_);
  static_cast<QVBoxLayout*>(idCard->layout())->addLayout(buttons);
  layout->addWidget(idCard);
  hint_ = makeLabel(this, "hint");
  layout->addWidget(hint_);

  session_ = new SessionCard(deps, this);
  layout->addWidget(session_);

  sharing_ = new SharingTile(deps, this);
  layout->addWidget(sharing_);
  auto* tile = makeCard(this);
  streamTile_ = tile;
  streamTitle_ = makeLabel(tile, "title");
  streamState_ = makeLabel(tile);
  streamState_->setObjectName("streamState");
  metrics_ = makeLabel(tile, "hint");
  for (QWidget* w : {static_cast<QWidget*>(streamTitle_), static_cast<QWidget*>(streamState_),
                     static_cast<QWidget*>(metrics_)})
    tile->layout()->addWidget(w);
  layout->addWidget(tile);
  displays_ = new DisplayCard(deps, this);
  wake_ = new WakeCard(deps, this);
  layout->addWidget(displays_);
  layout->addWidget(wake_);
  layout->addStretch();

  // Copies id(), not the formattedID() text the label shows. The button can only be clicked while
  // an ID is shown, because refresh disables it when the formatted ID is empty, and that includes
  // the case of a missing identity.
  connect(copy_, &QPushButton::clicked, this, [this] {
    QGuiApplication::clipboard()->setText(QString::fromStdString(deps_.identity->id()));
    copied_ = true;
    refresh();
  });
  // The setting lives only in this view; refresh passes it to panel::passcodeText, which gives
  // either the passcode or its masked form.
  connect(showHide_, &QPushButton::clicked, this, [this] {
    showPasscode_ = !showPasscode_;
    refresh();
  });
  // There is no refresh here: the new passcode reaches the label through the bridge, which
  // observes the identity's passcode field and emits changed.
  connect(newPasscode_, &QPushButton::clicked, this, [this] { deps_.identity->regeneratePasscode(); });
  connect(&bridge, &PanelBridge::changed, this, &HostView::refresh);
  // Fills the view at once, because the bridge only fires after a published value changes.
  refresh();
}

void HostView::refresh() {
  const auto& l = deps_.l10n;
  auto& stream = deps_.stream;
  // A missing stream server counts as not running, so the heading stays on the preparing text.
  const bool running = stream && stream->isRunning.get();
  ready_->setText(uiText(l, running ? "client.ready" : "client.preparing"));
  // relay is a factory that yields null until the link exists, and both a missing factory and a
  // null link show the off registration text.
  auto link = deps_.relay ? deps_.relay() : nullptr;
  const auto kind = link ? link->status().get().kind : panel::LinkKind::off;
  registration_->setText(uiText(l, panel::registrationKey(kind)));

  idLabel_->setText(uiText(l, "client.id.label"));
  const auto id = deps_.identity ? deps_.identity->formattedID() : std::string();
  // With no identity or an empty ID, a dash placeholder is shown and the copy button is disabled
  // below.
  id_->setText(id.empty() ? QString("— — —") : QString::fromStdString(id));
  copy_->setText((copied_ ? QString("✓ ") : QString()) + uiText(l, "client.copyID"));
  copy_->setEnabled(!id.empty());
  // The fingerprint line appears only when the identity has a public key; the second argument to
  // fingerprintLine is true only when the effective language is English.
  const auto key = deps_.identity ? deps_.identity->publicKey() : std::nullopt;
  fingerprint_->setVisible(key.has_value());
  if (key)
    fingerprint_->setText(QString::fromStdString(fingerprintLine(keyFingerprint(*key), l.effectiveLang() == L10n::Lang::en)));
  passcodeLabel_->setText(uiText(l, "client.passcode.label"));
  // A missing identity hands an empty passcode to passcodeText.
  passcode_->setText(QString::fromStdString(
      panel::passcodeText(deps_.identity ? deps_.identity->passcode() : std::string(), showPasscode_)));
  showHide_->setText(uiText(l, showPasscode_ ? "client.hidePasscode" : "client.showPasscode"));
  newPasscode_->setText(uiText(l, "client.newPasscode"));
  hint_->setText(uiText(l, "client.hint"));

  // The session card shows only while the stream server has a connected client, but it is
  // refreshed even when hidden, so it is already current when it appears.
  session_->setVisible(stream && stream->hasClient());
  session_->refresh();

  // The sharing, stream, display and wake tiles show only at the detailed level; the simpler level
  // keeps readiness, ID, passcode, hint and session.
  const bool detailed = deps_.settings.detail() == AppSettings::Detail::detailed;
  sharing_->setVisible(detailed);
  sharing_->refresh();
  // Besides the detailed level, the stream tile also needs a stream server.
  streamTile_->setVisible(detailed && stream);
  displays_->setVisible(detailed);
  wake_->setVisible(detailed);
  // The tile texts are set only when a server exists. The metrics line joins two texts with a dot;
  // for example, 1200 frames on port 7000 gives the frames text filled with "1200", then "  ·  ",
  // then the port text filled with "7000".
  if (stream) {
    streamTitle_->setText(uiText(l, "client.tile.stream"));
    streamState_->setText(uiText(l, stream->hasClient() ? "client.tile.stream.serving" : "client.tile.stream.waiting"));
    metrics_->setText(uiText(l, "client.metric.frames", {std::to_string(stream->framesSent.get())}) + "  ·  " +
                      uiText(l, "client.metric.port", {std::to_string(stream->port())}));
  }
  displays_->refresh();
  wake_->refresh();
}

}  // namespace lumora::ui
