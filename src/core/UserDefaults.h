#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Bytes.h"

namespace lumora {

// The user's preferences: one JSON object in one file, rewritten atomically at
// every change. Safe to use from any thread. A missing or damaged file starts
// empty; a damaged one is kept beside it as "<name>.damaged" when the store is
// first written, so nothing the user had is silently overwritten.
class UserDefaults {
 public:
  explicit UserDefaults(std::filesystem::path file);
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // $XDG_CONFIG_HOME/lumora/defaults.json
  static std::filesystem::path standardFile();

  bool contains(std::string_view key) const;
  // Typed reads answer nothing when the key is missing or holds another type.
  std::optional<std::string> string(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<int64_t> integer(std::string_view key) const;
  std::optional<std::vector<std::string>> stringList(std::string_view key) const;
  std::optional<Bytes> data(std::string_view key) const;

  void setString(std::string_view key, std::string_view value);
  void setBoolean(std::string_view key, bool value);
  void setInteger(std::string_view key, int64_t value);
  void setStringList(std::string_view key, const std::vector<std::string>& value);
  void setData(std::string_view key, const Bytes& value);
  void remove(std::string_view key);

  const std::filesystem::path& file() const { return file_; }

 private:
  struct Store;
  template <typename Fn>
  void change(Fn&& fn);

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::unique_ptr<Store> store_;
};

}  // namespace lumora
