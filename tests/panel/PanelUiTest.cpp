// The panel driven as a user drives it (QTest clicks and typing) under Xvfb
// with openbox and trayer, over real services: the stream server on the
// display, the relay link to a real lumora-pairing, a real controller process.
#include <gtest/gtest.h>

#include <fstream>

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>

#include "PanelHarness.h"
#include "host/DisplayManager.h"
#include "identity/KeyFingerprint.h"
#include "platform/linux/SudoersDropIn.h"
#include "support/DeviceIDs.h"
#include "ui/ControllerView.h"
#include "ui/HostView.h"
#include "ui/MachineCards.h"
#include "ui/PanelBridge.h"
#include "ui/WakeCard.h"
#include "ui/ModePicker.h"
#include "ui/SettingsPage.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using test::PanelHarness;

// Each test gets a lumora-pairing of its own through the pairing member, built with the fixture.
// The X desktop and the application are shared by all tests.
class PanelUi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::Desktop::shared().xvfb.ok());
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "trayer did not take the tray";
    ASSERT_FALSE(pairing.host.empty());
  }
  static void click(QWidget* widget) {
    ASSERT_NE(widget, nullptr);
    // As a user would: scrolled into view first, the click lands where the widget shows.
    for (auto* parent = widget->parentWidget(); parent; parent = parent->parentWidget())
      if (auto* scroll = qobject_cast<QScrollArea*>(parent)) scroll->ensureWidgetVisible(widget);
    // Events are processed between scrolling and clicking so the click uses the widget's new
    // position.
    QCoreApplication::processEvents();
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
  }
  // Gives the text of a label or of any button. Any other widget gives an empty string, which
  // fails the text comparisons that use it.
  static QString textOf(QWidget* widget) {
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
    return {};
  }
  // The page the panel shows now.
  static QWidget* shown(PanelHarness& panel) {
    return panel.window().currentPage();
  }
  // Picks the host role and waits for the registration.
  void becomeOnlineHost(PanelHarness& panel) {
    panel.window().bringToFront();
    click(panel.find("pickHost"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.online(); }, 30000)) << "the relay link never came online";
    ASSERT_TRUE(QTest::qWaitFor([&] { return DeviceIdentity::isValidID(panel.stack.identity->id()); }, 10000));
  }

  test::PairingServer pairing;
};

// The host choice is AppMode::client, stored as "client", with the stream server running and the
// relay online. The controller choice is remote, stored as "remote", with no stream server and the
// relay off. The pill reads "status.online" only for online and "status.offline" otherwise.
TEST_F(PanelUi, ThePickerStoresTheRoleAndStartsItsServices) {
  struct Case {
    const char* choice;
    AppMode mode;
    const char* stored;
    bool streamRuns;
    RelayLink::Status::Kind relay;
  };
  const Case cases[] = {
      {"pickHost", AppMode::client, "client", true, RelayLink::Status::Kind::online},
      {"pickController", AppMode::remote, "remote", false, RelayLink::Status::Kind::off},
  };
  for (const auto& c : cases) {
    PanelHarness panel(pairing.host);
    panel.window().bringToFront();
    // A fresh harness has no stored role, so it starts on the picker page.
    ASSERT_EQ(shown(panel), panel.window().picker()) << c.choice;
    click(panel.find(c.choice));
    EXPECT_EQ(panel.defaults.string(AppModeStore::kKey), c.stored);
    // The link pointer is checked too, because the relay factory fills it in only when it makes a
    // link.
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel.link && panel.link->status().get().kind == c.relay; }, 30000))
        << c.choice;
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel.stack.server->isRunning.get() == c.streamRuns; }, 10000)) << c.choice;
    // Both pointers are cast to QWidget* so the conditional has a single type to compare against.
    EXPECT_EQ(shown(panel), c.mode == AppMode::client ? static_cast<QWidget*>(panel.window().hostView())
                                                      : static_cast<QWidget*>(panel.window().controllerView()));
    // The header pill follows the relay link.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return panel.find<QLabel>("pill")->text().toStdString() ==
                 panel.text(c.relay == RelayLink::Status::Kind::online ? "status.online" : "status.offline");
        },
        5000));
  }
}

