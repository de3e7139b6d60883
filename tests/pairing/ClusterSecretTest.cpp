// The cluster secret file: only a private, regular file with enough in it is used.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "pairing/ClusterSecret.h"
#include "support/TempFolder.h"

namespace lumora::pairing {
namespace {

TEST(ClusterSecret, OnlyAPrivateRegularFileWithAtLeastSixteenBytesIsUsed) {
  test::TempFolder dir;
  // The ofstream temporary is destroyed at the end of its statement, which flushes and closes the
  // file before chmod runs. chmod then sets the exact mode, unaffected by the umask.
  auto write = [&](const std::string& name, const std::string& text, mode_t mode) {
    const auto path = dir / name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  };
  // Leading spaces and the trailing newline are expected to be trimmed off, leaving the 20 bytes
  // listed in the first case.
  const auto good = write("good", "  0123456789abcdef0123\n", 0600);
  // The link points at the accepted file, so its refusal can only come from its being a link, not
  // from its content or mode.
  std::filesystem::create_symlink(good, dir / "link");
  std::filesystem::create_directory(dir / "folder");
  ::chmod((dir / "folder").c_str(), 0700);
  struct Case {
    const char* what;
    std::filesystem::path path;
    std::optional<std::string> secret;  // nothing: refused
  };
  const Case cases[] = {
      {"private, white space around it", good, "0123456789abcdef0123"},
      {"read-only for its owner", write("ro", "0123456789abcdef", 0400), "0123456789abcdef"},
      {"group may read it", write("group", "0123456789abcdef0123", 0640), std::nullopt},
      {"anyone may read it", write("world", "0123456789abcdef0123", 0604), std::nullopt},
      {"fifteen bytes", write("short", "0123456789abcde\n", 0600), std::nullopt},
      {"only white space", write("blank", " \n\n\t    \n          \n", 0600), std::nullopt},
      {"over 4096 bytes", write("long", std::string(4097, 'x'), 0600), std::nullopt},
      {"a symbolic link", dir / "link", std::nullopt},
      {"a folder", dir / "folder", std::nullopt},
      {"missing", dir / "missing", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string error;
    // On refusal the reason is written into error. On success error is reported only if the
    // assertion fails.
    auto secret = loadClusterSecret(c.path, &error);
    if (c.secret) {
      // ASSERT stops here because the next line dereferences secret.
      ASSERT_TRUE(secret) << c.what << ": " << error;
      EXPECT_EQ(std::string(secret->begin(), secret->end()), *c.secret) << c.what;
    } else {
      EXPECT_FALSE(secret) << c.what;
      // Every refusal, including a missing file, must name the path in its message.
      EXPECT_NE(error.find(c.path.string()), std::string::npos) << c.what << ": " << error;
    }
  }
}

}  // namespace
}  // namespace lumora::pairing
