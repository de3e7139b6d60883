#pragma once
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumora {

// Small secret texts, one owner-only file each ("<key>.secret", "/" in the key
// becomes "_") in a 0700 folder. Writes are atomic; the empty value removes
// the file. Write errors are ignored: the caller keeps the value in memory.
class SecretFile {
 public:
  explicit SecretFile(std::filesystem::path folder = standardFolder());

  // $XDG_DATA_HOME/tavro
  static std::filesystem::path standardFolder();

  std::optional<std::string> read(std::string_view key) const;
  // `text` when read; otherwise `error` says why (errno; ENOENT: no such file).
  struct Read {
    std::optional<std::string> text;
    int error = 0;
    bool missing() const { return !text && error == ENOENT; }
  };
  Read readChecked(std::string_view key) const;
  // An existing folder that others may read or enter is narrowed to 0700.
  void tightenFolder() const;
  void write(std::string_view value, std::string_view key) const;

  std::filesystem::path pathFor(std::string_view key) const;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace lumora
