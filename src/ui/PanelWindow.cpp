/*
 * The panel's one window: a header with the status mark, brand, tagline and relay pill, a
 * two-segment role slider, a scrolled column of pages, and a footer. Every page is built once and
 * stays in the column. refresh hides all but the page chosen from page_ and the stored mode, so
 * navigating only means changing page_ and refreshing. The slider and ModePicker both change the
 * role through the coordinator, and the bridge's changed signal redraws the window and each page
 * separately.
 */
#include "ui/PanelWindow.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/Coordinator.h"
#include "app/PanelModel.h"
#include "net/RelayLink.h"
#include "prefs/L10n.h"
#include "ui/ControllerView.h"
#include "ui/HostView.h"
#include "ui/LegalPage.h"
#include "ui/ModePicker.h"
#include "ui/PanelBridge.h"
#include "ui/PanelStyle.h"
#include "ui/SettingsPage.h"
#include "ui/TrayIcon.h"

namespace lumora::ui {

PanelWindow::PanelWindow(PanelDeps& deps, PanelBridge& bridge, QWidget* parent) : QWidget(parent), deps_(deps) {
  setObjectName("panelRoot");
  setWindowTitle("Lumora");
  setStyleSheet(panelStyleSheet());
  // Without this attribute, the background rule for #panelRoot would not paint on a plain QWidget.
  setAttribute(Qt::WA_StyledBackground);
  setFixedWidth(kPanelWidth);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 8);
  layout->setSpacing(8);

  auto* header = new QHBoxLayout;
  mark_ = new QLabel(this);
  // This is replaced by the icon for the real relay state in the refresh at the end of the
  // constructor.
  mark_->setPixmap(drawStatusIcon(36, RelayLink::Status::Kind::online));
  auto* names = new QVBoxLayout;
  names->setSpacing(0);
  brand_ = makeLabel(this, "brand");
  brand_->setText("Lumora");
  tagline_ = makeLabel(this, "hint");
  tagline_->setObjectName("tagline");
  names->addWidget(brand_);
  names->addWidget(tagline_);
  pill_ = makeLabel(this, "pill");
  pill_->setObjectName("pill");
  // The pill stays on one line so its rounded background fits tightly around the text.
  pill_->setWordWrap(false);
  header->addWidget(mark_);
  header->addLayout(names, 1);
  header->addWidget(pill_, 0, Qt::AlignTop);
  layout->addLayout(header);

  slider_ = new QWidget(this);
  auto* segments = new QHBoxLayout(slider_);
  segments->setContentsMargins(0, 0, 0, 0);
  segments->setSpacing(0);
  modes_ = new QButtonGroup(this);
  // The button IDs are the AppMode values, so idClicked delivers the mode and refresh can look up
  // a button by mode.
  for (auto [mode, name] : {std::pair{AppMode::client, "sliderHost"}, std::pair{AppMode::remote, "sliderController"}}) {
    auto* segment = makeButton(slider_);
    segment->setCheckable(true);
    segment->setObjectName(name);
    modes_->addButton(segment, int(mode));
    segments->addWidget(segment);
  }
  layout->addWidget(slider_);

  // stack_ has no parent until setWidget takes it and reparents it to the scroll area.
  stack_ = new QWidget;
  auto* pages = new QVBoxLayout(stack_);
  pages->setContentsMargins(0, 0, 0, 0);
  // The pages get no parent here; adding them to the pages layout reparents them into stack_.
  picker_ = new ModePicker(deps, bridge);
  host_ = new HostView(deps, bridge);
  controller_ = new ControllerView(deps, bridge);
  settings_ = new SettingsPage(deps, bridge);
  legal_ = new LegalPage(deps, bridge);
  for (QWidget* page : {static_cast<QWidget*>(picker_), static_cast<QWidget*>(host_),
                        static_cast<QWidget*>(controller_), static_cast<QWidget*>(settings_),
                        static_cast<QWidget*>(legal_)})
    pages->addWidget(page);
  scroll_ = new QScrollArea(this);
  scroll_->setWidget(stack_);
  // A resizable widget makes the column follow the viewport's width, and the horizontal bar is off
  // because the window's width is fixed.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setMinimumHeight(460);
  scroll_->viewport()->setAutoFillBackground(false);
  stack_->setAutoFillBackground(false);
  layout->addWidget(scroll_, 1);

