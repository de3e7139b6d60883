#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumora {

// Small secret texts, one owner-only file each ("<key>.secret", "/" in the key
// becomes "_") in a 0700 folder. Writes are atomic; the empty value removes
// the file. Errors are ignored: the caller keeps the value in memory.
class SecretFile {
 public:
  explicit SecretFile(std::filesystem::path folder = standardFolder());

  // $XDG_DATA_HOME/tavro
  static std::filesystem::path standardFolder();

  std::optional<std::string> read(std::string_view key) const;
  void write(std::string_view value, std::string_view key) const;

  std::filesystem::path pathFor(std::string_view key) const;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace lumora
