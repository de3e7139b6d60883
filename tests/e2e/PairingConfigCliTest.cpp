// lumora-pairing --config: the installed service takes every option from a
// file; a bad file must stop it rather than start it on defaults.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/ChildProcess.h"
#include "support/TempFolder.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

// Writes `text` as pairing.conf inside `dir` and returns its path; the ofstream is a temporary, so
// the text is flushed and the file closed before any server is started on it.
std::filesystem::path writeConfig(const test::TempFolder& dir, const std::string& text) {
  auto file = dir / "pairing.conf";
  std::ofstream(file) << text;
  return file;
}

// The first run shows that the file's db option is used. The second run adds --db, and the
// database must then appear at that path only, so the command line overrides the file.
TEST(PairingConfig, OptionsComeFromTheFileAndTheCommandLineWins) {
  test::TempFolder dir;
  const auto fromFile = dir / "file.sqlite", fromLine = dir / "line.sqlite";
  // The awaited line stops before the port because listen asks for port 0, which leaves the choice
  // of port to the system.
  const auto config = writeConfig(dir, "# a comment\nlisten = \"127.0.0.1:0\"\nreflector-port = 0\ndb = \"" +
                                           fromFile.string() + "\"\n");
  {
    test::ChildProcess server({LUMORA_PAIRING, "--config", config.string()});
    ASSERT_TRUE(server.waitFor("listening on ws://127.0.0.1:", 20s)) << server.output();
    EXPECT_TRUE(std::filesystem::exists(fromFile));
  }
  // Removed here, so the later check that it is still absent shows the second run never created
  // it.
  std::filesystem::remove(fromFile);
  test::ChildProcess server({LUMORA_PAIRING, "--config", config.string(), "--db", fromLine.string()});
  ASSERT_TRUE(server.waitFor("listening on ws://127.0.0.1:", 20s)) << server.output();
  EXPECT_TRUE(std::filesystem::exists(fromLine));
  EXPECT_FALSE(std::filesystem::exists(fromFile));
}

TEST(PairingConfig, ABadFileStopsTheServerBeforeItListens) {
  struct Case {
    const char* what;
    std::string text;  // empty: the file does not exist
  };
  // Each case must make the process exit by itself with a positive code within 20 s, and it must
  // print no listening line.
  const Case cases[] = {
      {"misspelt name", "listen = \"127.0.0.1:0\"\nreflector-port = 0\ndb = \":memory:\"\nmax-per-adress = 3\n"},
      {"value of the wrong type", "listen = \"127.0.0.1:0\"\nreflector-port = many\ndb = \":memory:\"\n"},
      {"missing file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempFolder dir;
    // An empty text stands for the missing file: absent.conf is named but never written.
    const auto config = c.text.empty() ? dir / "absent.conf" : writeConfig(dir, c.text);
    test::ChildProcess server({LUMORA_PAIRING, "--config", config.string()});
    const auto exit = server.wait(20s);
    // No value means the child was still running at 20 s; the case then fails instead of waiting
    // longer.
    ASSERT_TRUE(exit.has_value()) << server.output();
    EXPECT_GT(*exit, 0);
    EXPECT_EQ(server.output().find("listening on"), std::string::npos) << server.output();
  }
}

}  // namespace
}  // namespace lumora