TEST_F(PanelUi, TheHostViewShowsTheRealIDAndAHiddenPasscodeThatANewOneReplaces) {
  PanelHarness panel(pairing.host);
  becomeOnlineHost(panel);
  auto& identity = *panel.stack.identity;
  auto* id = panel.find<QLabel>("hostID");
  auto* passcode = panel.find<QLabel>("passcode");
  EXPECT_TRUE(QTest::qWaitFor([&] { return id->text().toStdString() == identity.formattedID(); }, 5000));
  EXPECT_EQ(passcode->text().toStdString(), "• • •  • • •");
  // Beside the ID, the fingerprint a controller's user compares at first contact.
  const auto fingerprint = panel.find<QLabel>("hostFingerprint")->text().toStdString();
  // The fingerprint label ends in ": " followed by keyFingerprint of the identity's public key.
  EXPECT_TRUE(fingerprint.ends_with(": " + keyFingerprint(*identity.publicKey()))) << fingerprint;

  click(panel.find("showPasscode"));
  const auto first = identity.passcode();
  ASSERT_EQ(first.size(), 6u);
  // Shown, the code is split after its third digit, as passcodeText does it.
  EXPECT_EQ(passcode->text().toStdString(), first.substr(0, 3) + " " + first.substr(3));
  EXPECT_EQ(textOf(panel.find("showPasscode")).toStdString(), panel.text("client.hidePasscode"));

  click(panel.find("newPasscode"));
  // The new code arrives asynchronously, so the test waits until the stored code differs from the
  // first one.
  ASSERT_TRUE(QTest::qWaitFor([&] { return identity.passcode() != first; }, 5000));
  const auto second = identity.passcode();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return passcode->text().toStdString() == second.substr(0, 3) + " " + second.substr(3); }, 5000));
  // What the panel shows is what is stored: a fresh identity reads the same code.
  DeviceIdentity reread;
  reread.load();
  EXPECT_EQ(reread.passcode(), second);

  click(panel.find("showPasscode"));
  EXPECT_EQ(passcode->text().toStdString(), "• • •  • • •");
}

TEST_F(PanelUi, OnePressOfDisconnectNeverEndsTheSessionTheSecondDoes) {
  PanelHarness panel(pairing.host);
  becomeOnlineHost(panel);
  test::TempFolder controllerHome;
  // The controller connects with the host's real ID and passcode and keeps the session open for up
  // to 120 seconds.
  test::ChildProcess controller(
      {LUMORA_CLI, "connect", panel.stack.identity->id(), "--code", panel.stack.identity->passcode(),
       "--pairing", pairing.host, "--seconds", "120"},
      {"HOME=" + controllerHome.path().string(), "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_STATE_HOME="});
  auto* card = panel.find("sessionCard");
  const bool shown = QTest::qWaitFor([&] { return card->isVisible(); }, 60000);
  // On failure, waiting 2s for a line the controller never prints gives its output time to gather
  // before the assertion prints it.
  if (!shown) controller.waitFor("never printed", 2s);
  ASSERT_TRUE(shown) << controller.output();
  auto* button = panel.find<QPushButton>("sessionDisconnect");

  click(button);
  EXPECT_EQ(button->text().toStdString(), panel.text("client.session.disconnect.confirm"));
  // Left alone, the card goes back to its first state; the session goes on.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return button->text().toStdString() == panel.text("client.session.disconnect"); }, 10000));
  // After the armed state lapses, the server still has its client.
  EXPECT_TRUE(panel.stack.server->hasClient());
  EXPECT_EQ(controller.output().find("failed:"), std::string::npos) << controller.output();

  // Pressed twice within the wait: the first press arms and keeps the client, and the second press
  // ends the session.
  click(button);
  EXPECT_TRUE(panel.stack.server->hasClient());
  click(button);
  // The controller prints its notice that the other side ended the session.
  EXPECT_TRUE(controller.waitFor("Người dùng máy kia đã ngắt phiên này", 20s).has_value()) << controller.output();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !panel.stack.server->hasClient() && !card->isVisible(); }, 10000));
}

