/*
 * Shows the host's displays inside an expandable card whose open state is kept under its own
 * defaults key. With a display manager, it lists the manager's displays, the mirroring switch and
 * any message, and redraws whenever the manager publishes new displays or a message. Without a
 * manager, or when the manager reports no displays, it falls back to the screens Qt reports.
 * Rescan and the mirror switch call into the manager when one exists and then redraw at once.
 */
#include "ui/MachineCards.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "host/DisplayManager.h"
#include "prefs/L10n.h"
#include "ui/PanelStyle.h"

namespace lumora::ui {

DisplayCard::DisplayCard(PanelDeps& deps, QWidget* parent)
    : ExpandableCard(deps.defaults, "lumra.expanded.displays", parent), deps_(deps) {
  setObjectName("displayCard");
  list_ = makeLabel(this);
  heavy_ = makeLabel(this, "hint");
  heavy_->setWordWrap(true);
  mirror_ = new QCheckBox(this);
  mirror_->setObjectName("displayMirror");
  mirrorHint_ = makeLabel(this, "hint");
  mirrorHint_->setWordWrap(true);
  message_ = makeLabel(this, "error");
  message_->setWordWrap(true);
  rescan_ = makeButton(this, "link");
  rescan_->setObjectName("displayRescan");
  for (QWidget* w : std::initializer_list<QWidget*>{list_, heavy_, mirror_, mirrorHint_, message_}) body()->addWidget(w);
  body()->addWidget(rescan_, 0, Qt::AlignLeft);
  connect(rescan_, &QPushButton::clicked, this, [this] {
    if (deps_.displays) deps_.displays->refresh();
    refresh();
  });
  connect(mirror_, &QCheckBox::clicked, this, [this](bool on) {
    if (deps_.displays) deps_.displays->setMirroring(on);
    refresh();
  });
  if (deps_.displays) {
    // The manager lives on the main queue as this card does; the card may go first.
    QPointer<DisplayCard> self(this);
    deps_.displays->displays.observe([self](const auto&) {
      if (self) self->refresh();
    });
    deps_.displays->message.observe([self](const auto&) {
      if (self) self->refresh();
    });
    // Asks the manager for a fresh list while the card is being built.
    deps_.displays->refresh();
  }
  refresh();
}

void DisplayCard::listScreens() {
  const auto& l = deps_.l10n;
  QStringList lines;
  const auto* primary = QGuiApplication::primaryScreen();
  for (auto* screen : QGuiApplication::screens()) {
    // The geometry is in device-independent pixels, and multiplying by the pixel ratio gives
    // device pixels; for example, 1440 × 900 at ratio 2 is listed as 2880 × 1800.
    const auto size = screen->geometry().size() * screen->devicePixelRatio();
    lines << QString("%1 — %2 × %3")
                 .arg(uiText(l, screen == primary ? "display.main" : "display.secondary"))
                 .arg(size.width())
                 .arg(size.height());
  }
  list_->setText(lines.join("\n"));
}

void DisplayCard::refresh() {
  const auto& l = deps_.l10n;
  setTitle(uiText(l, "display.title"));
  rescan_->setText(uiText(l, "display.rescan"));
  mirror_->setText(uiText(l, "display.mirror.title"));
  mirrorHint_->setText(uiText(l, "display.mirror.subtitle"));
  const bool managed = deps_.displays != nullptr;
  // The mirror switch and its hint only appear when there is a manager to act on.
  for (QWidget* w : std::initializer_list<QWidget*>{mirror_, mirrorHint_}) w->setVisible(managed);
  if (!managed) {
    heavy_->hide();
    message_->hide();
    // listScreens returns void, so this lists the screens and ends refresh.
    return listScreens();
  }
  const auto displays = deps_.displays->displays.get();
  QStringList lines;
  int merged = 0;
  bool mirrored = false;
  for (const auto& display : displays) {
    lines << QString("%1 — %2 × %3 · %4")
                 .arg(uiText(l, display.isMain ? "display.main" : "display.secondary"))
                 .arg(display.current.width)
                 .arg(display.current.height)
                 .arg(QString::fromStdString(display.name));
    // merged counts the displays that are not mirrored. Three displays with two of them mirrored
    // give 1, which keeps the heavy hint hidden; two unmirrored displays give 2, which shows it.
    merged += display.isMirrored ? 0 : 1;
    mirrored |= display.isMirrored;
  }
  // An empty list from the manager falls back to the screens the desktop reports.
  if (displays.empty()) return listScreens();
  list_->setText(lines.join("\n"));
  // Several displays side by side make one wide captured picture.
  heavy_->setText(uiText(l, "display.heavy"));
  heavy_->setVisible(merged > 1);
  mirror_->setChecked(mirrored);
  // Mirroring can only be switched when there are at least two displays.
  mirror_->setEnabled(displays.size() > 1);
  const auto message = deps_.displays->message.get();
  message_->setText(QString::fromStdString(message.value_or("")));
  // The message shows only when it is present and not empty.
  message_->setVisible(message.has_value() && !message->empty());
}

}  // namespace lumora::ui
