/*
 * Tests the Linux power pieces, mostly against scratch folders that stand in for /sys or for
 * sudoers.d: the RTC wake alarm, the wake helper binary's argument checks, composing and
 * installing the sudoers rule, and telling AC power from battery. Tests that need root, a
 * root-owned helper or a real clock skip themselves otherwise, and the helper test instead expects
 * the error that is reported without them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/linux/RtcAlarm.h"
#include "platform/linux/Subprocess.h"
#include "platform/linux/SudoersDropIn.h"
#include "platform/linux/SysfsPowerSupply.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

// Parent folders are created first so a deep fake sysfs path can be written in one call; the
// temporary ofstream truncates the file and writes text.
void writeFile(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A missing file yields an empty string, because the failed stream produces no characters.
std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives the Unix time that many seconds from now; for example, 600s gives the current epoch
// seconds plus 600.
int64_t epochIn(std::chrono::seconds ahead) {
  return std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() + ahead).time_since_epoch())
      .count();
}

TEST(RtcAlarm, SetsReadsAndClearsUnderAScratchRoot) {
  test::TempFolder sys;
  RtcAlarm alarm(sys.path());
  EXPECT_FALSE(alarm.exists());
  // With no wakealarm file under the scratch root, set returns an error text naming that file; an
  // empty result means success.
  auto missing = alarm.set(1'800'000'000);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("wakealarm"), std::string::npos);

  // An empty wakealarm file makes the alarm exist, but read gives no value.
  writeFile(sys / "class/rtc/rtc0/wakealarm", "");
  EXPECT_FALSE(alarm.read());
  EXPECT_FALSE(alarm.set(1'800'000'000));
  EXPECT_EQ(alarm.read(), 1'800'000'000);
  // The stored form is the decimal epoch followed by a newline.
  EXPECT_EQ(readFile(alarm.file()), "1800000000\n");
  // A pending alarm is replaced, as the clock wants: cleared, then set.
  EXPECT_FALSE(alarm.set(1'800'000'300));
  EXPECT_EQ(alarm.read(), 1'800'000'300);
  // After clear succeeds, read gives no value again.
  EXPECT_FALSE(alarm.clear());
  EXPECT_FALSE(alarm.read());
}

TEST(RtcAlarm, RealClockTenMinutesAhead) {
  RtcAlarm alarm;
  // Runs only against a real clock file and as root, since writing the real alarm needs both.
  if (!alarm.exists() || ::geteuid() != 0)
    GTEST_SKIP() << "no /sys/class/rtc/rtc0/wakealarm here, or not root: the real alarm is not tried";
  // The pending alarm is kept so it can be put back at the end.
  const auto before = alarm.read();
  const int64_t at = epochIn(600s);
  ASSERT_FALSE(alarm.set(at));
  EXPECT_EQ(alarm.read(), at);
  ASSERT_FALSE(alarm.clear());
  EXPECT_FALSE(alarm.read());
  // The earlier alarm is restored only if its time has not yet passed.
  if (before && *before > epochIn(0s)) alarm.set(*before);  // leave the machine as it was
}

TEST(WakeHelper, RefusesEverythingButAFutureTimeOrClear) {
  const auto helper = test::binaryPath("lumora-wake-helper");
  // Each list must be refused with exit code 2 and a message prefixed with the program name: no
  // arguments, set without a time, a time of 12, a time three days ahead, an unknown command, and
  // clear with an extra argument.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"set"}, {"set", "12"}, {"set", std::to_string(epochIn(72h))}, {"status"}, {"clear", "/tmp/x"}}) {
    args.insert(args.begin(), helper);
    auto result = runProcess(args, 10s);
    EXPECT_EQ(result.exitCode, 2) << args.back();
    EXPECT_NE(result.err.find("lumora-wake-helper: "), std::string::npos);
  }
  // A valid request reaches the clock: here it succeeds or names the file it could not write.
  auto result = runProcess({helper, "set", std::to_string(epochIn(600s))}, 10s);
  // The outcome depends on the host. As root with a clock, the set succeeds and is cleared again;
  // otherwise it exits 1 naming the wakealarm file.
  if (RtcAlarm().exists() && ::geteuid() == 0) {
    EXPECT_EQ(result.exitCode, 0) << result.err;
    runProcess({helper, "clear"}, 10s);
  } else {
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("/sys/class/rtc/rtc0/wakealarm"), std::string::npos) << result.err;
  }
}

// Each test gets the built helper's path and a fresh scratch folder.
class SudoersDropInTest : public ::testing::Test {
 protected:
  std::filesystem::path helper = test::binaryPath("lumora-wake-helper");
  test::TempFolder folder;
};

TEST_F(SudoersDropInTest, RuleForTheRootOwnedHelperPassesVisudo) {
  struct stat st {};
  ASSERT_EQ(::stat(helper.c_str(), &st), 0);
  // The rule is composed only for a root-owned helper, so the test skips otherwise.
  if (st.st_uid != 0) GTEST_SKIP() << "the built helper is not root-owned (tests not run as root)";
  auto rule = SudoersDropIn::compose("alice", helper);
  // compose returns a variant: index 0 holds the rule text and index 1 holds the error, which is
  // printed on failure.
  ASSERT_EQ(rule.index(), 0u) << std::get<1>(rule);
  EXPECT_EQ(std::get<0>(rule), "alice ALL=(root) NOPASSWD: " + helper.string() + "\n");
  auto prepared = SudoersDropIn::prepareChecked(std::get<0>(rule));
  ASSERT_EQ(prepared.index(), 0u) << std::get<1>(prepared);
  const auto file = std::get<0>(prepared);
  // The folder holding the prepared file must allow access to its owner only.
  EXPECT_EQ(std::filesystem::status(file.parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::filesystem::remove_all(file.parent_path());

  // Broken text never passes the check.
  auto broken = SudoersDropIn::prepareChecked("alice ALL=(root NOPASSWD " + helper.string() + "\n");
  ASSERT_EQ(broken.index(), 1u);
  EXPECT_TRUE(std::get<1>(broken).starts_with("visudo: "));
}

TEST_F(SudoersDropInTest, UnsafeHelpersAndNamesAreRefused) {
  // A copy of the helper that the test can hand to another owner or open to writers.
  auto copy = [&](const std::string& name, uid_t owner, mode_t mode) {
    const auto path = folder / name;
    std::filesystem::copy_file(helper, path);
    EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  // The skip must come before cases is built, because building it calls copy, which needs chown.
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  struct Case {
    std::string user;
    std::filesystem::path helper;
    std::string error;
  } cases[] = {
      {"alice", "bin/lumora-wake-helper", "not absolute"},
      {"alice", copy("nobodys", 65534, 0755), "not owned by root"},
      {"alice", copy("open", 0, 0777), "others may change"},
      {"alice", folder / "missing", "no helper"},
      {"alice", folder.path(), "not a regular file"},
      {"alice", folder / "." / "open", "not plain"},
      {"alice", copy("safe-but-in-tmp", 0, 0755), "others may change a folder above the helper"},
      {"alice", "/usr/bin/lumora helper", "not plain"},
      {"alice ALL=(ALL) ALL", helper, "not a login name"},
      {"-alice", helper, "not a login name"},
      {"alice\nroot", helper, "not a login name"},
      {"", helper, "not a login name"},
  };
  // Every case must fail compose with the expected phrase, and install must return an error for it
  // too.
  for (const auto& c : cases) {
    auto rule = SudoersDropIn::compose(c.user, c.helper);
    ASSERT_EQ(rule.index(), 1u) << c.user << " " << c.helper;
    EXPECT_NE(std::get<1>(rule).find(c.error), std::string::npos) << std::get<1>(rule);
    EXPECT_TRUE(SudoersDropIn::install(c.user, c.helper, folder.path()).has_value());
  }
  // No refused install may leave a rule file in the target folder.
  EXPECT_FALSE(std::filesystem::exists(folder / SudoersDropIn::kName));
}

TEST_F(SudoersDropInTest, InstallPlacesACheckedRuleReadableOnlyByRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing without pkexec needs root";
  auto error = SudoersDropIn::install("alice", helper, folder.path());
  ASSERT_FALSE(error) << *error;
  const auto installed = folder / SudoersDropIn::kName;
  struct stat st {};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  // The installed rule must be mode 0440, owned by root user and group, hold exactly the composed
  // line, and pass visudo -cf.
  EXPECT_EQ(st.st_mode & 07777, 0440u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(readFile(installed), "alice ALL=(root) NOPASSWD: " + helper.string() + "\n");
  EXPECT_TRUE(runProcess({"visudo", "-cf", installed.string()}, 30s).ok());
}

// A host counts as on AC when a non-battery supply reports online 1, or when no system battery
// exists. A battery whose scope is Device, as in the mouse case, does not count.
TEST(SysfsPowerSupply, MainsOnlineOrNoBatteryMeansAC) {
  struct Supply {
    const char* name;
    const char* type;
    const char* online;
    const char* scope;
  };
  struct Case {
    const char* what;
    std::vector<Supply> supplies;
    bool ac;
  } cases[] = {
      {"no supplies (a desktop)", {}, true},
      {"plugged-in laptop", {{"AC", "Mains", "1", nullptr}, {"BAT0", "Battery", nullptr, nullptr}}, true},
      {"laptop on battery", {{"AC", "Mains", "0", nullptr}, {"BAT0", "Battery", nullptr, nullptr}}, false},
      {"battery, no mains entry", {{"BAT1", "Battery", nullptr, nullptr}}, false},
      {"USB-C power", {{"ucsi-source-psy-1", "USB", "1", nullptr}, {"BAT0", "Battery", nullptr, nullptr}}, true},
      {"only a wireless mouse's battery", {{"hidpp_battery_0", "Battery", nullptr, "Device"}}, true},
  };
  // Each case builds its own power_supply tree, and the online and scope files are written only
  // when given.
  for (const auto& c : cases) {
    test::TempFolder sys;
    std::filesystem::create_directories(sys / "class/power_supply");
    for (const auto& s : c.supplies) {
      const auto dir = sys / "class/power_supply" / s.name;
      writeFile(dir / "type", std::string(s.type) + "\n");
      if (s.online) writeFile(dir / "online", std::string(s.online) + "\n");
      if (s.scope) writeFile(dir / "scope", std::string(s.scope) + "\n");
    }
    EXPECT_EQ(SysfsPowerSupply(sys.path()).onACPower(), c.ac) << c.what;
  }
}

}  // namespace
}  // namespace lumora