TEST_F(PanelUi, AddingADeviceShowsTheBooksErrorsAndSavesAValidOne) {
  PanelHarness panel(pairing.host);
  panel.window().bringToFront();
  click(panel.find("pickController"));
  const std::string valid = test::validDeviceID("12345678");
  std::string badCheck = valid;
  // Only the last digit is changed, by one modulo ten, so a 9 becomes 0. The book reports badID
  // for it rather than a length error.
  badCheck.back() = char('0' + (badCheck.back() - '0' + 1) % 10);
  struct Case {
    std::string id, code;
    const char* error;  // empty: saved
  };
  // Five and ten digits give err.id. The altered last digit gives badID. A five-digit code, or
  // seven digits written with spaces, gives err.code. The grouped valid ID with the code "654 321"
  // saves, and the code is stored without spaces as "654321".
  const Case cases[] = {
      {"12345", "123456", "remote.err.id"},
      {"1234567890", "123456", "remote.err.id"},
      {badCheck, "123456", "remote.err.badID"},
      {valid, "12345", "remote.err.code"},
      {valid, "12 34 56 7", "remote.err.code"},
      {valid.substr(0, 3) + " " + valid.substr(3, 3) + " " + valid.substr(6), "654 321", ""},
  };
  for (const auto& c : cases) {
    // An error leaves the sheet open with the add button hidden. Cancelling it makes every case
    // start from the add button.
    if (!panel.find("addDevice")->isVisible()) click(panel.find("sheetCancel"));
    click(panel.find("addDevice"));
    auto* save = panel.find<QPushButton>("sheetSave");
    ASSERT_TRUE(save->isVisible());
    QTest::keyClicks(panel.find("fieldName"), "Office");
    QTest::keyClicks(panel.find("fieldID"), QString::fromStdString(c.id));
    QTest::keyClicks(panel.find("fieldCode"), QString::fromStdString(c.code));
    click(save);
    // The first character decides: an empty error string means this case must save.
    if (*c.error) {
      EXPECT_EQ(panel.find<QLabel>("sheetError")->text().toStdString(), panel.text(c.error)) << c.id << " " << c.code;
      // The book stays empty through every error case, because only the last case is valid.
      EXPECT_TRUE(panel.book.devices().empty());
    } else {
      EXPECT_FALSE(save->isVisible());
      ASSERT_EQ(panel.book.devices().size(), 1u);
      EXPECT_EQ(panel.book.devices()[0].deviceID, valid);
      EXPECT_EQ(panel.book.code(valid), "654321");
      EXPECT_TRUE(QTest::qWaitFor([&] { return panel.find(("device-" + valid).c_str()) != nullptr; }, 5000));
    }
  }
}

TEST_F(PanelUi, TheWakeActionIsOfferedOnlyForDevicesWithAMAC) {
  PanelHarness panel(pairing.host);
  const auto withMac = test::validDeviceID("11111111"), without = test::validDeviceID("22222222");
  panel.book.add("Has MAC", withMac, "111111");
  panel.book.add("No MAC", without, "222222");
  // Only the first device gets a MAC, so only its row should offer wake.
  panel.book.updateWakeInfo(withMac, "aa:bb:cc:dd:ee:ff", std::string("192.168.1.20"), 15);
  panel.window().bringToFront();
  click(panel.find("pickController"));
  const std::pair<std::string, bool> cases[] = {{withMac, true}, {without, false}};
  for (const auto& [id, offered] : cases) {
    QWidget* row = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (row = panel.find(("device-" + id).c_str())) != nullptr; }, 5000));
    auto* more = row->findChild<QToolButton*>("more");
    ASSERT_NE(more, nullptr);
    QStringList names;
    // The row's "more" menu is read by the object names of its actions.
    for (auto* action : more->menu()->actions()) names << action->objectName();
    EXPECT_EQ(names.contains("wake"), offered) << id;
    // Re-entering and deleting are offered whether or not a MAC is known.
    EXPECT_TRUE(names.contains("reenter") && names.contains("delete")) << id;
  }
}

