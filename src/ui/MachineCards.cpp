#include "ui/MachineCards.h"

#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "prefs/L10n.h"
#include "ui/PanelStyle.h"

namespace lumora::ui {

DisplayCard::DisplayCard(PanelDeps& deps, QWidget* parent)
    : ExpandableCard(deps.defaults, "lumra.expanded.displays", parent), deps_(deps) {
  setObjectName("displayCard");
  list_ = makeLabel(this);
  rescan_ = makeButton(this, "link");
  body()->addWidget(list_);
  body()->addWidget(rescan_, 0, Qt::AlignLeft);
  connect(rescan_, &QPushButton::clicked, this, &DisplayCard::refresh);
  refresh();
}

void DisplayCard::refresh() {
  const auto& l = deps_.l10n;
  setTitle(uiText(l, "display.title"));
  QStringList lines;
  const auto* primary = QGuiApplication::primaryScreen();
  for (auto* screen : QGuiApplication::screens()) {
    const auto size = screen->geometry().size() * screen->devicePixelRatio();
    lines << QString("%1 — %2 × %3")
                 .arg(uiText(l, screen == primary ? "display.main" : "display.secondary"))
                 .arg(size.width())
                 .arg(size.height());
  }
  list_->setText(lines.join("\n"));
  rescan_->setText(uiText(l, "display.rescan"));
}

}  // namespace lumora::ui
