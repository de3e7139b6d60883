/*
 * Tests FileReceiver, which takes a file in three calls. start receives a JSON header that names
 * the file and may declare its size, data receives each piece of bytes, and end finishes the file
 * on an empty payload and cancels it on any other. Bytes go to a hidden partial file in the folder
 * the receiver's callback returns, and only a complete file of the right size then appears under a
 * cleaned, unused name. The tests check naming, malformed headers, size checks, cancellation and
 * write failures through the folder's contents, the partial file and the log.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "host/FileReceiver.h"
#include "support/LogProbe.h"
#include "support/TempFolder.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;

// Copies the text's bytes unchanged, including embedded NULs and invalid UTF-8.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The size is any JSON value, so tests can also send wrong types.
Bytes header(const std::string& name, std::optional<nlohmann::json> size = std::nullopt) {
  nlohmann::json object = {{"name", name}};
  if (size) object["size"] = *size;
  return bytesOf(object.dump());
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::string contentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FileReceiverTest : public ::testing::Test {
 protected:
  // Tests count log lines, so a log file is set up before anything runs.
  FileReceiverTest() { test::testLogFile(); }
  // Receives one whole file into `into`.
  void receive(const fs::path& into, const Bytes& start, const std::string& content) {
    // A fresh receiver per call writes into its own folder, so cases cannot see each other's
    // files.
    FileReceiver receiver([into] { return into; });
    receiver.start(start);
    receiver.data(bytesOf(content));
    receiver.end({});
  }
  test::TempFolder folder_;
  // The shared receiver writes to the top of the temporary folder.
  FileReceiver receiver_{[this] { return folder_.path(); }};
};

TEST_F(FileReceiverTest, NamesAreCutToTheirLastComponentAndMadeSafe) {
  const std::string longBase(150, 'x');
  std::string accented;
  for (int i = 0; i < 150; ++i) accented += "é";  // 300 bytes
  const struct {
    std::string given;
    std::string stored;
  } cases[] = {
      {"../../etc/passwd", "passwd"},
      {"..", "lumra-file"},
      {".", "lumra-file"},
      {"", "lumra-file"},
      {"/", "lumra-file"},
      {"a/..", "lumra-file"},
      {"folder/", "folder"},
      {"/abs/path/notes.txt", "notes.txt"},
      {".hidden", ".hidden"},
      {"..ratherodd", "..ratherodd"},
      {"line\nbreak.txt", "line_break.txt"},
      {std::string("nul\0byte.txt", 12), "nul_byte.txt"},
      {"C:\\Users\\me\\x.txt", "C:\\Users\\me\\x.txt"},
      {"Báo cáo tháng 3.pdf", "Báo cáo tháng 3.pdf"},
      {accented + ".txt", accented.substr(0, 196) + ".txt"},
      {longBase + longBase, (longBase + longBase).substr(0, 200)},
  };
  // Only the last path component is kept. Names that are empty or only dots fall back to a fixed
  // default, newlines and NULs become underscores, and backslashes stay. Names are cut to 200
  // bytes, keeping the extension: 150 é of 2 bytes make 300, cut to 196 bytes (98 é) plus .txt,
  // and 300 x with no extension become the first 200.
  int i = 0;
  for (const auto& c : cases) {
    const auto into = folder_ / std::to_string(i++);
    fs::create_directory(into);
    receive(into, header(c.given), "content");
    EXPECT_EQ(namesIn(into), std::set<std::string>{c.stored}) << "given " << c.given;
    EXPECT_EQ(contentOf(into / c.stored), "content");
  }
}

TEST_F(FileReceiverTest, MalformedStartsCreateNothing) {
  const Bytes cases[] = {
      bytesOf("{\"name\":\"\xff\xfe.txt\"}"),  // not UTF-8: not JSON text
      bytesOf("[\"a.txt\"]"),
      bytesOf("{\"size\":3}"),
      bytesOf("{\"name\":7}"),
      bytesOf("{\"name\":\"a.txt\""),
      bytesOf(""),
  };
  // Each payload lacks a usable string name or is not a complete JSON object. None may start a
  // partial file, and the stray data and end that follow must create nothing either.
  for (const auto& payload : cases) {
    receiver_.start(payload);
    EXPECT_FALSE(receiver_.partialFile());
    receiver_.data(bytesOf("stray"));
    receiver_.end({});
  }
  EXPECT_TRUE(namesIn(folder_.path()).empty());
}

TEST_F(FileReceiverTest, TakenNamesGetTheFirstFreeNumber) {
  const struct {
    std::set<std::string> present;
    std::string name;
    std::string stored;
  } cases[] = {
      {{"report.pdf", "report (2).pdf"}, "report.pdf", "report (3).pdf"},
      {{"report.pdf", "report (3).pdf"}, "report.pdf", "report (2).pdf"},
      {{"README"}, "README", "README (2)"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (2).gz"},
      {{".bashrc"}, ".bashrc", ".bashrc (2)"},
      {{}, "fresh.txt", "fresh.txt"},
  };
  // The number starts at 2 and takes the first free value, even below one already taken. It goes
  // before the last dot, so archive.tar.gz becomes archive.tar (2).gz, while a name whose only dot
  // leads it gets the number at the end. Existing files keep their contents.
  int i = 0;
  for (const auto& c : cases) {
    const auto into = folder_ / std::to_string(i++);
    fs::create_directory(into);
    for (const auto& name : c.present) std::ofstream(into / name) << "old " << name;
    receive(into, header(c.name), "new");
    auto expected = c.present;
    expected.insert(c.stored);
    EXPECT_EQ(namesIn(into), expected) << c.name;
    EXPECT_EQ(contentOf(into / c.stored), "new") << c.name;
    for (const auto& name : c.present) EXPECT_EQ(contentOf(into / name), "old " + name);
  }
}

TEST_F(FileReceiverTest, ThePartialFileIsHiddenAndOwnerOnlyWhileItIsWritten) {
  receiver_.start(header("secret.txt", 6));
  receiver_.data(bytesOf("abc"));
  auto partial = receiver_.partialFile();
  ASSERT_TRUE(partial);
  const auto name = partial->filename().string();
  // While being written, the file is a dot file with 36 characters between its prefix and suffix.
  // It sits in the target folder and is readable only by its owner (0600).
  EXPECT_TRUE(name.starts_with(".lumra-") && name.ends_with(".part")) << name;
  EXPECT_EQ(name.size(), std::string(".lumra-").size() + 36 + std::string(".part").size());
  EXPECT_EQ(partial->parent_path(), folder_.path());
  struct stat info {};
  ASSERT_EQ(::stat(partial->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Data is written as it arrives, so the first three bytes are on disk before end.
  EXPECT_EQ(contentOf(*partial), "abc");
  receiver_.data(bytesOf("def"));
  receiver_.end({});
  EXPECT_EQ(namesIn(folder_.path()), std::set<std::string>{"secret.txt"});
  EXPECT_EQ(contentOf(folder_ / "secret.txt"), "abcdef");
}

TEST_F(FileReceiverTest, CancelASecondStartAndTheEndOfTheSessionDeleteThePartialFile) {
  const struct {
    const char* what;
    std::function<void(FileReceiver&)> interrupt;
    std::set<std::string> kept;
  } cases[] = {
      {"cancel", [](FileReceiver& r) { r.end(Bytes{0x01}); }, {}},
      {"cancel with any payload", [](FileReceiver& r) { r.end(bytesOf("stop")); }, {}},
      {"second start",
       [](FileReceiver& r) {
         r.start(header("second.txt"));
         r.data(bytesOf("2"));
         r.end({});
       },
       {"second.txt"}},
      {"session end", [](FileReceiver& r) { r.abandon(); }, {}},
  };
  // A non-empty end payload cancels, a second start drops the first file and begins the new one,
  // and abandon drops it when the session ends. Later data and end for the dropped file add
  // nothing.
  int i = 0;
  for (const auto& c : cases) {
    const auto into = folder_ / std::to_string(i++);
    fs::create_directory(into);
    FileReceiver receiver([into] { return into; });
    receiver.start(header("first.txt"));
    receiver.data(bytesOf("1"));
    const auto partial = *receiver.partialFile();
    c.interrupt(receiver);
    EXPECT_FALSE(fs::exists(partial)) << c.what;
    EXPECT_EQ(namesIn(into), c.kept) << c.what;
    // Whatever follows for the first file is ignored.
    receiver.data(bytesOf("late"));
    receiver.end({});
    EXPECT_EQ(namesIn(into), c.kept) << c.what;
  }
  // The cancel line is expected at least twice across the four cases.
  EXPECT_GE(test::logCount("máy khách huỷ gửi tệp first.txt"), 2);
}

// A declared size must match what arrives: bytes lost on the way (or extra
// ones) are never kept as a whole file. The size is optional; a value that
// is not a whole number of bytes counts as not given.
TEST_F(FileReceiverTest, AFileWhoseBytesDoNotMatchTheDeclaredSizeIsNotKept) {
  const struct {
    nlohmann::json size;  // null: no "size" field
    std::string content;
    bool starts;  // a partial file is made
    bool kept;
  } cases[] = {
      {4, "four", true, true},
      {nullptr, "four", true, true},
      {-5, "four", true, true},
      {"12", "four", true, true},
      {1.5, "four", true, true},
      {0, "", true, true},
      {5, "four", true, false},                          // one byte short
      {2'147'483'648LL, "four", true, false},            // at the cap, far short
      {3, "four", true, false},                          // one byte more than declared
      {0, "x", true, false},
      {2'147'483'649LL, "four", false, false},           // above the cap
      {nlohmann::json(UINT64_MAX), "four", false, false},
  };
  // A size that is not a non-negative whole number is ignored (-5, "12", 1.5), so any content is
  // kept. The cap is 2^31 = 2,147,483,648 bytes: a declaration at the cap starts and is dropped at
  // end for being short. One byte above the cap is refused before any partial file is made, as is
  // UINT64_MAX.
  int i = 0;
  for (const auto& c : cases) {
    const auto into = folder_ / std::to_string(i++);
    fs::create_directory(into);
    FileReceiver receiver([into] { return into; });
    receiver.start(header("sized.bin", c.size.is_null() ? std::nullopt : std::optional(c.size)));
    EXPECT_EQ(receiver.partialFile().has_value(), c.starts) << c.size.dump();
    receiver.data(bytesOf(c.content));
    receiver.end({});
    if (c.kept) {
      EXPECT_EQ(namesIn(into), std::set<std::string>{"sized.bin"}) << c.size.dump();
      EXPECT_EQ(contentOf(into / "sized.bin"), c.content);
    } else {
      EXPECT_TRUE(namesIn(into).empty()) << c.size.dump();
    }
  }
  EXPECT_EQ(test::logCount("từ chối nhận tệp sized.bin: khai 2147483649 byte, quá trần"), 1);
  EXPECT_EQ(test::logCount("huỷ nhận tệp sized.bin: thiếu, nhận 4 trên 5 byte đã khai"), 1);
  EXPECT_EQ(test::logCount("huỷ nhận tệp sized.bin: nhận quá 3 byte đã khai"), 1);
}

// Bytes beyond the declared size end the file at once, not at its end: the
// rest of an oversized file is not written.
TEST_F(FileReceiverTest, BytesBeyondTheDeclaredSizeDropThePartialFileAtOnce) {
  // Six bytes are declared and three arrive. Four more would make seven, so the partial file is
  // removed during that data call, and the later piece and end create nothing.
  receiver_.start(header("over.bin", 6));
  const auto partial = *receiver_.partialFile();
  receiver_.data(bytesOf("abc"));
  EXPECT_TRUE(fs::exists(partial));
  receiver_.data(bytesOf("defg"));
  EXPECT_FALSE(receiver_.partialFile());
  EXPECT_FALSE(fs::exists(partial));
  receiver_.data(bytesOf("more"));
  receiver_.end({});
  EXPECT_TRUE(namesIn(folder_.path()).empty());
}

// A full disk mid-file: nothing is kept under the final name, and the
// receiver takes the next file normally. Needs root for the small tmpfs.
TEST_F(FileReceiverTest, AFailedWriteKeepsNothingUnderTheFinalName) {
  // Mounting needs root; without it, or if the mount fails, the test is skipped rather than
  // failed.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const auto small = folder_ / "small";
  fs::create_directory(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "could not mount a tmpfs: " << std::strerror(errno);
  // Detaches the mount when the guard leaves scope, including when an assertion returns early.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};

  FileReceiver receiver([small] { return small; });
  // 1 MiB is declared and sent as 16 pieces of 64 KiB into a 256 KiB tmpfs, so a write fails
  // partway and the partial file is gone before end.
  receiver.start(header("big.bin", 1 << 20));
  const Bytes piece(64 * 1024, 0x5A);
  for (int i = 0; i < 16; ++i) receiver.data(piece);
  EXPECT_FALSE(receiver.partialFile());
  receiver.end({});
  EXPECT_TRUE(namesIn(small).empty());
  EXPECT_EQ(test::logCount("huỷ nhận tệp big.bin: ghi không được (No space left on device)"), 1);

  // After the failure, a small file in the same folder is still received and kept.
  receiver.start(header("small.txt"));
  receiver.data(bytesOf("fits"));
  receiver.end({});
  EXPECT_EQ(namesIn(small), std::set<std::string>{"small.txt"});
}

}  // namespace
}  // namespace lumora
