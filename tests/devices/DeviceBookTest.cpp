/*
 * Tests DeviceBook, which keeps remote devices in a JSON list file, their passcodes in SecretFile
 * entries and their pinned host keys in UserDefaults. The fixture's open() builds and loads a new
 * book on the same file, so comparing it with an earlier book shows what was persisted; a fake
 * clock sets dateAdded and RecordingWake captures wake requests. The cases cover how IDs and codes
 * are normalised and validated, how entries are added, renamed, found and removed, how wake
 * information is stored and used, and how an unreadable file is set aside.
 */
#include "devices/DeviceBook.h"

#include <gtest/gtest.h>

#include "core/AtomicFile.h"
#include "prefs/L10n.h"
#include "support/ManualMainQueue.h"
#include "support/TempFolder.h"

namespace lumora {
namespace {

// 123456782 and 000000018 carry valid check digits.
constexpr const char* kID = "123456782";

// Records each sendWake call and answers with packets, which a test sets to 0 to make a wake
// report failure.
struct RecordingWake : WakeSender {
  struct Call {
    std::string mac;
    std::optional<std::string> lanIP;
    std::string label;
  };
  std::vector<Call> calls;
  int packets = 4;
  int sendWake(const std::string& mac, const std::optional<std::string>& lanIP, const std::string& label) override {
    calls.push_back({mac, lanIP, label});
    return packets;
  }
};

struct DeviceBookTest : ::testing::Test {
  test::TempFolder dir;
  std::filesystem::path file = dir / "tavro" / "devices.json";
  SecretFile secrets{dir / "tavro"};
  UserDefaults defaults{dir / "defaults.json"};
  RecordingWake wakeSender;
  test::FakeClock clock;

  std::unique_ptr<DeviceBook> open() {
    auto book = std::make_unique<DeviceBook>(file, secrets, defaults, &wakeSender, clock);
    book->load();
    return book;
  }
  // Empty text when the file does not exist.
  std::string fileText() { return readWholeFile(file).value_or(""); }
};

TEST_F(DeviceBookTest, AddStoresDigitsAndRenamesInsteadOfDuplicating) {
  auto book = open();
  // Spaces are dropped: the ID is stored as its 9 digits and the code as 111222.
  auto added = book->add("Văn phòng", "123 456 782", "111 222");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->deviceID, kID);
  EXPECT_EQ(added->name, "Văn phòng");
  // The generated id is already in canonical UUID form.
  EXPECT_EQ(RemoteDevice::canonicalUUID(added->id), added->id);
  EXPECT_EQ(book->code(kID), "111222");

  // Adding the same ID again renames the entry, keeps its id and replaces its code instead of
  // making a second device.
  auto again = book->add("Nhà", kID, "333444");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, added->id);
  EXPECT_EQ(again->name, "Nhà");
  EXPECT_EQ(book->code(kID), "333444");
  ASSERT_EQ(book->devices().size(), 1u);

  // An empty name keeps the existing one.
  EXPECT_EQ(book->add("", kID, "333444")->name, "Nhà");

  // Everything survives a restart.
  auto reopened = open();
  ASSERT_EQ(reopened->devices().size(), 1u);
  EXPECT_EQ(reopened->devices()[0], book->devices()[0]);
}

TEST_F(DeviceBookTest, EmptyNameGivesTheDefaultName) {
  auto book = open();
  // The default name is a fixed prefix plus the ID's first three digits: 000000018 gives Máy 000
  // and 123456782 gives Máy 123.
  EXPECT_EQ(book->add("", "000-000-018", "123987")->name, "Máy 000");
  EXPECT_EQ(book->add("", kID, "123987")->name, "Máy 123");
  EXPECT_EQ(book->devices().size(), 2u);
}

TEST_F(DeviceBookTest, InvalidIDChangesNothing) {
  auto book = open();
  // A wrong check digit, 8 digits, 10 digits and an empty ID are all refused, and no file is
  // created.
  for (const char* id : {"123456789", "12345678", "1234567820", ""}) EXPECT_FALSE(book->add("x", id, "135790"));
  EXPECT_TRUE(book->devices().empty());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(book->code("123456789"));
}

TEST_F(DeviceBookTest, ThePasscodeNeverReachesTheList) {
  auto book = open();
  // The list file holds the device ID but not the code, which goes to its own secret entry named
  // after the ID.
  book->add("Máy kia", kID, "864209");
  const auto text = fileText();
  EXPECT_NE(text.find(kID), std::string::npos);
  EXPECT_EQ(text.find("864209"), std::string::npos);
  EXPECT_EQ(readWholeFile(secrets.pathFor("lumra.device.code.123456782")), "864209");
}

