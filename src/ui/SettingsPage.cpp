/*
 * Builds the settings page top to bottom in the constructor, one titled section after another, and
 * wires each control to write its change straight into deps_ (settings, language, shortcuts,
 * defaults, the live stream or the relay link). Texts and checked states are not set while
 * building. refresh fills them all from the current values and language; it runs at the end of the
 * constructor and on every PanelBridge::changed. Section headings and shortcut rows carry a "key"
 * property that refresh translates, so adding them needs no extra refresh code.
 */
#include "ui/SettingsPage.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/PanelModel.h"
#include "controller/ShortcutCatalog.h"
#include "core/UserDefaults.h"
#include "host/StreamServer.h"
#include "log/TechLog.h"
#include "net/RelayLink.h"
#include "net/RelaySettings.h"
#include "prefs/AppSettings.h"
#include "prefs/L10n.h"
#include "prefs/ShortcutSettings.h"
#include "ui/ExpandableCard.h"
#include "ui/MachineCards.h"
#include "ui/PanelBridge.h"
#include "ui/PanelStyle.h"

#ifndef LUMORA_VERSION
// Used only when the build passes no version; it is shown on the about line as is.
#define LUMORA_VERSION "0.1"
#endif

namespace lumora::ui {

namespace {

constexpr int kNoHotkey = -1;

// Returns a zero-margin horizontal line already added to into; callers reach its QHBoxLayout
// through the returned widget's layout().
QWidget* row(QWidget* parent, QVBoxLayout* into) {
  auto* w = new QWidget(parent);
  auto* line = new QHBoxLayout(w);
  line->setContentsMargins(0, 0, 0, 0);
  into->addWidget(w);
  return w;
}

}  // namespace

SettingsPage::SettingsPage(PanelDeps& deps, PanelBridge& bridge, QWidget* parent) : QWidget(parent), deps_(deps) {
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(6);
  auto* head = row(this, layout_);
  back_ = makeButton(head, "link");
  back_->setObjectName("settingsBack");
  title_ = makeLabel(head, "title");
  head->layout()->addWidget(back_);
  head->layout()->addWidget(title_);
  // The cast holds because row always installs a QHBoxLayout; the stretch keeps the back button
  // and title at the left.
  static_cast<QHBoxLayout*>(head->layout())->addStretch();

  // Display: detail level and language.
  addSection("settings.section.display");
  auto* card = makeCard(this);
  // The cast relies on the card from makeCard having a vertical layout, which row and addSwitch
  // need as their target.
  auto* body = static_cast<QVBoxLayout*>(card->layout());
  detailLabel_ = makeLabel(card);
  body->addWidget(detailLabel_);
  detail_ = new QButtonGroup(this);
  auto* detailRow = row(card, body);
  // Each button's group id is the enum's int value, so the idClicked handlers can cast the id
  // straight back to the setting.
  addChoice(detail_, detailRow, int(AppSettings::Detail::simple), "detailSimple");
  addChoice(detail_, detailRow, int(AppSettings::Detail::detailed), "detailDetailed");
  detailHint_ = makeLabel(card, "hint");
  body->addWidget(detailHint_);
  languageLabel_ = makeLabel(card);
  body->addWidget(languageLabel_);
  language_ = new QButtonGroup(this);
  auto* langRow = row(card, body);
  addChoice(language_, langRow, int(L10n::Lang::system), "langAuto");
  addChoice(language_, langRow, int(L10n::Lang::vi), "langVi");
  addChoice(language_, langRow, int(L10n::Lang::en), "langEn");
  languageHint_ = makeLabel(card, "hint");
  body->addWidget(languageHint_);
  layout_->addWidget(card);

  // Application: taskbar entry, login item, hotkey.
  addSection("settings.section.dock");
  card = makeCard(this);
  body = static_cast<QVBoxLayout*>(card->layout());
  dock_ = addSwitch(card, body, dockSubtitle_, "dock");
  login_ = addSwitch(card, body, loginSubtitle_, "login");
  hotkeyTitle_ = makeLabel(card);
  hotkeySubtitle_ = makeLabel(card, "hint");
  body->addWidget(hotkeyTitle_);
  body->addWidget(hotkeySubtitle_);
  hotkey_ = new QButtonGroup(this);
  // Two by two: four choices in one line would widen the panel.
  auto* hotkeyGrid = new QWidget(card);
  auto* grid = new QGridLayout(hotkeyGrid);
  grid->setContentsMargins(0, 0, 0, 0);
  body->addWidget(hotkeyGrid);
  int cell = 0;
  auto place = [&](QPushButton* button) {
    // Two columns: the n-th placed button goes to row n/2, column n%2, so the third one (cell 2)
    // lands in row 1, column 0.
    grid->addWidget(button, cell / 2, cell % 2);
    ++cell;
  };
  for (const auto& info : hotkeyCombos()) {
    // The temporary name string lives until the end of this full expression, long enough for
    // setObjectName to copy it.
    auto* button = addChoice(hotkey_, hotkeyGrid, int(info.combo), ("hotkey-" + std::string(info.rawValue)).c_str());
    // Combo labels come from the catalog and are set once here; refresh does not translate them.
    button->setText(QString::fromStdString(std::string(info.label)));
    place(button);
  }
  place(addChoice(hotkey_, hotkeyGrid, kNoHotkey, "hotkey-none"));
  layout_->addWidget(card);

  // This computer.
  addSection("settings.section.machine");
  displays_ = new DisplayCard(deps, this);
  wake_ = new WakeCard(deps, this);
  layout_->addWidget(displays_);
  layout_->addWidget(wake_);

  // Shortcuts.
  addSection("settings.section.shortcuts");
  shortcutsCard_ = new ExpandableCard(deps.defaults, "lumra.expanded.settings.shortcuts", this);
  shortcutsCard_->setObjectName("shortcutsCard");
  // Each heading and box keeps its translation key as a property, and refresh reads it back for
  // the text and, on boxes, for the enabled state.
  for (const auto& group : ShortcutCatalog::groups()) {
    auto* heading = makeLabel(shortcutsCard_, "section");
    heading->setProperty("key", QString::fromStdString(group.titleKey));
    shortcutsCard_->body()->addWidget(heading);
    for (const auto& item : group.items) {
      auto* box = new QCheckBox(shortcutsCard_);
      box->setProperty("key", QString::fromStdString(item.nameKey));
      shortcutsCard_->body()->addWidget(box);
      shortcutSwitches_.push_back(box);
      connect(box, &QCheckBox::toggled, this,
              [this, id = item.nameKey](bool on) { deps_.shortcuts.setEnabled(on, id); });
    }
  }
  shortcutCount_ = makeLabel(shortcutsCard_);
  shortcutHint_ = makeLabel(shortcutsCard_, "hint");
  shortcutReset_ = makeButton(shortcutsCard_, "link");
  shortcutsCard_->body()->addWidget(shortcutCount_);
  shortcutsCard_->body()->addWidget(shortcutHint_);
  shortcutsCard_->body()->addWidget(shortcutReset_, 0, Qt::AlignLeft);
  layout_->addWidget(shortcutsCard_);

  // Advanced.
  addSection("settings.section.advanced");
  advanced_ = new ExpandableCard(deps.defaults, "lumra.expanded.settings.advanced", this);
  advanced_->setObjectName("advancedCard");
  auto* adv = advanced_->body();
  relayTitle_ = makeLabel(advanced_);
  relaySubtitle_ = makeLabel(advanced_, "hint");
  adv->addWidget(relayTitle_);
  adv->addWidget(relaySubtitle_);
  auto* relayRow = row(advanced_, adv);
  relayHost_ = new QLineEdit(relayRow);
  relayHost_->setObjectName("relayHost");
  relayHost_->setPlaceholderText(QString::fromStdString(std::string(RelaySettings::kDefaultHost)));
  // An unset host leaves the field empty, so the placeholder shows the default host.
  relayHost_->setText(QString::fromStdString(deps.defaults.string(RelaySettings::kHostKey).value_or("")));
  relayDone_ = makeButton(relayRow);
  relayDone_->setObjectName("relayDone");
  relayRow->layout()->addWidget(relayHost_);
  relayRow->layout()->addWidget(relayDone_);
  lan_ = addSwitch(advanced_, adv, lanSubtitle_, "lan");
  logTitle_ = makeLabel(advanced_);
  logSubtitle_ = makeLabel(advanced_, "hint");
  logOpen_ = makeButton(advanced_);
  adv->addWidget(logTitle_);
  adv->addWidget(logSubtitle_);
  adv->addWidget(logOpen_, 0, Qt::AlignLeft);
  aboutTitle_ = makeLabel(advanced_);
  version_ = makeLabel(advanced_, "hint");
  legal_ = makeButton(advanced_, "link");
  adv->addWidget(aboutTitle_);
  adv->addWidget(version_);
  adv->addWidget(legal_, 0, Qt::AlignLeft);
  layout_->addWidget(advanced_);
  layout_->addStretch();

  connect(back_, &QPushButton::clicked, this, &SettingsPage::back);
  connect(legal_, &QPushButton::clicked, this, &SettingsPage::legal);
  // QButtonGroup emits idClicked only on user clicks, so refresh's setChecked calls never loop
  // back into these setters.
  connect(detail_, &QButtonGroup::idClicked, this,
          [this](int id) { deps_.settings.setDetail(AppSettings::Detail(id)); });
  connect(language_, &QButtonGroup::idClicked, this, [this](int id) { deps_.l10n.setLang(L10n::Lang(id)); });
  connect(hotkey_, &QButtonGroup::idClicked, this, [this](int id) {
    deps_.settings.setHotkey(id == kNoHotkey ? std::nullopt : std::optional(HotkeyCombo(id)));
  });
  connect(dock_, &QCheckBox::toggled, this, [this](bool on) { deps_.settings.setShowInDock(on); });
  connect(login_, &QCheckBox::toggled, this, [this](bool on) { deps_.settings.setLaunchAtLogin(on); });
  connect(shortcutReset_, &QPushButton::clicked, this, [this] { deps_.shortcuts.enableAll(); });
  connect(relayDone_, &QPushButton::clicked, this, &SettingsPage::applyRelayHost);
  connect(relayHost_, &QLineEdit::returnPressed, this, &SettingsPage::applyRelayHost);
  // Stored even when no stream is running, and a running stream is switched at once as well.
  connect(lan_, &QCheckBox::toggled, this, [this](bool on) {
    deps_.defaults.setBoolean(panel::kAllowsDirectLANKey, on);
    if (deps_.stream) deps_.stream->setAllowsDirectLAN(on);
  });
  // Hands the log file's path to the desktop's default opener.
  connect(logOpen_, &QPushButton::clicked, this, [] {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(TechLog::shared().file().string())));
  });
  connect(&bridge, &PanelBridge::changed, this, &SettingsPage::refresh);
  refresh();
}

