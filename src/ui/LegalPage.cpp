/*
 * Shows the legal texts as one rich-text label and copies them to the clipboard as plain text.
 * Both wholeText and refresh walk kSections in the same order and look up "legal.<section>.title"
 * and "legal.<section>.body", so a section added to the array appears on the page and in the copy
 * together. Acting on the back signal is left to whoever owns the page.
 */
#include "ui/LegalPage.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "prefs/L10n.h"
#include "ui/PanelBridge.h"
#include "ui/PanelStyle.h"

namespace lumora::ui {

namespace {
// This order is the order both on screen and in the copied text.
constexpr const char* kSections[] = {"privacy", "network", "oss", "trademark"};
}

LegalPage::LegalPage(PanelDeps& deps, PanelBridge& bridge, QWidget* parent) : QWidget(parent), deps_(deps) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* head = new QHBoxLayout;
  back_ = makeButton(this, "link");
  back_->setObjectName("legalBack");
  title_ = makeLabel(this, "title");
  head->addWidget(back_);
  head->addWidget(title_, 1);
  layout->addLayout(head);
  auto* card = makeCard(this);
  body_ = makeLabel(card);
  body_->setTextFormat(Qt::RichText);
  card->layout()->addWidget(body_);
  layout->addWidget(card);
  copy_ = makeButton(this);
  copy_->setObjectName("legalCopy");
  layout->addWidget(copy_, 0, Qt::AlignLeft);
  layout->addStretch();
  // Clears the copied mark before leaving, so the button reads copy again on the next visit after
  // a refresh.
  connect(back_, &QPushButton::clicked, this, [this] {
    copied_ = false;
    emit back();
  });
  // Refreshes right away so the button switches to the copied text without waiting for the bridge.
  connect(copy_, &QPushButton::clicked, this, [this] {
    QGuiApplication::clipboard()->setText(wholeText());
    copied_ = true;
    refresh();
  });
  connect(&bridge, &PanelBridge::changed, this, &LegalPage::refresh);
  refresh();
}

// The result is the page title, a blank line, then each section as its title, a newline and its
// body, with sections separated by blank lines.
QString LegalPage::wholeText() const {
  const auto& l = deps_.l10n;
  QStringList parts{uiText(l, "legal.title")};
  for (const char* section : kSections)
    parts << uiText(l, std::string("legal.") + section + ".title") + "\n" + uiText(l, std::string("legal.") + section + ".body");
  return parts.join("\n\n");
}

void LegalPage::refresh() {
  const auto& l = deps_.l10n;
  back_->setText("‹ " + uiText(l, "common.back"));
  title_->setText(uiText(l, "legal.title"));
  QString html;
  // Escaping stops markup characters in a translation from being read as HTML by the rich-text
  // label.
  for (const char* section : kSections)
    html += "<p><b>" + uiText(l, std::string("legal.") + section + ".title").toHtmlEscaped() + "</b><br>" +
            uiText(l, std::string("legal.") + section + ".body").toHtmlEscaped() + "</p>";
  body_->setText(html);
  copy_->setText(uiText(l, copied_ ? "legal.copied" : "legal.copy"));
}

}  // namespace lumora::ui
