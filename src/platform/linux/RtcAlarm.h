#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace lumora {

// The real-time clock's wake alarm through sysfs: "wakealarm" holds seconds
// since 1970 UTC, empty when no alarm is set. The root is injectable so tests
// work on a scratch tree.
class RtcAlarm {
 public:
  explicit RtcAlarm(std::filesystem::path sysRoot = "/sys", std::string device = "rtc0");

  const std::filesystem::path& file() const { return file_; }
  bool exists() const;
  // The alarm's time; nothing when none is set or the file cannot be read.
  std::optional<int64_t> read() const;
  // Each answers an error text, or nothing when it worked.
  std::optional<std::string> set(int64_t epochSeconds) const;
  std::optional<std::string> clear() const;

 private:
  std::optional<std::string> write(const std::string& text) const;
  std::filesystem::path file_;
};

}  // namespace lumora