// Adds a small gap and a heading whose text refresh fills from its key; sections_ keeps the
// headings for that.
QLabel* SettingsPage::addSection(const char* name) {
  auto* label = makeLabel(this, "section");
  label->setProperty("key", name);
  layout_->addSpacing(6);
  layout_->addWidget(label);
  sections_.push_back(label);
  return label;
}

QPushButton* SettingsPage::addChoice(QButtonGroup* group, QWidget* row, int id, const char* name) {
  auto* button = makeButton(row);
  button->setCheckable(true);
  button->setObjectName(name);
  group->addButton(button, id);
  // A grid's caller places its buttons itself.
  if (auto* line = qobject_cast<QBoxLayout*>(row->layout())) line->addWidget(button);
  return button;
}

// subtitle is bound by reference to a member, so the caller's field receives the new hint label.
QCheckBox* SettingsPage::addSwitch(QWidget* parent, QVBoxLayout* into, QLabel*& subtitle, const char* name) {
  auto* box = new QCheckBox(parent);
  box->setObjectName(name);
  subtitle = makeLabel(parent, "hint");
  into->addWidget(box);
  into->addWidget(subtitle);
  return box;
}

void SettingsPage::applyRelayHost() {
  // When deps_.relay is set and yields a link, that link's live host is the current one; otherwise
  // the stored setting is.
  auto link = deps_.relay ? deps_.relay() : nullptr;
  const auto current = link ? link->host() : RelaySettings::host(deps_.defaults);
  const auto host = panel::relayHostToApply(relayHost_->text().toStdString(), current);
  // No value from relayHostToApply means there is nothing to change, so neither the defaults nor
  // the link are touched.
  if (!host) return;
  // Saved first so the host is kept even without a link; a live link then switches host and
  // reconnects right away.
  deps_.defaults.setString(RelaySettings::kHostKey, *host);
  if (link) {
    link->setHost(*host);
    link->reconnectNow();
  }
}