TEST_F(PanelUi, DoneWithANewPairingHostReconnectsTheRelayLinkThere) {
  // Two more pairing servers of the test's own, besides the fixture's. Each reports its own host.
  test::PairingServer first, second;
  ASSERT_FALSE(first.host.empty());
  ASSERT_FALSE(second.host.empty());
  PanelHarness panel(first.host);
  becomeOnlineHost(panel);
  click(panel.find("footerSettings"));
  auto* advanced = panel.find("advancedCard");
  ASSERT_NE(advanced, nullptr);
  auto* field = panel.find<QLineEdit>("relayHost");
  // When the field is hidden, the first push button inside the advanced card is clicked to open
  // it.
  if (!field->isVisible()) click(advanced->findChild<QPushButton*>());
  ASSERT_TRUE(field->isVisible());

  // The same host again (with stray white space) changes nothing.
  field->setText(QString::fromStdString("  " + first.host + "\n"));
  click(panel.find("relayDone"));
  // After trimming, the text equals the current host, so the link keeps its host.
  EXPECT_EQ(panel.link->host(), first.host);

  field->setText(QString::fromStdString(" " + second.host + " \n"));
  click(panel.find("relayDone"));
  EXPECT_EQ(panel.link->host(), second.host);
  EXPECT_EQ(panel.defaults.string(RelaySettings::kHostKey), second.host);
  // The old connection was dropped at once; the next word from a server comes over the new one.
  const auto applied = std::chrono::system_clock::now();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto contact = panel.link->lastContact().get();
        return panel.online() && contact && *contact > applied;
      },
      30000));
  // The first server no longer has it.
  EXPECT_EQ(first.hostsOnlineAtStop(), 0);
}

TEST_F(PanelUi, SwitchingTheLanguageChangesTheVisibleTextsAtOnce) {
  PanelHarness panel(pairing.host);
  panel.window().bringToFront();
  click(panel.find("pickController"));
  click(panel.find("footerSettings"));
  const std::pair<const char*, const char*> widgets[] = {
      {"footerQuit", "footer.quit"}, {"footerSettings", "footer.settings"}, {"tagline", "app.tagline.remote"},
      {"settingsBack", "common.back"}, {"sliderController", "picker.remote.title"}, {"detailSimple", "settings.detail.simple"},
      {"hotkey-none", "settings.hotkey.none"}, {"addDevice", "remote.add"},
  };
  // Switches go vi, en, vi, so each language is checked after a switch from the other. Each click
  // also stores its language key.
  const std::pair<const char*, const char*> switches[] = {{"langVi", "vi"}, {"langEn", "en"}, {"langVi", "vi"}};
  for (auto [button, lang] : switches) {
    click(panel.find(button));
    EXPECT_EQ(panel.defaults.string(L10n::kLanguageKey), lang);
    const auto& table = std::string(lang) == "vi" ? L10n::vietnamese() : L10n::english();
    QCoreApplication::processEvents();
    for (auto [name, key] : widgets) {
      auto text = textOf(panel.find(name)).toStdString();
      // The check is containment, so a widget's text may carry the table entry among other text.
      EXPECT_NE(text.find(table.at(key)), std::string::npos) << name << " in " << lang << ": " << text;
    }
  }
  // The last switch leaves Vietnamese, so the quit button is checked against a literal rather than
  // the table.
  EXPECT_EQ(textOf(panel.find("footerQuit")).toStdString(), "Thoát Lumora");
}

TEST_F(PanelUi, TheHotkeyBringsThePanelToTheFront) {
  PanelHarness panel(pairing.host);
  panel.settings.setHotkey(HotkeyCombo::ctrlOptM);
  // The hotkey object reports the combination it registered.
  ASSERT_EQ(panel.hooks.hotkey()->registered(), HotkeyCombo::ctrlOptM);
  // With a tray the panel starts hidden; another window has the focus.
  EXPECT_FALSE(panel.window().isVisible());
  QWidget other;
  other.setWindowTitle("other");
  other.resize(300, 200);
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other, 10000));

  // xdotool sends ctrl+alt+m through the X server, the key press the test expects for ctrlOptM. It
  // must exit with 0 within 10s.
  test::ChildProcess xdotool({"/usr/bin/xdotool", "key", "ctrl+alt+m"});
  ASSERT_EQ(xdotool.wait(10s), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return panel.window().isActiveWindow(); }, 10000));

}

