/*
 * Tests UserDefaults persistence: each value type written by one instance is read back by a new
 * one on the same file, reads of the wrong type return nothing, and the file gets mode 0600. A
 * file that fails to parse gives an empty store, and the next write moves the old bytes to a
 * .damaged file beside it.
 */
#include "core/UserDefaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/AtomicFile.h"
#include "support/TempFolder.h"

namespace lumora {
namespace {

TEST(UserDefaults, EveryTypeSurvivesAReopen) {
  test::TempFolder dir;
  const auto file = dir / "cfg" / "defaults.json";
  {
    UserDefaults d(file);
    d.setString("lumra.ui.language", "vi");
    d.setBoolean("lumra.power.wakeSchedule", true);
    d.setInteger("lumra.power.intervalMinutes", 15);
    d.setStringList("lumra.shortcuts.disabled", {"a", "b"});
    d.setData("lumra.hostkey.123456782", Bytes{0, 1, 2, 255});
  }
  UserDefaults d(file);
  EXPECT_EQ(d.string("lumra.ui.language"), "vi");
  EXPECT_EQ(d.boolean("lumra.power.wakeSchedule"), true);
  EXPECT_EQ(d.integer("lumra.power.intervalMinutes"), 15);
  EXPECT_EQ(d.stringList("lumra.shortcuts.disabled"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.data("lumra.hostkey.123456782"), (Bytes{0, 1, 2, 255}));

  // A read of another type answers nothing rather than a converted value.
  EXPECT_FALSE(d.boolean("lumra.ui.language"));
  EXPECT_FALSE(d.string("lumra.hostkey.123456782"));
  EXPECT_FALSE(d.integer("missing"));

  d.remove("lumra.ui.language");
  // A new instance reads the file, so this shows remove() was written through, not only dropped
  // from memory.
  EXPECT_FALSE(UserDefaults(file).contains("lumra.ui.language"));

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(UserDefaults, DamagedFileStartsEmptyAndIsKeptAsideOnNextWrite) {
  test::TempFolder dir;
  const auto file = dir / "defaults.json";
  // Truncated JSON, valid JSON that is an array rather than an object, and bytes that are not
  // UTF-8; each iteration overwrites the same .damaged copy.
  for (std::string damaged : {std::string("{\"tavro.mode\": \"cli"), std::string("[1,2]"),
                              std::string("\xff\xfe garbage", 10)}) {
    ASSERT_TRUE(writeFileAtomically(file, damaged, 0600));
    UserDefaults d(file);
    EXPECT_FALSE(d.contains("tavro.mode"));
    d.setString("tavro.mode", "client");
    EXPECT_EQ(UserDefaults(file).string("tavro.mode"), "client");
    EXPECT_EQ(readWholeFile(file.string() + ".damaged"), damaged);
  }
}

TEST(UserDefaults, TextThatIsNotUtf8DoesNotBreakTheStore) {
  test::TempFolder dir;
  const auto file = dir / "defaults.json";
  UserDefaults d(file);
  // A string holding a byte that is not valid UTF-8 must not stop the next write from reaching
  // disk.
  d.setString("k", std::string("a\xff", 2));
  d.setString("other", "kept");
  EXPECT_EQ(UserDefaults(file).string("other"), "kept");
}

}  // namespace
}  // namespace lumora
