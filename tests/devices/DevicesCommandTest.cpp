/*
 * Drives the devices subcommand through CLI11 in-process, with standard input fed from a string
 * and both output streams captured. It then reloads the device book from its standard file to
 * check what was stored. run() builds a fresh app on every call, so only the files on disk carry
 * state from one command to the next.
 */
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <sstream>

#include "app/cli/Commands.h"
#include "core/AtomicFile.h"
#include "core/UserDefaults.h"
#include "devices/DeviceBook.h"
#include "support/TempFolder.h"

namespace lumora {
namespace {

struct DevicesCommandTest : ::testing::Test {
  test::TempHome home;

  struct Result {
    int exit = 0;
    std::string out;
    std::string err;
  };

  // Runs one command line as lumora-cli would, with `input` on standard input.
  Result run(std::vector<std::string> args, const std::string& input = "") {
    CLI::App app;
    app.require_subcommand(1);
    cli::addDevicesCommand(app);
    std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last first
    std::istringstream in(input);
    // Commands that read the code from standard input get `input`; the original buffer is put back
    // before returning.
    auto* savedIn = std::cin.rdbuf(in.rdbuf());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Result result;
    try {
      app.parse(args);
    } catch (const CLI::Error& e) {
      // app.exit prints the CLI11 error and returns its code; a parse that throws nothing leaves
      // exit at 0.
      result.exit = app.exit(e);
    }
    result.out = testing::internal::GetCapturedStdout();
    result.err = testing::internal::GetCapturedStderr();
    std::cin.rdbuf(savedIn);
    return result;
  }

  // Each call loads a new book from disk, so it sees what earlier run() calls wrote; the
  // UserDefaults it references lives in the fixture so it outlives this function.
  std::unique_ptr<DeviceBook> book() {
    defaults = std::make_unique<UserDefaults>(UserDefaults::standardFile());
    auto b = std::make_unique<DeviceBook>(DeviceBook::standardFile(), SecretFile(), *defaults);
    b->load();
    return b;
  }
  std::unique_ptr<UserDefaults> defaults;
};

TEST_F(DevicesCommandTest, AddListRenameRemove) {
  // Spaces in the ID are dropped: "123 456 782" is stored and printed as 123456782.
  auto added = run({"devices", "add", "Văn phòng", "123 456 782", "135790"});
  EXPECT_EQ(added.exit, 0) << added.err;
  EXPECT_EQ(added.out, "123456782\tVăn phòng\tcode\t-\t-\n");

  // With no code argument the code is read from standard input with its space removed, and the
  // empty name yields the default name shown.
  EXPECT_EQ(run({"devices", "add", "", "000000018"}, "246 802\n").out, "000000018\tMáy 000\tcode\t-\t-\n");
  EXPECT_EQ(book()->code("000000018"), "246802");

  EXPECT_EQ(run({"devices", "list"}).out, "123456782\tVăn phòng\tcode\t-\t-\n000000018\tMáy 000\tcode\t-\t-\n");

  EXPECT_EQ(run({"devices", "rename", "000-000-018", "Nhà"}).exit, 0);
  EXPECT_EQ(book()->find("000000018")->name, "Nhà");

  EXPECT_EQ(run({"devices", "remove", "123456782"}).exit, 0);
  auto after = book();
  ASSERT_EQ(after->devices().size(), 1u);
  EXPECT_FALSE(after->code("123456782"));
}

TEST_F(DevicesCommandTest, RefusalsExitWithTheFormMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  // 123456789 and 123456782 differ only in their last digit and only the second is accepted, so
  // that digit is checked against the others.
  const Case cases[] = {
      {{"devices", "add", "A", "12345678", "135790"}, "", "ID phải đủ 9 chữ số.\n"},
      {{"devices", "add", "A", "123456789", "135790"}, "", "ID sai — kiểm tra lại từng chữ số.\n"},
      {{"devices", "add", "A", "123456782", "1357"}, "", "Mã phải đủ 6 chữ số.\n"},
      {{"devices", "add", "A", "123456782"}, "12\n", "Mã phải đủ 6 chữ số.\n"},
      {{"devices", "remove", "123456782"}, "", "Không có máy 123456782 trong danh sách.\n"},
      {{"devices", "rename", "123456782", "B"}, "", "Không có máy 123456782 trong danh sách.\n"},
  };
  UserDefaults(UserDefaults::standardFile()).setString("lumra.ui.language", "vi");
  for (const auto& c : cases) {
    auto result = run(c.args, c.input);
    EXPECT_EQ(result.exit, 1) << c.args[1];
    EXPECT_EQ(result.err, c.err) << c.args[1];
  }
  // No refusal writes anything: the book stays empty and its file is never created.
  EXPECT_TRUE(book()->devices().empty());
  EXPECT_FALSE(std::filesystem::exists(DeviceBook::standardFile()));
}

}  // namespace
}  // namespace lumora