// The host view at the detailed level, its wake card opened.
class HostDetails : public PanelUi {
 protected:
  // The detailed level is set before the role is picked. The wake card is then expanded if it is
  // collapsed.
  void open(PanelHarness& panel) {
    panel.settings.setDetail(AppSettings::Detail::detailed);
    becomeOnlineHost(panel);
    host = panel.window().hostView();
    auto* card = host->findChild<ui::WakeCard*>("wakeCard");
    ASSERT_NE(card, nullptr);
    if (!card->expanded()) click(card->toggle());
    ASSERT_TRUE(card->isVisible());
  }
  // Searches only inside the host view. A missing widget is flagged with EXPECT and comes back as
  // null.
  template <typename T = QWidget>
  T* find(const char* name) {
    auto* widget = host->findChild<T*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  QString text(const char* name) { return textOf(find(name)); }

  ui::HostView* host = nullptr;
};

// The card lists what the display manager reads from the host display's
// RandR outputs; one output leaves nothing to mirror.
TEST_F(HostDetails, TheDisplayCardListsTheHostDisplaysOutputs) {
  PanelHarness panel(pairing.host);
  open(panel);
  auto* card = host->findChild<ui::DisplayCard*>("displayCard");
  ASSERT_NE(card, nullptr);
  if (!card->expanded()) click(card->toggle());
  ASSERT_TRUE(panel.stack.displays);
  // The display list may fill only after start, so the test waits until it is not empty.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !panel.stack.displays->displays.get().empty(); }, 5000));
  const auto displays = panel.stack.displays->displays.get();
  QString shown;
  for (auto* label : card->findChildren<QLabel*>()) shown += label->text() + "\n";
  for (const auto& display : displays) {
    EXPECT_TRUE(shown.contains(QString::fromStdString(display.name))) << shown.toStdString();
    // Each output's current size must appear as "width × height".
    EXPECT_TRUE(shown.contains(QString("%1 × %2").arg(display.current.width).arg(display.current.height)))
        << shown.toStdString();
  }
  auto* mirror = card->findChild<QCheckBox*>("displayMirror");
  ASSERT_NE(mirror, nullptr);
  EXPECT_TRUE(mirror->isVisible());
  // Mirroring can be switched only when there is more than one output; with one it is shown but
  // disabled.
  EXPECT_EQ(mirror->isEnabled(), displays.size() > 1);
  EXPECT_EQ(mirror->text().toStdString(), panel.text("display.mirror.title"));
}

TEST_F(HostDetails, TheScreenSharingTileSwitchesTheRealService) {
  PanelHarness panel(pairing.host);
  open(panel);
  ASSERT_TRUE(find("sharingTile")->isVisible());
  auto* state = find<QLabel>("sharingState");
  auto* toggle = find<QPushButton>("sharingSwitch");
  // The coordinator asked for the state on start; nothing listens yet.
  EXPECT_EQ(state->text().toStdString(), panel.text("common.off"));
  EXPECT_EQ(toggle->text().toStdString(), panel.text("common.enable"));
  // Before the switch, nothing listens on the service's port.
  ASSERT_FALSE(test::pidListeningOn(panel.vncPort));

  click(toggle);
  // A re-enabled toggle marks the switch as finished. On failure, the service's message is
  // printed.
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel.sharing->screenSharingOn() && toggle->isEnabled(); }, 60000))
      << panel.sharing->message().get().value_or("");
  EXPECT_TRUE(QTest::qWaitFor([&] { return state->text().toStdString() == panel.text("common.on"); }, 5000));
  EXPECT_EQ(toggle->text().toStdString(), panel.text("common.disable"));
  const auto vnc = test::pidListeningOn(panel.vncPort);
  ASSERT_TRUE(vnc) << "nothing listens on the service's port";
  // /proc/<pid>/comm holds the process name, which shows that the listener is x11vnc itself.
  std::ifstream comm("/proc/" + std::to_string(*vnc) + "/comm");
  std::string program;
  std::getline(comm, program);
  EXPECT_EQ(program, "x11vnc");
  EXPECT_FALSE(find("sharingMessage")->isVisible());

  click(toggle);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !panel.sharing->screenSharingOn() && toggle->isEnabled(); }, 60000))
      << panel.sharing->message().get().value_or("");
  EXPECT_TRUE(QTest::qWaitFor([&] { return state->text().toStdString() == panel.text("common.off"); }, 5000));
  // Switched off, nothing listens on the port any more.
  EXPECT_FALSE(test::pidListeningOn(panel.vncPort));

  // The simple level keeps to the ID, the code and the stream.
  panel.settings.setDetail(AppSettings::Detail::simple);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !find("sharingTile")->isVisible(); }, 5000));
}

