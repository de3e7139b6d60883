// The panel's rules that need no widgets: the two-press disconnect, the
// pairing-server field, the status texts, and the autostart entry.
#include <gtest/gtest.h>

#include <fstream>

#include "app/DisconnectConfirm.h"
#include "app/PanelModel.h"
#include "app/WakeSummary.h"
#include "platform/xdg/XdgAutostart.h"
#include "support/TempFolder.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using Action = DisconnectConfirm::Action;

// Each case presses a fresh DisconnectConfirm at the listed offsets from one start. The 3999ms and
// 4000ms cases fix where the wait ends: a second press at 3999ms disconnects, while one at 4000ms
// only arms again. After a disconnect the next press arms anew. In "late, then quick", the 9000ms
// press arms, and the 9500ms press, 500ms later, disconnects.
TEST(DisconnectConfirm, OnlyASecondPressWithinTheWaitDisconnects) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> pressesAt;
    std::vector<Action> expected;
  };
  const Case cases[] = {
      {"one press only arms", {0ms}, {Action::armed}},
      {"second press soon after", {0ms, 1500ms}, {Action::armed, Action::disconnect}},
      {"second press just before the reset", {0ms, 3999ms}, {Action::armed, Action::disconnect}},
      {"second press after the reset arms again", {0ms, 4000ms}, {Action::armed, Action::armed}},
      {"a third press after a disconnect starts over", {0ms, 100ms, 200ms}, {Action::armed, Action::disconnect, Action::armed}},
      {"late, then quick", {0ms, 9000ms, 9500ms}, {Action::armed, Action::armed, Action::disconnect}},
  };
  for (const auto& c : cases) {
    DisconnectConfirm confirm;
    // Every press time is a fixed start plus an offset, so the outcome never depends on the real
    // clock.
    const auto start = DisconnectConfirm::Clock::time_point{} + 1h;
    std::vector<Action> got;
    for (auto at : c.pressesAt) got.push_back(confirm.press(start + at));
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// armed() is asked at explicit times: true three seconds after the press, false at exactly
// kResetAfter. The armed state therefore lapses at the end of the wait with no further press.
TEST(DisconnectConfirm, ArmedStateEndsByItselfAfterTheWait) {
  DisconnectConfirm confirm;
  const auto start = DisconnectConfirm::Clock::time_point{} + 1h;
  EXPECT_FALSE(confirm.armed(start));
  confirm.press(start);
  EXPECT_TRUE(confirm.armed(start + 3s));
  EXPECT_FALSE(confirm.armed(start + DisconnectConfirm::kResetAfter));
  // Once disarmed, a press only arms.
  EXPECT_EQ(confirm.press(start + 4100ms), Action::armed);
}

// relayHostToApply trims spaces, tabs, CR and LF from both ends but keeps inner spaces. It gives
// nullopt when the trimmed text is empty or equals the current host. Example: "
// pair.example.org:8443\n" against "pair.lumora.app" trims to "pair.example.org:8443", which
// differs, so it is applied.
TEST(PanelModel, PairingHostFieldAppliesOnlyANewNonEmptyHost) {
  struct Case {
    const char* typed;
    const char* current;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"pair.example.org", "pair.lumora.app", "pair.example.org"},
      {"  pair.example.org:8443\n", "pair.lumora.app", "pair.example.org:8443"},
      {"\t\r\n 10.0.0.2/base \n\n", "pair.lumora.app", "10.0.0.2/base"},
      {"pair.lumora.app", "pair.lumora.app", std::nullopt},
      {" pair.lumora.app \n", "pair.lumora.app", std::nullopt},
      {"", "pair.lumora.app", std::nullopt},
      {" \n\t ", "pair.lumora.app", std::nullopt},
      {"inner space.org", "x", "inner space.org"},
  };
  for (const auto& c : cases) EXPECT_EQ(panel::relayHostToApply(c.typed, c.current), c.expected) << c.typed;
}

// Each link kind maps to two keys: one for the header pill and one for the registration line. For
// off, the pill key is "status.offline" while the line key is "client.relay.off".
TEST(PanelModel, RelayStateTexts) {
  using K = panel::LinkKind;
  const std::tuple<K, std::string_view, std::string_view> cases[] = {
      {K::online, "status.online", "client.relay.online"},
      {K::connecting, "status.connecting", "client.relay.connecting"},
      {K::failed, "status.failed", "client.relay.failed"},
      {K::off, "status.offline", "client.relay.off"},
  };
  for (auto [kind, pill, line] : cases) {
    EXPECT_EQ(panel::pillKey(kind), pill);
    EXPECT_EQ(panel::registrationKey(kind), line);
  }
}

// Hidden, the text is six bullets in two groups of three, with two spaces between the groups,
// whatever the code holds, even an empty one. Shown, "482913" splits after its third digit into
// "482 913".
TEST(PanelModel, PasscodeHiddenAsTwoGroupsOfBulletsAndGroupedWhenShown) {
  EXPECT_EQ(panel::passcodeText("482913", false), "• • •  • • •");
  EXPECT_EQ(panel::passcodeText("", false), "• • •  • • •");
  EXPECT_EQ(panel::passcodeText("482913", true), "482 913");
}

