#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace lumora {

// The sudoers rule that lets one desktop user run the wake helper without a
// password, and its one-time installation.
class SudoersDropIn {
 public:
  static constexpr std::string_view kName = "lumra-wake-helper";

  // The rule's text; an error instead when the user name is not a plain login
  // name, or the helper is not an absolute path to a regular root-owned file
  // that only root may change, in folders only root may change.
  static std::variant<std::string, std::string> compose(const std::string& user,
                                                        const std::filesystem::path& helper);

  // Writes `text` into a fresh private folder (0700) and checks it with
  // `visudo -cf`; the file's path, or an error. The caller removes the folder.
  static std::variant<std::filesystem::path, std::string> prepareChecked(const std::string& text);

  // compose, prepareChecked, then copies the file into `sudoersDir` with mode
  // 0440 owned by root: directly when running as root, else through pkexec
  // (the desktop asks for the administrator password once). Nothing or an error.
  static std::optional<std::string> install(const std::string& user, const std::filesystem::path& helper,
                                            const std::filesystem::path& sudoersDir = "/etc/sudoers.d");

  // The login name of this process's real user.
  static std::string currentUser();
};

}  // namespace lumora