// The cases run in order, and each one starts from the state the previous one left. One Down key
// makes the interval 10 and the awake window 180. The first "all day" click gives the range 8 to
// 22. Down then moves the start to 9, and Up moves the end to 21. A second click returns the range
// to 0 to 24.
TEST_F(HostDetails, EachWakeControlChangesThePowerManagerAndThePreference) {
  PanelHarness panel(pairing.host);
  open(panel);
  auto& power = *panel.power;
  auto& defaults = panel.defaults;
  // One key press on a combo box moves its selection by one item.
  auto pick = [&](const char* name, Qt::Key key) {
    auto* box = find<QComboBox>(name);
    ASSERT_NE(box, nullptr);
    QTest::keyClick(box, key);
  };
  struct Case {
    const char* name;
    std::function<void()> act;
    std::function<bool()> done;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"switch on", [&] { click(find("wakeSwitch")); }, [&] { return power.enabled(); },
       [&] {
         EXPECT_EQ(defaults.boolean(PowerManager::kEnabledKey), true);
         EXPECT_EQ(text("wakeSwitch").toStdString(), panel.text("common.disable"));
       }},
      {"interval", [&] { pick("wakeInterval", Qt::Key_Down); }, [&] { return power.intervalMinutes() == 10; },
       [&] { EXPECT_EQ(defaults.integer(PowerManager::kIntervalKey), 10); }},
      {"awake window", [&] { pick("wakeWindow", Qt::Key_Down); },
       [&] { return power.awakeWindowSeconds().get() == 180; },
       [&] { EXPECT_EQ(defaults.integer(PowerManager::kAwakeWindowKey), 180); }},
      {"hours: a range", [&] { click(find("wakeAllDay")); },
       [&] { return power.windowStartHour().get() == 8 && power.windowEndHour().get() == 22; },
       [&] {
         EXPECT_EQ(defaults.integer(PowerManager::kWindowStartKey), 8);
         EXPECT_EQ(defaults.integer(PowerManager::kWindowEndKey), 22);
         EXPECT_TRUE(find("wakeStartHour")->isVisible());
       }},
      {"first hour", [&] { pick("wakeStartHour", Qt::Key_Down); }, [&] { return power.windowStartHour().get() == 9; },
       [&] { EXPECT_EQ(defaults.integer(PowerManager::kWindowStartKey), 9); }},
      {"end hour", [&] { pick("wakeEndHour", Qt::Key_Up); }, [&] { return power.windowEndHour().get() == 21; },
       [&] {
         EXPECT_EQ(defaults.integer(PowerManager::kWindowEndKey), 21);
         EXPECT_EQ(find<QLabel>("wakeRange")->text().toStdString(),
                   fillPlaceholders(panel.text("wake.hours.range"), {"9", "21"}));
       }},
      {"hours: all day again", [&] { click(find("wakeAllDay")); },
       [&] { return power.windowStartHour().get() == 0 && power.windowEndHour().get() == 24; },
       [&] {
         EXPECT_EQ(defaults.integer(PowerManager::kWindowEndKey), 24);
         EXPECT_FALSE(find("wakeStartHour")->isVisible());
       }},
      {"also on battery", [&] { click(find("wakeOnBattery")); }, [&] { return power.evenOnBattery(); },
       [&] { EXPECT_EQ(defaults.boolean(PowerManager::kEvenOnBatteryKey), true); }},
      {"only on mains", [&] { click(find("wakeOnAC")); }, [&] { return !power.evenOnBattery(); },
       [&] { EXPECT_EQ(defaults.boolean(PowerManager::kEvenOnBatteryKey), false); }},
      {"switch off", [&] { click(find("wakeSwitch")); }, [&] { return !power.enabled(); },
       [&] {
         EXPECT_EQ(defaults.boolean(PowerManager::kEnabledKey), false);
         EXPECT_EQ(find<QLabel>("wakeSummary")->text().toStdString(), panel.text("wake.off.summary"));
       }},
  };
  // Each case acts, waits up to 5s for the power manager to reach its state, then checks the
  // stored preference and the labels. An ASSERT stops the run, since later cases depend on earlier
  // ones.
  for (const auto& c : cases) {
    c.act();
    ASSERT_TRUE(QTest::qWaitFor(c.done, 5000)) << c.name;
    c.check();
  }
}