void SettingsPage::refresh() {
  const auto& l = deps_.l10n;
  // Blocks the three switches whose toggled handlers write settings, so setting their checked
  // state here stores nothing.
  const QSignalBlocker blockers[] = {QSignalBlocker(dock_), QSignalBlocker(login_), QSignalBlocker(lan_)};
  back_->setText("‹ " + uiText(l, "common.back"));
  title_->setText(uiText(l, "settings.title"));
  for (auto* label : sections_) label->setText(uiText(l, label->property("key").toString().toStdString()));

  detailLabel_->setText(uiText(l, "settings.detail.label"));
  detail_->button(int(AppSettings::Detail::simple))->setText(uiText(l, "settings.detail.simple"));
  detail_->button(int(AppSettings::Detail::detailed))->setText(uiText(l, "settings.detail.detailed"));
  // The group is exclusive, so checking the current value unchecks the other choice.
  detail_->button(int(deps_.settings.detail()))->setChecked(true);
  detailHint_->setText(uiText(l, "settings.detail.hint"));
  languageLabel_->setText(uiText(l, "settings.language.label"));
  language_->button(int(L10n::Lang::system))->setText(uiText(l, "settings.language.auto"));
  // Language names stay in their own language whatever the interface language is.
  language_->button(int(L10n::Lang::vi))->setText(QString::fromUtf8("Tiếng Việt"));
  language_->button(int(L10n::Lang::en))->setText("English");
  language_->button(int(l.lang()))->setChecked(true);
  languageHint_->setText(uiText(l, "settings.language.hint"));

  // A Linux desktop has a taskbar where the other system has a Dock.
  dock_->setText(uiText(l, "settings.taskbar.title"));
  dock_->setChecked(deps_.settings.showInDock());
  dockSubtitle_->setText(uiText(l, "settings.dock.subtitle"));
  login_->setText(uiText(l, "settings.login.title"));
  login_->setChecked(deps_.settings.launchAtLogin());
  loginSubtitle_->setText(uiText(l, "settings.login.subtitle"));
  hotkeyTitle_->setText(uiText(l, "settings.hotkey.title"));
  hotkeySubtitle_->setText(uiText(l, "settings.hotkey.subtitle"));
  hotkey_->button(kNoHotkey)->setText(uiText(l, "settings.hotkey.none"));
  const auto combo = deps_.settings.hotkey();
  hotkey_->button(combo ? int(*combo) : kNoHotkey)->setChecked(true);

  displays_->refresh();
  wake_->refresh();

  shortcutsCard_->setTitle(uiText(l, "settings.shortcuts.title"));
  // Translates the shortcut headings; labels without a key property, such as the count and hint,
  // are skipped and set below.
  for (auto* label : shortcutsCard_->findChildren<QLabel*>())
    if (label->property("key").isValid()) label->setText(uiText(l, label->property("key").toString().toStdString()));
  for (auto* box : shortcutSwitches_) {
    const auto key = box->property("key").toString().toStdString();
    // A blocker per box, since setChecked would otherwise call shortcuts.setEnabled with the value
    // just read.
    const QSignalBlocker blocker(box);
    box->setText(uiText(l, key));
    box->setChecked(deps_.shortcuts.isEnabled(key));
  }
  const auto hidden = deps_.shortcuts.disabled();
  // Both numbers come from the catalog: the enabled count is judged against the disabled set, the
  // total against the whole catalog.
  shortcutCount_->setText(uiText(l, "settings.shortcuts.count",
                                 {std::to_string(ShortcutCatalog::enabledCount(hidden)),
                                  std::to_string(ShortcutCatalog::totalCount())}));
  shortcutHint_->setText(uiText(l, "settings.shortcuts.hint"));
  shortcutReset_->setText(uiText(l, "settings.shortcuts.reset"));

  advanced_->setTitle(uiText(l, "settings.advanced.title"));
  relayTitle_->setText(uiText(l, "settings.relay.title"));
  relaySubtitle_->setText(uiText(l, "settings.relay.subtitle"));
  relayDone_->setText(uiText(l, "common.done"));
  lan_->setText(uiText(l, "settings.lan.title"));
  // A running stream reports its live value; otherwise the stored flag is used, and true when it
  // was never stored.
  lan_->setChecked(deps_.stream ? deps_.stream->allowsDirectLAN()
                                : deps_.defaults.boolean(panel::kAllowsDirectLANKey).value_or(true));
  lanSubtitle_->setText(uiText(l, "settings.lan.subtitle"));
  logTitle_->setText(uiText(l, "settings.log.title"));
  logSubtitle_->setText(uiText(l, "settings.log.subtitle"));
  logOpen_->setText(uiText(l, "common.open"));
  aboutTitle_->setText(uiText(l, "settings.about.title"));
  version_->setText(uiText(l, "settings.about.version", {LUMORA_VERSION}));
  legal_->setText(uiText(l, "footer.legal"));
}

}  // namespace lumora::ui
