/*
 * Checks the built-in Vietnamese and English string tables: both hold the same keys with non-empty
 * texts and the same placeholder sequence, each key group has a fixed size, and selected rows have
 * exact wording. Adding a key or rewording a text means updating the counts and rows here.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "prefs/L10n.h"

namespace lumora {
namespace {

// Collects %d and %@ markers in the order they appear, so two texts compare equal only when their
// placeholders match in kind and order.
std::vector<std::string> placeholders(const std::string& text) {
  // static, so the pattern is compiled once for all calls.
  static const std::regex placeholder("%[d@]");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder); it != std::sregex_iterator(); ++it)
    out.push_back(it->str());
  return out;
}

TEST(StringTable, BothLanguagesHaveTheSameKeysAndPlaceholders) {
  const auto& vi = L10n::vietnamese();
  const auto& en = L10n::english();
  EXPECT_EQ(vi.size(), 199u);  // with the taskbar switch's Linux wording
  EXPECT_EQ(en.size(), 199u);
  // Each Vietnamese key must be in English with the same placeholders, and the loop after this one
  // checks the reverse, so the two key sets are the same.
  for (const auto& [key, text] : vi) {
    SCOPED_TRACE(key);
    auto english = en.find(key);
    ASSERT_NE(english, en.end()) << "missing in English";
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(english->second.empty());
    EXPECT_EQ(placeholders(text), placeholders(english->second));
  }
  for (const auto& [key, text] : en) EXPECT_TRUE(vi.contains(key)) << key << " missing in Vietnamese";
}

TEST(StringTable, EveryGroupOfKeysIsComplete) {
  // Count per first component, so a key dropped in one group and added in
  // another does not go unnoticed.
  const std::vector<std::pair<std::string, size_t>> groups = {
      {"app.", 2},     {"common.", 11}, {"status.", 4},  {"footer.", 3},   {"legal.", 11},
      {"client.", 24}, {"toast.", 6},   {"remote.", 19}, {"screen.", 14},  {"wake.", 22},
      {"display.", 8}, {"settings.", 34}, {"picker.", 6}, {"sc.", 35},
  };
  // The counts add up to 199, the table size checked above, so every key falls into one listed
  // group; "sc." and "screen." do not overlap because of the dot. Only the Vietnamese table is
  // counted, since the test above makes the English keys the same.
  for (const auto& [prefix, count] : groups) {
    size_t found = 0;
    // starts_with gives a bool, which is added as 0 or 1.
    for (const auto& [key, text] : L10n::vietnamese()) found += key.starts_with(prefix);
    EXPECT_EQ(found, count) << prefix;
  }
}

TEST(StringTable, QuotedRowsAreExact) {
  struct Row {
    const char* key;
    const char* vi;
    const char* en;
  };
  // Each row fixes the whole text in both tables, including ellipses and the leading spaces and
  // dot of the suffix texts.
  const Row rows[] = {
      {"common.on", "Đang bật", "On"},
      {"common.off", "Đang tắt", "Off"},
      {"common.minutes", "%d phút", "%d min"},
      {"common.seconds", "%d giây", "%d sec"},
      {"status.online", "Trực tuyến", "Online"},
      {"status.connecting", "Đang nối…", "Connecting…"},
      {"status.failed", "Mất kết nối", "Disconnected"},
      {"status.offline", "Ngoại tuyến", "Offline"},
      {"footer.quit", "Thoát Lumora", "Quit Lumora"},
      {"client.metric.frames", "%d khung", "%d frames"},
      {"client.metric.port", "cổng %d", "port %d"},
      {"toast.kicked.detail", "Người dùng %@ đã ngắt kết nối. Mở lại nếu muốn xem tiếp.",
       "Someone at %@ disconnected you. Open it again to keep watching."},
      {"remote.reenter.hint", "Mở Lumora trên máy kia để xem mã 6 số hiện tại, rồi thêm lại máy.",
       "Open Lumora on the other Mac to read its current code, then add it again."},
      {"wake.every", "Tự dậy mỗi %d phút", "Wakes every %d min"},
      {"wake.next", "  ·  lần tới %@", "  ·  next at %@"},
      {"wake.hours.range", "Chỉ tự dậy trong khoảng %d:00 – %d:00", "Only wakes between %d:00 and %d:00"},
      {"display.merged", "  ·  gộp %d màn", "  ·  %d displays merged"},
      {"screen.display", "Xem màn hình %d", "Show display %d"},
      {"screen.switchTo", "chuyển sang %@", "switching to %@"},
      {"screen.onlyShow", "chỉ hiện %@", "showing only %@"},
      {"settings.detail.simple", "Đơn giản", "Simple"},
      {"settings.detail.detailed", "Chi tiết", "Detailed"},
      {"settings.detail.hint", "Đơn giản chỉ hiện ID, mã và một công tắc — vừa đủ để người ở xa nối vào.",
       "Simple shows just the ID, the code and one switch — enough for someone to connect."},
      {"settings.language.auto", "Tự động", "Automatic"},
      {"settings.language.hint", "Đổi là thấy ngay, không phải mở lại app.", "Applies immediately, no restart needed."},
      {"settings.dock.title", "Hiện trên Dock", "Show in Dock"},
      {"settings.taskbar.title", "Hiện trên thanh tác vụ", "Show in the taskbar"},
      {"settings.login.title", "Mở khi đăng nhập", "Open at login"},
      {"settings.hotkey.subtitle", "Mở bảng này từ bất cứ đâu", "Open this panel from anywhere"},
      {"settings.hotkey.none", "Tắt", "Off"},
      {"settings.shortcuts.count", "%d/%d đang bật", "%d of %d enabled"},
      {"settings.shortcuts.reset", "Bật lại tất cả", "Enable all"},
      {"settings.about.title", "Về Lumora", "About Lumora"},
      {"settings.about.version", "Phiên bản %@", "Version %@"},
      {"sc.group.screen", "Màn hình", "Windows"},
      {"sc.group.find", "Mở & tìm", "Open & find"},
      {"sc.group.edit", "Soạn thảo", "Editing"},
      {"sc.group.window", "Sắp xếp cửa sổ", "Arrange windows"},
      {"sc.group.system", "Hệ thống", "System"},
      {"sc.redo", "Làm lại", "Redo"},
      {"sc.screenshot", "Chụp vùng", "Screenshot area"},
      {"sc.lock", "Khoá màn hình", "Lock screen"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(L10n::vietnamese().at(row.key), row.vi);
    EXPECT_EQ(L10n::english().at(row.key), row.en);
  }
  // Quoted in Vietnamese only.
  EXPECT_EQ(L10n::vietnamese().at("remote.err.id"), "ID phải đủ 9 chữ số.");
  EXPECT_EQ(L10n::vietnamese().at("remote.err.badID"), "ID sai — kiểm tra lại từng chữ số.");
  EXPECT_EQ(L10n::vietnamese().at("remote.err.code"), "Mã phải đủ 6 chữ số.");
  EXPECT_EQ(L10n::vietnamese().at("remote.reenter"), "Nhập lại mã 6 số");
  EXPECT_EQ(L10n::vietnamese().at("remote.delete"), "Xoá máy này");
  EXPECT_EQ(L10n::vietnamese().at("remote.add"), "Thêm máy");
  EXPECT_EQ(L10n::vietnamese().at("toast.kicked"), "Phiên đã bị ngắt");
}

}  // namespace
}  // namespace lumora
