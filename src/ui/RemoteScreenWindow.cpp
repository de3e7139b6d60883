/*
 * One window per remote device. It owns a video decoder and a stream client linked to each other,
 * a file queue that sends dragged files through the client, and a RemoteScreenView that shows
 * pictures and captures input. An overlay shows the connection state and, when allowed, a wake
 * button; a timed notice label and a floating toolbar sit on top. Client callbacks and observables
 * arrive on the main queue, each checking a QPointer before touching the window. They update the
 * overlay, title, display button and the consent dialog. Closing releases held input, cancels
 * files, waits briefly for the releases to be written, then disconnects and calls closed.
 */
#include "ui/RemoteScreenWindow.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QHBoxLayout>
#include <QMenu>
#include <QMessageBox>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>
#include <future>
#include <iostream>

#include "controller/DecoderLink.h"
#include "controller/ShortcutCatalog.h"
#include "controller/WakeLine.h"
#include "core/UserDefaults.h"
#include "devices/DeviceBook.h"
#include "identity/KeyFingerprint.h"
#include "platform/ffmpeg/FfmpegDecoder.h"
#include "prefs/L10n.h"
#include "prefs/ShortcutSettings.h"
#include "protocol/Payload.h"
#include "ui/ClickPoints.h"
#include "ui/RemoteAppList.h"
#include "ui/RemoteScreenView.h"
#include "ui/Toast.h"

namespace lumora::ui {

namespace {

// Converts a UTF-8 std::string for Qt widgets.
QString q(const std::string& text) { return QString::fromStdString(text); }

// What the video path does not take: the host's application list, read on
// the client's strand and handed to the window on the main queue.
class RosterSink final : public ClientSink {
 public:
  RosterSink(MainQueue& main, QPointer<RemoteScreenWindow> window, std::function<void(RemoteScreenWindow&, RemoteRoster)> deliver)
      : main_(main), window_(window), deliver_(std::move(deliver)) {}
  // Called on the client's strand. The roster is parsed there and moved into the posted task; a
  // payload that does not parse is dropped, and the window is not told.
  void appList(std::span<const uint8_t> payload) override {
    auto roster = parseRoster(payload);
    if (!roster) return;
    main_.post([window = window_, deliver = deliver_, roster = std::move(*roster)]() mutable {
      if (window) deliver(*window, std::move(roster));
    });
  }
  void parameters(std::span<const uint8_t>) override {}
  void frame(std::span<const uint8_t>) override {}
  void clipboard(std::span<const uint8_t>) override {}
  void reset() override {}

