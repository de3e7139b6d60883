/*
 * Shows the one connected controller's session and makes its disconnect button need two presses.
 * The constructor builds the labels once and then calls refresh, which fills every text from
 * deps_.stream and from confirm_. pressed hands each click to confirm_ and then either kicks the
 * client or starts the single-shot reset_ timer. That timer's timeout calls refresh again, so the
 * button wording falls back once the confirm window has passed.
 */
#include "ui/SessionCard.h"

#include <QLayout>
#include <QPushButton>
#include <QTimer>

#include "app/PanelModel.h"
#include "core/TimeText.h"
#include "host/StreamServer.h"
#include "prefs/L10n.h"
#include "ui/PanelStyle.h"

namespace lumora::ui {

SessionCard::SessionCard(PanelDeps& deps, QWidget* parent) : QFrame(parent), deps_(deps) {
  setProperty("card", true);
  setObjectName("sessionCard");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 10, 12, 10);
  peer_ = makeLabel(this, "title");
  details_ = makeLabel(this, "hint");
  quality_ = makeLabel(this, "hint");
  disconnect_ = makeButton(this, "danger");
  disconnect_->setObjectName("sessionDisconnect");
  hint_ = makeLabel(this, "hint");
  for (QWidget* w : {static_cast<QWidget*>(peer_), static_cast<QWidget*>(details_), static_cast<QWidget*>(quality_),
                     static_cast<QWidget*>(disconnect_), static_cast<QWidget*>(hint_)})
    layout->addWidget(w);
  // Single-shot and precise: it gives one refresh just after the confirm window closes, not a
  // repeating poll.
  reset_ = new QTimer(this);
  reset_->setSingleShot(true);
  reset_->setTimerType(Qt::PreciseTimer);
  connect(reset_, &QTimer::timeout, this, &SessionCard::refresh);
  connect(disconnect_, &QPushButton::clicked, this, &SessionCard::pressed);
  refresh();
}

void SessionCard::pressed() {
  // press judges from the click time whether this is the confirming press, and only that result
  // reaches kickClient; with no stream it does nothing.
  if (confirm_.press(DisconnectConfirm::Clock::now()) == DisconnectConfirm::Action::disconnect) {
    if (deps_.stream) deps_.stream->kickClient();
  } else {
    // A little after the wait ends, so the card finds it over.
    reset_->start(std::chrono::duration_cast<std::chrono::milliseconds>(DisconnectConfirm::kResetAfter) +
                  std::chrono::milliseconds(50));
  }
  // Runs on both branches so the button and hint switch to the armed or plain wording at once.
  refresh();
}

void SessionCard::refresh() {
  const auto& l = deps_.l10n;
  auto& stream = deps_.stream;
  // With no stream every label keeps the text it had, which is empty right after construction.
  if (!stream) return;
  const auto peer = stream->clientDescription.get();
  peer_->setText(QString::fromStdString(peer.value_or(l.text("toast.unknownPeer"))));
  QStringList parts;
  // The start time is added only when known, so a session without one shows three parts instead of
  // four.
  if (auto since = stream->clientSince.get()) parts << QString::fromStdString(localHourMinute(*since));
  parts << uiText(l, stream->clientViaRelay.get() ? "toast.viaRelay" : "toast.viaDirect");
  parts << QString::fromStdString(panel::byteCount(stream->bytesSent.get()));
  parts << uiText(l, "client.metric.frames", {std::to_string(stream->framesSent.get())});
  details_->setText(parts.join("  ·  "));
  const auto quality = stream->qualityNote.get();
  quality_->setText(QString::fromStdString(quality));
  // An empty note hides the line rather than leaving a blank gap.
  quality_->setVisible(!quality.empty());
  const bool armed = confirm_.armed(DisconnectConfirm::Clock::now());
  disconnect_->setText(uiText(l, armed ? "client.session.disconnect.confirm" : "client.session.disconnect"));
  hint_->setText(uiText(l, armed ? "client.session.disconnect.confirmHint" : "client.session.disconnect.hint"));
}

}  // namespace lumora::ui
