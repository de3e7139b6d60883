// Pictures of every view of the panel in both languages, over the same real
// services as the tests: run by scripts/screenshots into docs/screenshots/.
#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <iostream>

#include "PanelHarness.h"
#include "support/DeviceIDs.h"
#include "ui/ControllerView.h"
#include "ui/ExpandableCard.h"

using namespace lumora;
using namespace std::chrono_literals;

namespace {

// Set once by main from argv[1]. Every picture is saved under it as panel-<name>.png.
std::filesystem::path out;

// A null widget is skipped rather than failing anything. Events are processed after the click so
// the view has changed before the next picture.
void click(QWidget* widget) {
  if (widget) QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
  QCoreApplication::processEvents();
}

// The whole panel, grown to show the page without scrolling.
void shoot(test::PanelHarness& panel, const std::string& name) {
  // The window is grown through the scroll area's minimum height. It is set to the content's size
  // hint plus 4, but never below 460, and adjustSize then fits the window around it. Events are
  // processed before reading the hint so it reflects the page now shown. After the grab the
  // minimum goes back to 460.
  auto& window = panel.window();
  auto* scroll = window.findChild<QScrollArea*>();
  QCoreApplication::processEvents();
  scroll->setMinimumHeight(std::max(460, scroll->widget()->sizeHint().height() + 4));
  window.adjustSize();
  QCoreApplication::processEvents();
  const auto file = out / ("panel-" + name + ".png");
  window.grab().save(QString::fromStdString(file.string()));
  scroll->setMinimumHeight(460);
  std::cout << "saved " << file.string() << std::endl;
}

// Opens the named cards (in the page shown).
void expand(test::PanelHarness& panel, std::initializer_list<const char*> names) {
  // Only visible cards that are still collapsed get their toggle clicked, so open cards and cards
  // on hidden pages keep their state.
  for (const char* name : names)
    for (auto* card : panel.window().findChildren<ui::ExpandableCard*>(name))
      if (card->isVisible() && !card->expanded()) click(card->toggle());
}

void shootScreen(const std::string& name) {
  QCoreApplication::processEvents();
  const auto file = out / ("panel-" + name + ".png");
  // grabWindow(0) grabs the whole X screen, so the toast and the tray appear alongside the panel.
  QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(file.string()));
  std::cout << "saved " << file.string() << std::endl;
}

void views(const std::string& pairingHost, L10n::Lang lang, const std::string& suffix) {
  test::PanelHarness panel(pairingHost, lang);
  panel.window().bringToFront();
  panel.window().move(880, 30);
  shoot(panel, "picker-" + suffix);

  // Controller: empty, the add sheet with an error, the list.
  click(panel.find("pickController"));
  shoot(panel, "controller-empty-" + suffix);
  click(panel.find("addDevice"));
  QTest::keyClicks(panel.find("fieldName"), "Office");
  QTest::keyClicks(panel.find("fieldID"), "123 456 780");
  QTest::keyClicks(panel.find("fieldCode"), "123456");
  click(panel.find("sheetSave"));
  shoot(panel, "controller-add-error-" + suffix);
  click(panel.find("sheetCancel"));
  // Device names follow the language suffix, so each set of pictures shows names in its own
  // language.
  const auto home = test::validDeviceID("31415926"), office = test::validDeviceID("27182818");
  panel.book.add(suffix == "vi" ? "Máy ở nhà" : "Home desktop", home, "111111");
  panel.book.add(suffix == "vi" ? "Máy văn phòng" : "Office laptop", office, "222222");
  panel.book.updateWakeInfo(home, "aa:bb:cc:dd:ee:ff", std::string("192.168.1.20"), 15);
  QTest::qWaitFor([&] { return panel.find(("device-" + home).c_str()) != nullptr; }, 5000);
  shoot(panel, "controller-list-" + suffix);

  // Host, simple then detailed.
  click(panel.find("sliderHost"));
  // Waits up to 30s for the relay link and a valid ID, so the host pictures show a registered
  // host.
  QTest::qWaitFor([&] { return panel.online() && DeviceIdentity::isValidID(panel.stack.identity->id()); }, 30000);
  panel.settings.setDetail(AppSettings::Detail::simple);
  // A zero wait lets queued events run once before the picture.
  QTest::qWait(0);
  shoot(panel, "host-simple-" + suffix);
  click(panel.find("showPasscode"));
  panel.settings.setDetail(AppSettings::Detail::detailed);
  QTest::qWaitFor([&] { return panel.find("streamState")->isVisible(); }, 5000);
  // Wake-ups on, as a host would have them; the check for the approval has ended.
  panel.power->setEnabled(true);
  // The harness's default wake helper does not exist, so switching wake on settles in
  // needsAuthorization. Waiting for that state takes the picture after the approval check rather
  // than during it.
  QTest::qWaitFor([&] { return panel.power->needsAuthorization().get(); }, 10000);
  expand(panel, {"displayCard", "wakeCard"});
  shoot(panel, "host-detailed-" + suffix);

  // A controller connects: the session card, the arrival toast, the tray.
  test::TempFolder controllerHome;
  // The controller runs with HOME set to a temporary folder and the XDG variables set empty,
  // keeping its state apart from the panel's.
  test::ChildProcess controller(
      {LUMORA_CLI, "connect", panel.stack.identity->id(), "--code", panel.stack.identity->passcode(),
       "--pairing", pairingHost, "--seconds", "60"},
      {"HOME=" + controllerHome.path().string(), "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_STATE_HOME="});
  QTest::qWaitFor([&] { return panel.find("sessionCard")->isVisible(); }, 60000);
  // The session picture is taken only once the stream server has sent at least one frame.
  QTest::qWaitFor([&] { return panel.stack.server->framesSent.get() > 0; }, 20000);
  QTest::qWait(0);
  shoot(panel, "host-session-" + suffix);
  // A single press only arms the two-press disconnect, so the next picture shows the confirm state
  // while the session continues.
  click(panel.find("sessionDisconnect"));
  shoot(panel, "host-session-confirm-" + suffix);
  shootScreen("desktop-toast-tray-" + suffix);

  // Settings, with every section open, and the legal page.
  click(panel.find("footerSettings"));
  expand(panel, {"displayCard", "wakeCard", "shortcutsCard", "advancedCard"});
  shoot(panel, "settings-" + suffix);
  click(panel.find("footerLegal"));
  shoot(panel, "legal-" + suffix);
}

}  // namespace

// Returns 2 without an output folder. Returns 1 when the desktop has no application or the pairing
// server reported no port. Each language gets a fresh harness over the one pairing server.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: panel_screenshots OUT_DIR" << std::endl;
    return 2;
  }
  out = argv[1];
  std::filesystem::create_directories(out);
  auto& desktop = test::Desktop::shared();
  // app stays null when Xvfb failed, because Desktop's constructor returns before creating it.
  if (!desktop.app) return 1;
  test::PairingServer pairing;
  if (pairing.host.empty()) return 1;
  views(pairing.host, L10n::Lang::en, "en");
  views(pairing.host, L10n::Lang::vi, "vi");
  return 0;
}
