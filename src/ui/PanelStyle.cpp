/*
 * Holds the text lookup, the widget factories every page uses, and the one style sheet. Pages do
 * not colour widgets directly: they set a card or role property through these factories, and the
 * sheet's property selectors match it. A role with no rule in the sheet just gets the default
 * look.
 */
#include "ui/PanelStyle.h"

#include <QVBoxLayout>

#include "prefs/L10n.h"

namespace lumora::ui {

QString uiText(const L10n& l10n, std::string_view key, std::initializer_list<std::string_view> values) {
  const auto text = l10n.text(key);
  // Without values the text is used as is, so a placeholder sign in it is left untouched.
  return QString::fromStdString(values.size() ? fillPlaceholders(text, values) : text);
}

QString panelStyleSheet() {
  // The selectors on role and card match the properties the factories below set right after
  // construction, before the widgets are first polished.
  return R"(
    QWidget#panelRoot { background: #f5f6fa; }
    QFrame[card="true"] { background: white; border: 1px solid #e1e4ee; border-radius: 10px; }
    QLabel { color: #1d2433; }
    QLabel[role="title"] { font-weight: 600; font-size: 13pt; }
    QLabel[role="brand"] { font-weight: 700; font-size: 15pt; }
    QLabel[role="hint"] { color: #5f6b85; font-size: 9pt; }
    QLabel[role="section"] { color: #5f6b85; font-size: 9pt; font-weight: 600; }
    QLabel[role="value"] { font-size: 20pt; font-weight: 600; font-family: monospace; }
    QLabel[role="error"] { color: #c0392b; }
    QLabel[role="pill"] { border-radius: 9px; padding: 2px 8px; font-size: 9pt; color: white; }
    QPushButton { border: 1px solid #cdd2e0; border-radius: 6px; padding: 4px 10px; background: white; }
    QPushButton:hover { background: #eef1fb; }
    QPushButton:checked { background: #4d70f7; color: white; border-color: #4d70f7; }
    QPushButton[role="primary"] { background: #4d70f7; color: white; border-color: #4d70f7; }
    QPushButton[role="danger"] { background: #d64541; color: white; border-color: #d64541; }
    QPushButton[role="link"] { border: none; background: transparent; color: #3556d6; padding: 2px 4px; }
    QLineEdit { border: 1px solid #cdd2e0; border-radius: 6px; padding: 4px; background: white; }
  )";
}

QFrame* makeCard(QWidget* parent) {
  auto* card = new QFrame(parent);
  // Setting a bool property is what the [card="true"] selector matches.
  card->setProperty("card", true);
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(12, 10, 12, 10);
  layout->setSpacing(6);
  return card;
}

QLabel* makeLabel(QWidget* parent, const char* role) {
  auto* label = new QLabel(parent);
  // Every label wraps by default; callers that need a single line, such as the pill, turn wrapping
  // off.
  label->setWordWrap(true);
  if (role) label->setProperty("role", role);
  return label;
}

QPushButton* makeButton(QWidget* parent, const char* role) {
  auto* button = new QPushButton(parent);
  button->setCursor(Qt::PointingHandCursor);
  if (role) button->setProperty("role", role);
  return button;
}

}  // namespace lumora::ui
