#include "identity/SecretFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/TempFolder.h"

namespace lumora {
namespace {

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(SecretFile, WritesOwnerOnlyFilesAndTheEmptyValueRemoves) {
  test::TempFolder dir;
  SecretFile secrets(dir / "share" / "tavro");
  secrets.write("482916", "lumra.device.passcode");
  const auto file = dir / "share/tavro/lumra.device.passcode.secret";
  EXPECT_EQ(secrets.read("lumra.device.passcode"), "482916");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);

  secrets.write("", "lumra.device.passcode");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(secrets.read("lumra.device.passcode"));
  secrets.write("", "lumra.device.passcode");  // nothing to remove: silent
}

TEST(SecretFile, SlashesInKeysStayInsideTheFolder) {
  test::TempFolder dir;
  SecretFile secrets(dir / "tavro");
  secrets.write("v", "a/../../b");
  EXPECT_TRUE(std::filesystem::exists(dir / "tavro" / "a_.._.._b.secret"));
  EXPECT_EQ(secrets.read("a/../../b"), "v");
}

TEST(SecretFile, UnreadableGivesNothing) {
  test::TempFolder dir;
  SecretFile secrets(dir / "tavro");
  std::filesystem::create_directories(secrets.pathFor("lumra.device.id"));  // a folder where the file should be
  EXPECT_FALSE(secrets.read("lumra.device.id"));
  secrets.write("123456782", "lumra.device.id");  // cannot replace a folder: ignored, no crash
  EXPECT_FALSE(secrets.read("lumra.device.id"));
}

}  // namespace
}  // namespace lumora

namespace lumora {
namespace {

TEST(SecretFile, ExistingFolderWithWiderPermissionsStillGetsOwnerOnlyFiles) {
  test::TempFolder dir;
  std::filesystem::create_directories(dir / "tavro");
  ::chmod((dir / "tavro").c_str(), 0755);
  SecretFile secrets(dir / "tavro");
  secrets.write("123456782", "lumra.device.id");
  struct stat st {};
  ASSERT_EQ(::stat(secrets.pathFor("lumra.device.id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(secrets.read("lumra.device.id"), "123456782");
}

}  // namespace
}  // namespace lumora
