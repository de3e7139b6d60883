#pragma once
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <memory>

#include "controller/FileQueue.h"
#include "controller/RemoteApps.h"
#include "controller/RemoteScreensState.h"
#include "controller/StreamClient.h"
#include "controller/VideoDecoder.h"
#include "devices/RemoteDevice.h"

namespace lumora {
class DeviceBook;
class L10n;
class Runtime;
class ShortcutSettings;
class UserDefaults;
class XkbKeyLookup;
}  // namespace lumora

namespace lumora::ui {

class RemoteAppList;
class RemoteScreenView;

// What every remote screen window shares.
struct RemoteScreenContext {
  Runtime& runtime;
  MainQueue& main;
  UserDefaults& defaults;
  DeviceBook& book;
  L10n& l10n;
  ShortcutSettings& shortcuts;
  std::string pairingHost;
  TlsTrust trust;
  XkbKeyLookup* keys = nullptr;
};

// One host's window: owns the session with it, shows its picture with an
// overlay while not connected, a toolbar and short notices. Closing it always
// ends the session. Main thread.
class RemoteScreenWindow final : public QWidget {
 public:
  static constexpr std::chrono::milliseconds kNoticeTime{1600};
  static constexpr std::chrono::milliseconds kReleaseWait{1000};

  // `code` replaces the book's code of the device for this session.
  RemoteScreenWindow(RemoteScreenContext& context, RemoteDevice device, std::optional<std::string> code,
                     std::function<void()> closed);
  ~RemoteScreenWindow() override;

  void showNotice(const QString& text);
  StreamClient& client() { return *client_; }
  const char* surfaceKind() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  // Files dropped on the window go to the host, one after another.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  QToolButton* addTool(const char* name, const char* themeIcon, QStyle::StandardPixmap fallback, const QString& hint);
  void buildToolbar();
  void updateOverlay();
  // A host without CPace met for the first time: reconnects the old way only when the user agrees.
  void askLegacyConsent();
  void updateDisplays();
  void updateGrab();
  void layoutChildren();
  // Where the toolbar's buttons show, each time the toolbar moves on the screen.
  void printToolPoints();
  void disconnectAfterReleases();
  void shortcutMenu();
  void displayMenu();
  void appsPopover();
  void rosterArrived(RemoteRoster roster);

  RemoteScreenContext& context_;
  RemoteDevice device_;
  std::function<void()> closed_;
  std::shared_ptr<VideoDecoder> decoder_;
  std::string code_;  // the code this window connects with
  QPointer<QMessageBox> consent_;  // the question for a host that cannot do CPace
  std::shared_ptr<StreamClient> client_;
  std::shared_ptr<FileQueue> files_;
  RemoteScreenView* view_;
  QWidget* toolbar_;
  QToolButton* displayButton_ = nullptr;
  QToolButton* appsButton_ = nullptr;
  RemoteAppList* apps_ = nullptr;
  RemoteRoster roster_;
  QWidget* overlay_;
  QProgressBar* progress_;
  QLabel* message_;
  QLabel* hint_;
  QLabel* wakeLine_;
  QPushButton* wakeButton_;
  QLabel* notice_;
  QPoint toolsPrintedAt_{-1, -1};
  bool closing_ = false;
  bool pictured_ = false;
};

// The registry's view of a window.
class RemoteScreenWindowHandle final : public RemoteScreenHandle {
 public:
  explicit RemoteScreenWindowHandle(RemoteScreenWindow* window) : window_(window) {}
  void raise() override;
  RemoteScreenWindow* window() const { return window_; }

 private:
  QPointer<RemoteScreenWindow> window_;
};

}  // namespace lumora::ui
