/*
 * A popup that lists the host's applications from the last roster given to setRoster, filtered by
 * the search text. Running apps come first, then, once asked for, installed ones. rows_ is kept
 * index for index with the list widget's rows, so a clicked or activated row maps straight to its
 * app and to whether it runs. Choosing a row or pressing a button turns into one call of the
 * command callback, with the notice text to show. Each rebuild while visible, and each showing,
 * prints where rows and buttons sit.
 */
#include "ui/RemoteAppList.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/Base64.h"
#include "prefs/L10n.h"
#include "ui/ClickPoints.h"

namespace lumora::ui {

namespace {

// An app without an icon, or whose icon fails base64 decoding, gets an empty icon; a pixmap that
// fails to load as PNG gives an empty-looking icon too.
QIcon iconOf(const RemoteApp& app) {
  if (!app.icon) return {};
  auto png = base64Decode(*app.icon);
  if (!png) return {};
  QPixmap pixmap;
  pixmap.loadFromData(png->data(), uint(png->size()), "PNG");
  return QIcon(pixmap);
}

}  // namespace

// Qt::Popup makes the frame a top-level popup that closes when the user clicks outside it.
RemoteAppList::RemoteAppList(QWidget* parent, Command command) : QFrame(parent, Qt::Popup), command_(std::move(command)) {
  setFrameShape(QFrame::StyledPanel);
  auto* column = new QVBoxLayout(this);
  query_ = new QLineEdit(this);
  query_->setPlaceholderText("Tìm app");
  list_ = new QListWidget(this);
  list_->setIconSize(QSize(24, 24));
  list_->setMinimumSize(320, 300);
  alone_ = new QPushButton("Chỉ xem app này", this);
  whole_ = new QPushButton("Xem lại toàn màn hình", this);
  more_ = new QPushButton("Mở thêm app", this);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(alone_);
  buttons->addWidget(whole_);
  column->addWidget(query_);
  column->addWidget(list_);
  column->addLayout(buttons);
  column->addWidget(more_);

  connect(query_, &QLineEdit::textChanged, this, [this] { refresh(); });
  // Both activation and a single click pick the row through chosen, which decides between focus
  // and launch.
  connect(list_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { chosen(list_->row(item)); });
  connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { chosen(list_->row(item)); });
  connect(alone_, &QPushButton::clicked, this, [this] {
    const int row = list_->currentRow();
    // With no current row, currentRow is -1 and nothing is sent.
    if (row < 0 || row >= int(rows_.size())) return;
    const auto& app = rows_[size_t(row)].first;
    command_("capture", app.id, fillPlaceholders("chỉ hiện %@", {app.name}));
  });
  connect(whole_, &QPushButton::clicked, this, [this] { command_("captureAll", "", "xem lại toàn màn hình"); });
  connect(more_, &QPushButton::clicked, this, [this] {
    // Once set, installed apps stay listed for this popover's life; refresh then hides the button.
    showInstalled_ = true;
    refresh();
  });
}

void RemoteAppList::setRoster(const RemoteRoster& roster, const std::string& focusedApp) {
  roster_ = roster;
  focusedApp_ = focusedApp;
  refresh();
}

// Rebuilds rows_ and the widget together, so row i of the widget is rows_[i]. For example, with 2
// running apps and 3 installed apps matching the query, rows 0–1 are running and rows 2–4 are
// installed.
void RemoteAppList::refresh() {
  const std::string query = query_->text().toStdString();
  rows_.clear();
  for (auto& app : filterApps(roster_.running, query)) rows_.emplace_back(app, true);
  if (showInstalled_)
    for (auto& app : filterApps(roster_.installed, query)) rows_.emplace_back(app, false);
  list_->clear();
  for (const auto& [app, running] : rows_) {
    QString text = QString::fromStdString(app.name);
    if (!running) text += "  —  Mở app";
    const auto marker = markerText(markerOf(app, running, focusedApp_));
    if (!marker.empty()) text += "  ·  " + QString::fromUtf8(marker.data(), int(marker.size()));
    auto* item = new QListWidgetItem(iconOf(app), text, list_);
    // A running app with no windows gets a tooltip, since choosing it focuses an app that shows
    // nothing yet.
    if (running && !app.windows) item->setToolTip("App đang không mở cửa sổ nào — bấm sẽ mở lại app rồi xem riêng");
  }
  more_->setVisible(!showInstalled_);
  // Positions are printed only while visible, when row geometry means something on screen.
  if (isVisible()) printPoints();
}

void RemoteAppList::showEvent(QShowEvent* event) {
  QFrame::showEvent(event);
  printPoints();
}

void RemoteAppList::printPoints() {
  // The layout is activated first so that widget geometry is current before positions are printed.
  layout()->activate();
  printWhere("apps.search", *query_);
  for (int row = 0; row < list_->count(); ++row)
    printWhere("app." + rows_[size_t(row)].first.id, *list_->viewport(), list_->visualItemRect(list_->item(row)));
  const std::pair<const char*, QPushButton*> buttons[] = {
      {"apps.alone", alone_}, {"apps.whole", whole_}, {"apps.more", more_}};
  for (const auto& [name, button] : buttons)
    if (button->isVisible()) printWhere(name, *button);
}

void RemoteAppList::chosen(int row) {
  // Out-of-range rows, such as -1 from a missing item, are ignored.
  if (row < 0 || row >= int(rows_.size())) return;
  const auto& [app, running] = rows_[size_t(row)];
  if (running) command_("focus", app.id, fillPlaceholders("chuyển sang %@", {app.name}));
  else command_("launch", app.id, "đang mở " + app.name);
}

}  // namespace lumora::ui