 private:
  MainQueue& main_;
  QPointer<RemoteScreenWindow> window_;
  std::function<void(RemoteScreenWindow&, RemoteRoster)> deliver_;
};

}  // namespace

// The order of steps matters. The roster sink is made before the decoder, and the decoder before
// the client that is created with it; the two are linked once both exist. The file queue and the
// view take the client. The toolbar is built before the observers, since updateDisplays and
// layoutChildren use it. connect comes last, after every callback is set.
RemoteScreenWindow::RemoteScreenWindow(RemoteScreenContext& context, RemoteDevice device,
                                       std::optional<std::string> code, std::function<void()> closed)
    : context_(context), device_(std::move(device)), closed_(std::move(closed)) {
  // The window deletes itself once closed, so every deferred callback below guards itself with a
  // QPointer.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(q(device_.name + " — Lumora"));
  resize(1280, 800);
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  black.setColor(QPalette::WindowText, Qt::white);
  setPalette(black);
  setAutoFillBackground(true);

  // The sink holds only a QPointer, so a roster that arrives after the window is deleted is
  // dropped.
  auto roster = std::make_shared<RosterSink>(context_.main, QPointer<RemoteScreenWindow>(this),
                                            [](RemoteScreenWindow& window, RemoteRoster r) { window.rosterArrived(std::move(r)); });
  decoder_ = VideoDecoder::create(context_.main, makeFfmpegDecoder(), roster);
  client_ = StreamClient::create(context_.runtime, context_.main, context_.defaults, decoder_);
  linkDecoderToClient(*decoder_, client_);

  QPointer<RemoteScreenWindow> window(this);
  FileQueue::Events fileEvents;
  // File events can come after the window has gone; each checks the pointer first.
  fileEvents.progress = [window](const std::string& name, int percent) {
    if (window) window->showNotice(q("đang gửi " + name + " — " + std::to_string(percent) + "%"));
  };
  fileEvents.finished = [window](const std::string& name, FileSender::Outcome outcome, const std::string& why) {
    if (!window) return;
    std::cout << "file " << (outcome == FileSender::Outcome::sent ? "sent" : "not sent") << ": " << name << std::endl;
    switch (outcome) {
      case FileSender::Outcome::sent: return window->showNotice(q("đã gửi " + name + " tới máy kia"));
      case FileSender::Outcome::cancelled: return window->showNotice(q("đã huỷ gửi " + name));
      // A failed send shows the reason text exactly as the queue reports it.
      case FileSender::Outcome::failed: return window->showNotice(q(why));
    }
  };
  files_ = FileQueue::create(context_.runtime, context_.main, sendingThrough(client_), std::move(fileEvents));
  setAcceptDrops(true);

  view_ = new RemoteScreenView(client_, context_.keys, this);
  // The close key goes through close(), so closeEvent's release and disconnect steps still run.
  view_->setOnCloseKey([this] { close(); });
  view_->setFocus();

  overlay_ = new QWidget(this);
  auto* column = new QVBoxLayout(overlay_);
  progress_ = new QProgressBar(overlay_);
  // A range of 0 to 0 makes Qt draw an indeterminate busy bar.
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setFixedWidth(160);
  message_ = new QLabel(overlay_);
  hint_ = new QLabel(overlay_);
  for (QLabel* label : {message_, hint_}) {
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setStyleSheet("color: white; font-size: 15px;");
  }
  // This replaces, for the hint only, the style the loop gave both labels.
  hint_->setStyleSheet("color: #bbbbbb; font-size: 13px;");
  wakeLine_ = new QLabel("Hai máy cùng mạng nội bộ nên gọi dậy được ngay.", overlay_);
  wakeLine_->setAlignment(Qt::AlignCenter);
  wakeLine_->setStyleSheet("color: #bbbbbb; font-size: 13px;");
  wakeButton_ = new QPushButton(QIcon::fromTheme("system-shutdown"), "Đánh thức máy này", overlay_);
  wakeButton_->setFocusPolicy(Qt::NoFocus);
  connect(wakeButton_, &QPushButton::clicked, this, [this] {
    // The wake request goes through the device book; the window only shows a notice and waits for
    // the state to change.
    context_.book.wake(device_.deviceID);
    showNotice("đã gửi tín hiệu đánh thức — máy dậy trong khoảng 15 giây");
  });
  column->addStretch();
  column->addWidget(progress_, 0, Qt::AlignHCenter);
  column->addWidget(message_);
  column->addWidget(hint_);
  column->addWidget(wakeLine_);
  column->addWidget(wakeButton_, 0, Qt::AlignHCenter);
  column->addStretch();

  notice_ = new QLabel(this);
  // Clicks pass through the notice to the view underneath.
  notice_->setAttribute(Qt::WA_TransparentForMouseEvents);
  notice_->setStyleSheet("color: white; background: rgba(0,0,0,170); border-radius: 8px; padding: 6px 12px;");
  notice_->hide();

  buildToolbar();

  // Pictures and sizes arrive on the main queue; the window may be gone by then.
  QPointer<RemoteScreenWindow> self(this);
  decoder_->setOnPicture([self](const Picture& picture) {
    if (!self) return;
    self->view_->present(picture);
    // Only the first picture's size is logged.
    if (!self->pictured_) {
      self->pictured_ = true;
      std::cout << "picture: " << picture.width << "x" << picture.height << std::endl;
    }
  });
  decoder_->stats.observe([self](const std::string& line) {
    if (self) std::cout << "stats: " << line << " · " << self->view_->painted() << " painted" << std::endl;
  });
  client_->remoteSize.observe([self](const std::pair<double, double>& size) {
    if (self) self->view_->setPictureSize(size.first, size.second);
  });
  client_->displayCount.observe([self](const int&) {
    if (self) self->updateDisplays();
  });
  client_->setOnStatus([self](StreamClient::State state, std::string text) {
    if (!self) return;
    std::cout << StreamClient::stateName(state) << ": " << text << std::endl;
    self->updateOverlay();
  });
  client_->setOnWakeInfo([self](std::string mac, std::optional<std::string> lan, std::optional<int> every) {
    if (!self) return;
    std::optional<int64_t> wakeEvery;
    if (every) wakeEvery = *every;
    self->context_.book.updateWakeInfo(self->device_.deviceID, mac, lan, wakeEvery);
  });
  client_->setOnKicked([self] {
    if (!self) return;
    const auto& l10n = self->context_.l10n;
    const auto detail = q(fillPlaceholders(l10n.text("toast.kicked.detail"), {self->device_.name}));
    // The toast stays on the desktop after the window has gone; the window
    // says it too, for its usual time, then closes.
    Toast::show(q(l10n.text("toast.kicked")), detail);
    self->showNotice(detail);
    // The window may already have closed during the wait, so self is checked again.
    QTimer::singleShot(kNoticeTime, self, [self] {
      if (self) self->close();
    });
  });

  // The title carries the host key's fingerprint, to compare with the host's own.
  client_->hostFingerprint.observe([self](const std::string& fingerprint) {
    // A non-empty fingerprint is placed between the device name and the suffix; an empty one
    // leaves the name alone.
    if (self) self->setWindowTitle(q(self->device_.name + (fingerprint.empty() ? "" : " · " + fingerprint) + " — Lumora"));
  });
  client_->needsLegacyConsent.observe([self](const bool& asked) {
    // Only a true value opens the dialog; a false value does nothing.
    if (self && asked) self->askLegacyConsent();
  });

  // The overlay and display button show the client's state before any callback has fired.
  updateOverlay();
  updateDisplays();
  if (!context_.pairingHost.empty()) client_->setPairingServer(context_.pairingHost, context_.trust);
  // An explicit code wins over the stored one; with neither, an empty code is used.
  code_ = code ? *code : context_.book.code(device_.deviceID).value_or("");
  client_->connect(device_.deviceID, code_);
}

// While consent_ is set, further requests do nothing. The dialog is window-modal through open()
// and returns at once. Only the accept button allows legacy first contact and connects again with
// the same code; Cancel, or closing the box, leaves the client as it is.
void RemoteScreenWindow::askLegacyConsent() {
  if (consent_) return;
  const bool english = context_.l10n.effectiveLang() == L10n::Lang::en;
  const auto fingerprint = fingerprintLine(client_->hostFingerprint.get(), english);
  consent_ = new QMessageBox(QMessageBox::Warning, windowTitle(),
                             english ? "This machine runs an older version that cannot check the code safely the "
                                       "first time. Someone posing as it could find your 6-digit code."
                                     : "Máy này chạy bản cũ, chưa kiểm tra mã an toàn được ở lần nối đầu. Kẻ giả "
                                       "danh máy này có thể dò ra mã 6 số của bạn.",
                             QMessageBox::NoButton, this);
  consent_->setObjectName("legacyConsent");
  consent_->setInformativeText(
      q(fingerprint + (english ? "\nContinue only if the machine shows the same fingerprint."
                               : "\nChỉ tiếp tục khi máy kia hiện đúng dấu vân tay này.")));
  auto* go = consent_->addButton(english ? "Connect anyway" : "Vẫn kết nối", QMessageBox::AcceptRole);
  go->setObjectName("legacyConsentYes");
  consent_->addButton(english ? "Cancel" : "Huỷ", QMessageBox::RejectRole)->setObjectName("legacyConsentNo");
  consent_->setAttribute(Qt::WA_DeleteOnClose);
  QPointer<RemoteScreenWindow> self(this);
  connect(consent_, &QMessageBox::buttonClicked, this, [self, go](QAbstractButton* clicked) {
    if (!self || clicked != go) return;
    self->client_->setLegacyFirstContact(true);
    self->client_->connect(self->device_.deviceID, self->code_);
  });
  consent_->open();
}

// The callbacks are cleared before disconnect, so nothing calls into this window while it is being
// destroyed. The observe subscriptions remain, but each one checks its QPointer.
RemoteScreenWindow::~RemoteScreenWindow() {
  client_->setOnStatus(nullptr);
  client_->setOnKicked(nullptr);
  client_->setOnWakeInfo(nullptr);
  decoder_->setOnPicture(nullptr);
  client_->disconnect();
}

// The style's icon stands in when the theme has none. NoFocus keeps keyboard focus on the view
// when a tool is clicked. The object name becomes "tool.<name>" in printToolPoints.
QToolButton* RemoteScreenWindow::addTool(const char* name, const char* themeIcon, QStyle::StandardPixmap fallback,
                                         const QString& hint) {
  auto* button = new QToolButton(toolbar_);
  button->setObjectName(name);
  button->setIcon(QIcon::fromTheme(themeIcon, style()->standardIcon(fallback)));
  button->setToolTip(hint);
  button->setAutoRaise(true);
  button->setFocusPolicy(Qt::NoFocus);
  button->setIconSize(QSize(20, 20));
  toolbar_->layout()->addWidget(button);
  return button;
}

void RemoteScreenWindow::buildToolbar() {
  toolbar_ = new QWidget(this);
  toolbar_->setObjectName("toolbar");
  toolbar_->setStyleSheet("#toolbar { background: rgba(235,235,235,215); border-radius: 8px; }");
  auto* row = new QHBoxLayout(toolbar_);
  row->setContentsMargins(6, 2, 6, 2);
  row->setSpacing(2);
  auto& l10n = context_.l10n;

  appsButton_ = addTool("apps", "view-app-grid", QStyle::SP_FileDialogListView, q(l10n.text("screen.apps")));
  connect(appsButton_, &QToolButton::clicked, this, [this] { appsPopover(); });

  auto* shortcuts = addTool("shortcuts", "input-keyboard", QStyle::SP_FileDialogDetailedView, q(l10n.text("screen.shortcuts")));
  connect(shortcuts, &QToolButton::clicked, this, [this] { shortcutMenu(); });

  // The tooltip is the display label with an empty number.
  displayButton_ = addTool("display", "video-display", QStyle::SP_DesktopIcon, q(fillPlaceholders(l10n.text("screen.display"), {""})));
  connect(displayButton_, &QToolButton::clicked, this, [this] { displayMenu(); });

  auto* fresh = addTool("keyframe", "view-refresh", QStyle::SP_BrowserReload, q(l10n.text("screen.keyframe")));
  connect(fresh, &QToolButton::clicked, this, [this] {
    // An empty requestIDR message asks the host for a fresh key frame.
    client_->send(StreamMessage::requestIDR, {});
    showNotice("đã xin khung mới");
  });

  auto* full = addTool("fullscreen", "view-fullscreen", QStyle::SP_TitleBarMaxButton, q(l10n.text("screen.fullscreen")));
  connect(full, &QToolButton::clicked, this, [this] {
    if (isFullScreen()) showNormal();
    else showFullScreen();
  });

  auto* disconnect = addTool("disconnect", "process-stop", QStyle::SP_DialogCloseButton, "Ngắt kết nối và đóng cửa sổ");
  connect(disconnect, &QToolButton::clicked, this, [this] { close(); });
}

// menu.exec blocks in its own event loop. The zero-delay timer belongs to the menu and fires
// inside that loop, once the menu is placed, while menu and entries still exist. Focus then
// returns to the view so keys go to the host again.
void RemoteScreenWindow::shortcutMenu() {
  QMenu menu(this);
  auto& l10n = context_.l10n;
  std::vector<std::pair<std::string, QAction*>> entries;
  for (const auto& group : ShortcutCatalog::visibleGroups(context_.shortcuts)) {
    menu.addSection(q(l10n.text(group.titleKey)));
    for (const auto& item : group.items) {
      auto* action = menu.addAction(q(l10n.text(item.nameKey) + "    " + item.combo));
      entries.emplace_back(item.nameKey, action);
      // The item is captured by value, so the action still has it after the loop's storage is
      // gone.
      connect(action, &QAction::triggered, this, [this, item] {
        ShortcutCatalog::send(item, *client_);
        showNotice(q(ShortcutCatalog::sentNotice(item, context_.l10n)));
      });
    }
  }
  // Once the menu is placed: where each entry shows, for scripts that click them.
  QTimer::singleShot(0, &menu, [&menu, &entries] {
    for (const auto& [name, action] : entries) printWhere(name, menu, menu.actionGeometry(action));
  });
  menu.exec(QCursor::pos());
  view_->setFocus();
}

// The popover is made once and reused. Each opening asks the host for a fresh list but shows the
// last known roster at once; the reply comes later through rosterArrived.
void RemoteScreenWindow::appsPopover() {
  if (!apps_) {
    apps_ = new RemoteAppList(this, [this](const std::string& cmd, const std::string& id, const std::string& notice) {
      client_->send(StreamMessage::appCommand, appCommandPayload(cmd, id));
      showNotice(q(notice));
    });
  }
  client_->send(StreamMessage::requestApps, {});
  apps_->setRoster(roster_, client_->focusedApp.get());
  apps_->adjustSize();
  const QPoint below = appsButton_->mapToGlobal(QPoint(appsButton_->width(), appsButton_->height()));
  // Right edges align, 4 px below the button. For example, if the button's bottom-right is at
  // (900, 40) and the popover is 340 wide, it moves to (560, 44).
  apps_->move(below.x() - apps_->width(), below.y() + 4);
  apps_->show();
}

void RemoteScreenWindow::rosterArrived(RemoteRoster roster) {
  roster_ = std::move(roster);
  // A hidden popover is not rebuilt; it picks up roster_ when next opened.
  if (apps_ && apps_->isVisible()) apps_->setRoster(roster_, client_->focusedApp.get());
}

// At most 16 entries are listed. Entry i is labelled i + 1 and checked when it is the current
// display; choosing it sends i as one byte.
void RemoteScreenWindow::displayMenu() {
  QMenu menu(this);
  const int count = client_->displayCount.get();
  const int current = client_->currentDisplay.get();
  for (int i = 0; i < count && i < 16; ++i) {
    auto* action = menu.addAction(q(fillPlaceholders(context_.l10n.text("screen.display"), {std::to_string(i + 1)})));
    action->setCheckable(true);
    action->setChecked(i == current);
    connect(action, &QAction::triggered, this,
            [this, i] { client_->send(StreamMessage::selectDisplay, selectDisplayPayload(uint8_t(i))); });
  }
  menu.exec(QCursor::pos());
  view_->setFocus();
}

const char* RemoteScreenWindow::surfaceKind() const { return view_->surfaceKind(); }

void RemoteScreenWindow::updateDisplays() {
  // The button's visibility changes the toolbar's width, so children are laid out again.
  displayButton_->setVisible(client_->displayCount.get() > 1);
  layoutChildren();
}

// The overlay is hidden while connected, and the busy bar shows only while connecting. An empty
// message falls back to a default text.
void RemoteScreenWindow::updateOverlay() {
  const auto state = client_->state.get();
  const bool connected = state == StreamClient::State::connected;
  overlay_->setVisible(!connected);
  progress_->setVisible(state == StreamClient::State::connecting);
  const auto text = client_->message.get();
  message_->setText(text.empty() ? QString("Đang kết nối…") : q(text));
  const bool rejected = client_->needsPasscode.get();
  hint_->setVisible(rejected);
  hint_->setText(q(context_.l10n.text("remote.reenter.hint")));
  // The book holds the wake data the host reported last.
  const auto device = context_.book.find(device_.deviceID).value_or(device_);
  // Wake is offered only when not connected, when the code has not been rejected, and when
  // offersWake accepts the device with the local interfaces.
  const bool wake = !connected && !rejected && offersWake(device, WakeOnLAN::interfaces());
  wakeLine_->setVisible(wake);
  wakeButton_->setVisible(wake);
}

// Each notice schedules its own hide, which acts only if the same text is still shown. For
// example, notice A then B: A's timer finds B and leaves it, and B's timer later hides B.
void RemoteScreenWindow::showNotice(const QString& text) {
  notice_->setText(text);
  notice_->adjustSize();
  notice_->show();
  notice_->raise();
  layoutChildren();
  QPointer<RemoteScreenWindow> self(this);
  QTimer::singleShot(kNoticeTime, this, [self, text] {
    if (self && self->notice_->text() == text) self->notice_->hide();
  });
}

// The view fills the window and the overlay is inset by 40 px on each side. The toolbar sits 8 px
// from the right and 4 px from the top; at width 1280 with a 200 px toolbar, x is 1072. The notice
// is centred 24 px above the bottom.
void RemoteScreenWindow::layoutChildren() {
  view_->setGeometry(rect());
  overlay_->setGeometry(rect().adjusted(40, 40, -40, -40));
  toolbar_->adjustSize();
  toolbar_->move(width() - toolbar_->width() - 8, 4);
  toolbar_->raise();
  printToolPoints();
  notice_->move((width() - notice_->width()) / 2, height() - notice_->height() - 24);
}

// Printing happens only while the window is shown, and only when the toolbar's screen position
// differs from the last one printed, so repeated layouts print once.
void RemoteScreenWindow::printToolPoints() {
  if (!isVisible()) return;
  const QPoint at = toolbar_->mapToGlobal(QPoint(0, 0));
  if (at == toolsPrintedAt_) return;
  toolsPrintedAt_ = at;
  for (auto* button : toolbar_->findChildren<QToolButton*>())
    if (button->isVisible()) printWhere("tool." + button->objectName().toStdString(), *button);
}

void RemoteScreenWindow::resizeEvent(QResizeEvent*) { layoutChildren(); }

void RemoteScreenWindow::moveEvent(QMoveEvent*) { printToolPoints(); }

void RemoteScreenWindow::showEvent(QShowEvent*) { printToolPoints(); }

// The promise is shared with the send callback, so a callback that runs after the wait has timed
// out still has a live promise to set. Until then the main thread blocks for at most kReleaseWait.
void RemoteScreenWindow::disconnectAfterReleases() {
  // Ending the connection drops what is still queued for it: wait (briefly)
  // until the releases are on the wire, so nothing stays held on the host.
  auto written = std::make_shared<std::promise<void>>();
  auto done = written->get_future();
  client_->send(StreamMessage::modifiers, modifiersPayload(0), [written](bool) { written->set_value(); });
  done.wait_for(kReleaseWait);
  client_->disconnect();
}

void RemoteScreenWindow::changeEvent(QEvent* event) {
  // Both activation and full-screen changes can change whether the grab should be held.
  if (event->type() == QEvent::ActivationChange || event->type() == QEvent::WindowStateChange) updateGrab();
  QWidget::changeEvent(event);
}

// The grab is held only while the window is both full screen and active. Losing activation also
// releases every held key and button.
void RemoteScreenWindow::updateGrab() {
  // In full screen the window manager's keys (Alt+Tab, Super) go to the host.
  const bool grab = isFullScreen() && isActiveWindow();
  view_->setKeyboardGrab(grab);
  if (!isActiveWindow()) view_->releaseAll();
}

// closing_ makes the steps run only once, even if close events repeat, and the event is always
// accepted. Input is released before disconnecting, so the release can still reach the host.
void RemoteScreenWindow::closeEvent(QCloseEvent* event) {
  if (!closing_) {
    closing_ = true;
    view_->setKeyboardGrab(false);
    view_->releaseAll();
    // A rejected code is forgotten so that the device list asks for it again.
    if (client_->needsPasscode.get()) context_.book.setCode("", device_.deviceID);
    files_->cancelAll();
    disconnectAfterReleases();
    std::cout << "shown: " << decoder_->picturesShown.get() << " decoded, " << view_->painted() << " painted"
              << std::endl;
    if (closed_) closed_();
  }
  event->accept();
}

namespace {

// The regular local files among what is dragged; folders and remote items
// have no single file to send.
std::vector<std::filesystem::path> droppedFiles(const QMimeData* data) {
  std::vector<std::filesystem::path> files;
  if (!data || !data->hasUrls()) return files;
  for (const auto& url : data->urls()) {
    if (!url.isLocalFile()) continue;
    const std::filesystem::path path = url.toLocalFile().toStdString();
    // With the error_code overload, a path that cannot be checked counts as not a regular file
    // instead of throwing.
    std::error_code ignored;
    if (std::filesystem::is_regular_file(path, ignored)) files.push_back(path);
  }
  return files;
}

}  // namespace

void RemoteScreenWindow::dragEnterEvent(QDragEnterEvent* event) {
  // A drag is accepted only while connected and only if it carries at least one regular local
  // file.
  if (client_->state.get() == StreamClient::State::connected && !droppedFiles(event->mimeData()).empty())
    event->acceptProposedAction();
}

void RemoteScreenWindow::dropEvent(QDropEvent* event) {
  auto files = droppedFiles(event->mimeData());
  // Checked again at drop time, since the state can change during the drag. All the files go to
  // the queue in one add.
  if (files.empty() || client_->state.get() != StreamClient::State::connected) return;
  event->acceptProposedAction();
  files_->add(files);
}

void RemoteScreenWindowHandle::raise() {
  // The window deletes itself on close, so the handle may point to nothing; a minimized window is
  // restored before it is raised and activated.
  if (!window_) return;
  if (window_->isMinimized()) window_->showNormal();
  window_->show();
  window_->raise();
  window_->activateWindow();
}

}  // namespace lumora::ui