// Negative counts print as "0 B", and counts below 1024 print as whole bytes. From 1024 up, units
// step by 1024, with one decimal kept below ten of a unit and none from ten on. Examples: 1536 is
// "1.5 KB", 10240 is "10 KB", and 5,550,080 bytes is about 5.29 MB, printed "5.3 MB". TB is the
// last unit, so 5000 << 40 stays "5000 TB".
TEST(PanelModel, ByteCounts) {
  const std::pair<int64_t, const char*> cases[] = {
      {-5, "0 B"}, {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"},
      {10 * 1024, "10 KB"}, {5 * 1024 * 1024 + 300 * 1024, "5.3 MB"}, {int64_t(3) << 40, "3.0 TB"},
      {int64_t(5000) << 40, "5000 TB"},
  };
  for (auto [bytes, text] : cases) EXPECT_EQ(panel::byteCount(bytes), text) << bytes;
}

// The cases fix a precedence. Off comes first, then missing approval, then battery without
// permission, then holding awake. Only after all of these is "wake.every" chosen, carrying
// nextWake as given, including nullopt. Example: enabled, needing approval, on battery and holding
// gives "wake.needsAuth".
TEST(WakeSummary, FirstConditionThatHoldsChoosesTheLine) {
  const auto next = std::chrono::system_clock::time_point{} + 1000h;
  using W = panel::WakeConditions;
  struct Case {
    const char* name;
    W state;
    panel::WakeSummary expected;
  };
  // Fields: enabled, needsAuthorization, onACPower, evenOnBattery, holdingAwake, nextWake.
  const Case cases[] = {
      {"off wins over everything", W{false, true, false, false, true, next}, {"wake.off.summary", {}}},
      {"off, otherwise fine", W{false, false, true, false, false, next}, {"wake.off.summary", {}}},
      {"approval missing beats battery and hold", W{true, true, false, false, true, next}, {"wake.needsAuth", {}}},
      {"on battery, not allowed", W{true, false, false, false, true, next}, {"wake.pausedBattery", {}}},
      {"on battery, allowed: holding", W{true, false, false, true, true, next}, {"wake.holding", {}}},
      {"on mains, holding", W{true, false, true, false, true, next}, {"wake.holding", {}}},
      {"on mains: every, with the next", W{true, false, true, false, false, next}, {"wake.every", next}},
      {"on battery allowed: every", W{true, false, false, true, false, next}, {"wake.every", next}},
      {"every, next unknown", W{true, false, true, false, false, std::nullopt}, {"wake.every", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(panel::wakeSummary(c.state), c.expected) << c.name;
}

// setEnabled returns nullopt on success. Switching off deletes the entry file, and isEnabled then
// reads false.
TEST(XdgAutostart, EntryIsWrittenStartsTheExecutableAndIsRemoved) {
  test::TempFolder dir;
  const auto entry = dir / "autostart" / "lumora.desktop";
  // The executable path holds a space and double quotes, which the Exec line must quote and
  // escape.
  XdgAutostart autostart(entry, "/opt/my apps/lumora \"x\"");
  EXPECT_FALSE(autostart.isEnabled());
  EXPECT_EQ(autostart.setEnabled(true), std::nullopt);
  EXPECT_TRUE(autostart.isEnabled());
  std::ifstream in(entry);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  // The whole path is wrapped in double quotes, and each inner quote is preceded by a backslash.
  EXPECT_NE(text.find("Exec=\"/opt/my apps/lumora \\\"x\\\"\"\n"), std::string::npos) << text;
  EXPECT_EQ(autostart.setEnabled(false), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(autostart.isEnabled());
}

TEST(XdgAutostart, AnEntrySwitchedOffByTheDesktopCountsAsOffAndARefusalIsReported) {
  test::TempFolder dir;
  std::filesystem::create_directories(dir / "autostart");
  std::ofstream(dir / "autostart" / "lumora.desktop") << "[Desktop Entry]\nHidden=true\n";
  // The entry file exists, but Hidden=true makes it count as off.
  EXPECT_FALSE(XdgAutostart(dir / "autostart" / "lumora.desktop", "lumora").isEnabled());
  // A folder where the entry's folder should be: the change is refused with a reason.
  std::ofstream(dir / "blocked") << "file";
  // "blocked" is a plain file, so the entry's parent folder cannot be made under it, and
  // setEnabled(true) returns a reason instead of nullopt.
  XdgAutostart blocked(dir / "blocked" / "lumora.desktop", "lumora");
  EXPECT_NE(blocked.setEnabled(true), std::nullopt);
  EXPECT_FALSE(blocked.isEnabled());
}

}  // namespace
}  // namespace lumora