TEST_F(DeviceBookTest, FileHasTheExpectedShape) {
  // The wall clock sits one day after the point dateAdded counts from, so the stored value is
  // 86400 seconds.
  clock.setWall(std::chrono::sys_days{std::chrono::year{2001} / 1 / 2});
  auto book = open();
  book->add("A", kID, "135790");
  auto parsed = RemoteDevice::decodeList(fileText());
  ASSERT_TRUE(parsed);
  EXPECT_DOUBLE_EQ((*parsed)[0].dateAdded, 86400.0);
  const auto text = fileText();
  // The list is written on one line, and wake fields never set are left out rather than written as
  // null.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find("\"mac\""), std::string::npos);
  EXPECT_EQ(text.find("\"lanIP\""), std::string::npos);
  EXPECT_EQ(text.find("\"wakeEvery\""), std::string::npos);
  EXPECT_NE(text.find("\"dateAdded\":86400"), std::string::npos);
}

TEST_F(DeviceBookTest, RemoveForgetsCodeAndPinnedHostKey) {
  auto book = open();
  auto kept = book->add("Giữ", "000000018", "222333");
  auto gone = book->add("Bỏ", kID, "135790");
  defaults.setData("lumra.hostkey.123456782", Bytes(32, 7));
  defaults.setData("lumra.hostkey.000000018", Bytes(32, 9));

  // Removing a device deletes its passcode entry and its pinned host key but leaves the other
  // device's key alone.
  book->remove(gone->id);
  EXPECT_FALSE(defaults.contains("lumra.hostkey.123456782"));
  EXPECT_TRUE(defaults.contains("lumra.hostkey.000000018"));
  EXPECT_FALSE(book->code(kID));
  EXPECT_FALSE(std::filesystem::exists(secrets.pathFor("lumra.device.code.123456782")));
  ASSERT_EQ(open()->devices().size(), 1u);
  EXPECT_EQ(open()->devices()[0].id, kept->id);

  // An unknown id is ignored.
  book->remove("00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(book->devices().size(), 1u);
}

TEST_F(DeviceBookTest, RenameAndReenterCode) {
  auto book = open();
  book->add("Cũ", kID, "135790");
  // rename accepts a formatted ID, refuses an empty name and returns false for a device not in the
  // book.
  EXPECT_TRUE(book->rename("123 456 782", "Mới"));
  EXPECT_EQ(open()->devices()[0].name, "Mới");
  EXPECT_FALSE(book->rename(kID, ""));
  EXPECT_FALSE(book->rename("000000018", "Không có"));

  // A 5-digit code is refused and the old one kept; a spaced 6-digit code is stored as digits;
  // setCode with an empty string clears it.
  EXPECT_FALSE(book->reenterCode(kID, "12345"));
  EXPECT_EQ(book->code(kID), "135790");
  EXPECT_TRUE(book->reenterCode(kID, "246 802"));
  EXPECT_EQ(book->code(kID), "246802");
  book->setCode("", kID);
  EXPECT_FALSE(book->code(kID));
}

TEST_F(DeviceBookTest, FindsByIDOrByName) {
  auto book = open();
  auto office = book->add("Văn phòng", kID, "135790");
  // A name that is another device's ID still finds that device by ID first.
  auto odd = book->add("123456782", "000000018", "135790");
  EXPECT_EQ(book->findByNameOrID("123 456 782")->id, office->id);
  EXPECT_EQ(book->findByNameOrID("Văn phòng")->id, office->id);
  // Only stored names match, so this default-style name finds nothing, and name matching is
  // case-sensitive.
  EXPECT_EQ(book->findByNameOrID("Máy 000"), std::nullopt);
  EXPECT_EQ(book->findByNameOrID("000-000-018")->id, odd->id);
  EXPECT_FALSE(book->findByNameOrID("văn phòng"));
}

TEST_F(DeviceBookTest, WakeInfoIsStoredOnlyWhenItChanges) {
  auto book = open();
  book->add("A", kID, "135790");
  int changes = 0;
  // Counts notifications from devicesField.
  book->devicesField().observe([&](const auto&) { ++changes; });

  book->updateWakeInfo("123-456-782", "aa:bb:cc:dd:ee:ff", "192.168.1.20", 15);
  EXPECT_EQ(changes, 1);
  // The same values again, with the ID as plain digits, store nothing and notify no one.
  book->updateWakeInfo(kID, "aa:bb:cc:dd:ee:ff", "192.168.1.20", 15);
  EXPECT_EQ(changes, 1);

  auto stored = open()->devices()[0];
  EXPECT_EQ(stored.mac, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(stored.lanIP, "192.168.1.20");
  EXPECT_EQ(stored.wakeEvery, 15);

  // An absent LAN address or interval clears the stored one.
  book->updateWakeInfo(kID, "aa:bb:cc:dd:ee:ff", std::nullopt, std::nullopt);
  stored = open()->devices()[0];
  EXPECT_EQ(stored.mac, "aa:bb:cc:dd:ee:ff");
  EXPECT_FALSE(stored.lanIP);
  EXPECT_FALSE(stored.wakeEvery);
}

TEST_F(DeviceBookTest, WakeNeedsAMacAndReportsWhetherPacketsWent) {
  auto book = open();
  book->add("Phòng họp", kID, "135790");
  // No MAC is stored yet, so wake returns false without calling the sender.
  EXPECT_FALSE(book->wake(kID));
  EXPECT_TRUE(wakeSender.calls.empty());

  book->updateWakeInfo(kID, "aa:bb:cc:dd:ee:ff", "10.0.0.5", std::nullopt);
  // The stored MAC and LAN address and the device's name go to the sender.
  EXPECT_TRUE(book->wake(kID));
  ASSERT_EQ(wakeSender.calls.size(), 1u);
  EXPECT_EQ(wakeSender.calls[0].mac, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(wakeSender.calls[0].lanIP, "10.0.0.5");
  EXPECT_EQ(wakeSender.calls[0].label, "Phòng họp");

  // Zero packets sent counts as failure, as does a device ID not in the book.
  wakeSender.packets = 0;
  EXPECT_FALSE(book->wake(kID));
  EXPECT_FALSE(book->wake("000000018"));
}

TEST_F(DeviceBookTest, BadFilesGiveAnEmptyBookAndAreKeptAside) {
  const std::string entry =
      R"({"id":"6B0E5D5A-3C1F-4B8E-9F1A-2D3C4B5A6F70","name":"A","deviceID":"123456782","dateAdded":700000000.5})";
  struct Case {
    std::string text;
    size_t expected;
  };
  // A file loads only if every entry is valid: a lowercase id and a null mac pass, while one entry
  // without dateAdded, an id that is not a UUID, a string dateAdded or a string wakeEvery reject
  // the whole list, as do an object, truncated JSON and an empty file.
  const Case cases[] = {
      {"[" + entry + "]", 1},
      {R"([{"id":"6b0e5d5a-3c1f-4b8e-9f1a-2d3c4b5a6f70","name":"A","deviceID":"123456782","dateAdded":1,"mac":null}])",
       1},
      {"[" + entry + R"(,{"id":"7B0E5D5A-3C1F-4B8E-9F1A-2D3C4B5A6F70","name":"B","deviceID":"000000018"}])", 0},
      {R"([{"id":"not-a-uuid","name":"A","deviceID":"123456782","dateAdded":1}])", 0},
      {R"([{"id":"6B0E5D5A-3C1F-4B8E-9F1A-2D3C4B5A6F70","name":"A","deviceID":"123456782","dateAdded":"x"}])", 0},
      {R"([{"id":"6B0E5D5A-3C1F-4B8E-9F1A-2D3C4B5A6F70","name":"A","deviceID":"123456782","dateAdded":1,"wakeEvery":"15"}])",
       0},
      {"{}", 0},
      {"[", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Clears the previous case's .damaged copy so the check below sees only this case's text.
    std::filesystem::remove(file.string() + ".damaged");
    makeFolder(file.parent_path(), 0700);
    ASSERT_TRUE(writeFileAtomically(file, c.text, 0600));
    auto book = open();
    EXPECT_EQ(book->devices().size(), c.expected);
    // For a rejected file the first add moves the old text to .damaged and writes a fresh list,
    // which reopens with one device.
    if (c.expected == 0) {
      book->add("", "000000018", "135790");
      EXPECT_EQ(readWholeFile(file.string() + ".damaged"), c.text);
      EXPECT_EQ(open()->devices().size(), 1u);
    }
  }
  // A missing file simply gives an empty book.
  std::filesystem::remove(file);
  EXPECT_TRUE(open()->devices().empty());
}

// validateForm checks ID length, then the ID's check digit, then code length, and returns the
// first error; messageKey maps it to text, shown here in Vietnamese. "123 4567" is seven digits,
// one too many.
TEST(DeviceBookForm, ChecksInOrderWithTheirMessages) {
  test::TempFolder dir;
  UserDefaults defaults(dir / "defaults.json");
  defaults.setString(L10n::kLanguageKey, "vi");
  L10n l10n(defaults);
  struct Case {
    const char* id;
    const char* code;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"12345678", "12", "ID phải đủ 9 chữ số."},
      {"123 456 789", "12", "ID sai — kiểm tra lại từng chữ số."},
      {"123 456 782", "12345", "Mã phải đủ 6 chữ số."},
      {"123 456 782", "123 4567", "Mã phải đủ 6 chữ số."},
      {"123-456-782", "123 456", std::nullopt},
  };
  for (const auto& c : cases) {
    auto error = DeviceBook::validateForm(c.id, c.code);
    std::optional<std::string> message;
    if (error) message = l10n.text(DeviceBook::messageKey(*error));
    EXPECT_EQ(message, c.message) << c.id << " / " << c.code;
  }
}

}  // namespace
}  // namespace lumora