TEST_F(HostDetails, WithoutApprovalTheCardAsksForItAndItsButtonTriesTheInstallation) {
  PanelHarness panel(pairing.host);
  open(panel);
  click(find("wakeSwitch"));
  // Applying found no approval: the helper does not exist.
  auto* summary = find<QLabel>("wakeSummary");
  ASSERT_TRUE(QTest::qWaitFor([&] { return summary->text().toStdString() == panel.text("wake.needsAuth"); }, 20000))
      << summary->text().toStdString();
  EXPECT_TRUE(find("wakeAuthorize")->isVisible());
  // The message is exactly PowerManager::kNeedsApprovalText.
  EXPECT_EQ(find<QLabel>("wakeMessage")->text().toStdString(), PowerManager::kNeedsApprovalText);

  // The authorize button attempts the installation. It is refused here, and the message begins
  // with the fixed refusal prefix. The button stays enabled, and no drop-in file is written in the
  // test folder's sudoers.d.
  click(find("wakeAuthorize"));
  const std::string refused = "Chưa cấp được quyền đặt lịch: ";
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return find<QLabel>("wakeMessage")->text().toStdString().starts_with(refused); }, 20000));
  EXPECT_TRUE(find<QPushButton>("wakeAuthorize")->isEnabled());
  EXPECT_FALSE(std::filesystem::exists(panel.dir / "sudoers.d" / std::string(SudoersDropIn::kName)));
}

TEST_F(HostDetails, AnApprovedScheduleShowsTheIntervalAndTheNextWake) {
  // Skipped when not running as root.
  if (::geteuid() != 0) GTEST_SKIP() << "the helper runs without sudo only as root";
  // A root-owned program that accepts any arguments stands in for the helper:
  // the real one would set this machine's alarm.
  PanelHarness panel(pairing.host, L10n::Lang::en, "/bin/true");
  open(panel);
  click(find("wakeSwitch"));
  auto* summary = find<QLabel>("wakeSummary");
  ASSERT_TRUE(QTest::qWaitFor([&] { return panel.power->nextScheduledWake().has_value(); }, 20000))
      << panel.power->message().get().value_or("");
  const auto next = *panel.power->nextScheduledWake();
  // The next wake is turned into local HH:mm through QDateTime, the form the summary shows.
  const auto at = QDateTime::fromSecsSinceEpoch(
                      std::chrono::duration_cast<std::chrono::seconds>(next.time_since_epoch()).count())
                      .toString("HH:mm")
                      .toStdString();
  // "wake.every" is filled with 5, the interval left untouched since start, followed by
  // "wake.next" filled with that time.
  const auto expected = fillPlaceholders(panel.text("wake.every"), {"5"}) + fillPlaceholders(panel.text("wake.next"), {at});
  EXPECT_TRUE(QTest::qWaitFor([&] { return summary->text().toStdString() == expected; }, 5000))
      << summary->text().toStdString() << " / " << expected;
  EXPECT_FALSE(find("wakeAuthorize")->isVisible());
  EXPECT_FALSE(find("wakeMessage")->isVisible());
}

TEST_F(PanelUi, WithoutPowerOrSharingServicesTheCardsOfferNothing) {
  PanelHarness panel(pairing.host);
  panel.settings.setDetail(AppSettings::Detail::detailed);
  // A copy of the harness's deps with power and sharing set to null, from which a separate bridge
  // and host view are built.
  ui::PanelDeps bare = *panel.deps;
  bare.power = nullptr;
  bare.sharing = nullptr;
  ui::PanelBridge bridge(bare);
  ui::HostView view(bare, bridge);
  view.findChild<ui::WakeCard*>("wakeCard")->setExpanded(true);
  auto visible = [&](const char* name) {
    auto* widget = view.findChild<QWidget*>(name);
    // isVisibleTo(&view) is used because this view is never shown; isVisible would be false for
    // every child.
    return widget && widget->isVisibleTo(&view);
  };
  EXPECT_TRUE(visible("sharingTile"));
  EXPECT_EQ(view.findChild<QLabel*>("sharingState")->text().toStdString(), panel.text("common.off"));
  EXPECT_TRUE(visible("wakeSummary"));
  EXPECT_EQ(view.findChild<QLabel*>("wakeSummary")->text().toStdString(), panel.text("wake.off.summary"));
  // Without the services, none of the switching or authorizing controls is shown.
  for (const char* control : {"sharingSwitch", "openSharing", "wakeSwitch", "wakeInterval", "wakeAuthorize"})
    EXPECT_FALSE(visible(control)) << control;
}

}  // namespace
}  // namespace lumora
