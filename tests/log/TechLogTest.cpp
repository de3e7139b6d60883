/*
 * Tests for TechLog, a file logger. Each write appends one line that starts with the clock's wall
 * time in UTC. The logger creates the file with mode 0600 in a folder with mode 0700. Once the
 * file reaches kRotateAt bytes, it keeps only the last kKeepBytes. The tests set time through a
 * FakeClock, seed large files with writeFileAtomically and read results back with readWholeFile.
 */
#include "log/TechLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "core/AtomicFile.h"
#include "support/ManualMainQueue.h"
#include "support/TempFolder.h"

namespace lumora {
namespace {

// Returns only the permission bits, or 0 when stat fails, so a missing path fails the mode checks
// instead of crashing.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(TechLog, LineFormatAndPermissions) {
  test::TempFolder dir;
  test::FakeClock clock;
  clock.setWall(std::chrono::sys_days{std::chrono::year{2026} / 1 / 31} + std::chrono::hours(8) +
                std::chrono::minutes(5) + std::chrono::seconds(9));
  // The logger itself creates the missing parent folders; the mode check covers only the innermost
  // one.
  const auto file = dir / "Logs" / "Lumora" / "stream.log";
  TechLog log(file, clock);
  log.write("Máy chủ: đã mở cổng 5910");
  log.write("second");
  EXPECT_EQ(readWholeFile(file),
            "[2026-01-31 08:05:09 +0000] Máy chủ: đã mở cổng 5910\n[2026-01-31 08:05:09 +0000] second\n");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
}

TEST(TechLog, StandardPlaceFollowsXdgState) {
  test::TempHome home;
  // This first expectation relies on XDG_STATE_HOME being unset inside TempHome; once it is set,
  // Lumora/stream.log goes under that folder instead.
  EXPECT_EQ(TechLog::standardFile(), home.path() / ".local/state/Lumora/stream.log");
  setenv("XDG_STATE_HOME", (home.path() / "st").c_str(), 1);
  EXPECT_EQ(TechLog::standardFile(), home.path() / "st/Lumora/stream.log");
}

TEST(TechLog, RotatesToTheLastQuarterMegabyteAtTheThreshold) {
  test::TempFolder dir;
  test::FakeClock clock;
  const auto file = dir / "stream.log";
  TechLog log(file, clock);
  const std::string line = "[2026-01-31 08:00:00 +0000] x\n";

  // One byte under the threshold: the next append keeps everything.
  std::string body(TechLog::kRotateAt - 1, 'a');
  // The seed ends with a newline so it stays whole lines, and it is written 0644 so the later 0600
  // check shows the logger resets the mode when it rotates.
  body.back() = '\n';
  ASSERT_TRUE(writeFileAtomically(file, body, 0644));
  log.write("x");
  // Below the threshold nothing is dropped: the size is kRotateAt - 1 plus the 30-byte line.
  EXPECT_EQ(std::filesystem::file_size(file), TechLog::kRotateAt - 1 + line.size());

  // At the threshold: the file becomes its last 262,144 bytes plus the new line.
  body.assign(TechLog::kRotateAt, 'b');
  // The marker fills the last five bytes, so after rotation it must sit just before the new line,
  // at offset kKeepBytes - 5.
  body.replace(body.size() - 5, 5, "tail\n");
  ASSERT_TRUE(writeFileAtomically(file, body, 0644));
  log.write("x");
  auto content = readWholeFile(file);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->size(), TechLog::kKeepBytes + line.size());
  EXPECT_EQ(content->substr(TechLog::kKeepBytes - 5, 5), "tail\n");
  EXPECT_EQ(modeOf(file), 0600u);
}

TEST(TechLog, ConcurrentWritersNeverInterleaveLines) {
  test::TempFolder dir;
  const auto file = dir / "stream.log";
  TechLog log(file);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.write("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& t : threads) t.join();
  auto content = readWholeFile(file);
  ASSERT_TRUE(content);
  // Each line must match the whole shape, so spliced or torn lines fail; 4 threads times 200
  // writes give the expected 800 lines.
  std::regex shape(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000\] thread \d line \d+)");
  size_t lines = 0, start = 0;
  for (size_t nl; (nl = content->find('\n', start)) != std::string::npos; start = nl + 1, ++lines)
    EXPECT_TRUE(std::regex_match(content->substr(start, nl - start), shape));
  EXPECT_EQ(lines, 800u);
}

TEST(TechLog, UnwritablePlaceIsIgnored) {
  test::TempFolder dir;
  ASSERT_TRUE(writeFileAtomically(dir / "file", "x", 0600));
  // A regular file stands where a folder is needed, so creating the parent folders fails.
  TechLog log(dir / "file" / "Lumora" / "stream.log");
  log.write("nowhere to go");  // must neither throw nor crash
  // The blocking file keeps its single byte: the failed write touched nothing.
  EXPECT_EQ(readWholeFile(dir / "file"), "x");
}

}  // namespace
}  // namespace lumora