  auto* footer = new QHBoxLayout;
  footerSettings_ = makeButton(this, "link");
  footerSettings_->setObjectName("footerSettings");
  footerLegal_ = makeButton(this, "link");
  footerLegal_->setObjectName("footerLegal");
  footerQuit_ = makeButton(this, "link");
  footerQuit_->setObjectName("footerQuit");
  footer->addWidget(footerSettings_);
  footer->addWidget(footerLegal_);
  footer->addStretch();
  footer->addWidget(footerQuit_);
  layout->addLayout(footer);

  connect(modes_, &QButtonGroup::idClicked, this, [this](int mode) {
    // The role is only changed when it differs from the stored one, so clicking the current
    // segment just leaves the settings or legal page.
    if (AppMode(mode) != deps_.coordinator.modeStore().mode()) deps_.coordinator.changeRole(AppMode(mode));
    // Page::mode stands for the page of the current role, and refresh resolves it to the picker,
    // host or controller page.
    showPage(Page::mode);
  });
  connect(footerSettings_, &QPushButton::clicked, this, [this] { showPage(Page::settings); });
  connect(footerLegal_, &QPushButton::clicked, this, [this] { showPage(Page::legal); });
  connect(footerQuit_, &QPushButton::clicked, this, [this] {
    if (deps_.quit) deps_.quit();
  });
  connect(settings_, &SettingsPage::back, this, [this] { showPage(Page::mode); });
  connect(settings_, &SettingsPage::legal, this, [this] { showPage(Page::legal); });
  connect(legal_, &LegalPage::back, this, [this] { showPage(Page::mode); });
  connect(&bridge, &PanelBridge::changed, this, &PanelWindow::refresh);
  refresh();
}

void PanelWindow::showPage(Page page) {
  page_ = page;
  refresh();
  // Every page change starts scrolled to the top.
  scroll_->verticalScrollBar()->setValue(0);
}

void PanelWindow::bringToFront() {
  show();
  // Clears only the minimized flag and keeps the other state flags, then raises and activates the
  // window.
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  raise();
  activateWindow();
}

void PanelWindow::refresh() {
  const auto& l = deps_.l10n;
  const auto mode = deps_.coordinator.modeStore().mode();
  tagline_->setText(uiText(l, mode == AppMode::remote ? "app.tagline.remote" : "app.tagline.client"));
  auto link = deps_.relay ? deps_.relay() : nullptr;
  const auto kind = link ? link->status().get().kind : panel::LinkKind::off;
  pill_->setText(uiText(l, panel::pillKey(kind)));
  pill_->setStyleSheet(QString("background: %1;").arg(statusDotColour(kind).name()));
  mark_->setPixmap(drawStatusIcon(36, kind));

  modes_->button(int(AppMode::client))->setText(uiText(l, "picker.client.title"));
  modes_->button(int(AppMode::remote))->setText(uiText(l, "picker.remote.title"));
  // For any mode other than client and remote, no button matches, so both segments are unchecked.
  // An exclusive group will not uncheck its checked button, which is why exclusivity is switched
  // off around each uncheck.
  if (auto* checked = modes_->button(int(mode))) checked->setChecked(true);
  else for (auto* b : modes_->buttons()) {
    modes_->setExclusive(false);
    b->setChecked(false);
    modes_->setExclusive(true);
  }

  // The settings and legal pages take priority over the role; otherwise client shows the host
  // page, remote shows the controller page, and any other mode leaves the picker.
  QWidget* current = picker_;
  if (page_ == Page::settings) current = settings_;
  else if (page_ == Page::legal) current = legal_;
  else if (mode == AppMode::client) current = host_;
  else if (mode == AppMode::remote) current = controller_;
  // Only the page shown takes room, so the panel scrolls only for a long page.
  for (QWidget* page : {static_cast<QWidget*>(picker_), static_cast<QWidget*>(host_),
                        static_cast<QWidget*>(controller_), static_cast<QWidget*>(settings_),
                        static_cast<QWidget*>(legal_)})
    page->setVisible(page == current);
  current_ = current;

  footerSettings_->setText(uiText(l, "footer.settings"));
  footerLegal_->setText(uiText(l, "footer.legal"));
  footerQuit_->setText(uiText(l, "footer.quit"));
}

}  // namespace lumora::ui
