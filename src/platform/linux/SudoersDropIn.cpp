/*
 * Builds a sudoers rule that lets one user run one helper as root without a password, then
 * installs it. compose() checks the name, the path, the helper file and every folder above it.
 * prepareChecked() writes the rule into a new private folder and has visudo check it. install()
 * copies it in as root-owned 0440, through pkexec when not running as root. Each step answers a
 * variant whose index 1 holds an error text.
 */
#include "platform/linux/SudoersDropIn.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/linux/Subprocess.h"

namespace lumora {

namespace {

bool plainLoginName(const std::string& user) {
  // A name is 1 to 32 characters: a letter or underscore first, then letters, digits, '_', '-' or
  // '.'. For example, "ana.b" passes, while "1ana" and "ana b" do not.
  if (user.empty() || user.size() > 32) return false;
  if (!(std::isalpha(static_cast<unsigned char>(user[0])) || user[0] == '_')) return false;
  for (char c : user)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

// Characters that mean something to sudoers (or to a shell) never reach the rule.
bool plainPath(const std::string& path) {
  // For example, "/opt/x y" and "/opt/a,b" are refused.
  for (char c : path)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

}  // namespace

std::variant<std::string, std::string> SudoersDropIn::compose(const std::string& user,
                                                              const std::filesystem::path& helper) {
  using Error = std::variant<std::string, std::string>;
  // Both alternatives are strings, so only the index tells them apart: 0 is the rule, 1 the error.
  auto error = [](std::string text) { return Error(std::in_place_index<1>, std::move(text)); };
  if (!plainLoginName(user)) return error("not a login name: " + user);
  const std::string path = helper.string();
  if (!helper.is_absolute()) return error("the helper path is not absolute: " + path);
  // A path that normalizing would change, such as "/usr//bin/h" or "/usr/./h", is refused.
  if (!plainPath(path) || helper.lexically_normal() != helper) return error("the helper path is not plain: " + path);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link fails the regular-file test.
  if (::lstat(path.c_str(), &st) != 0) return error("no helper at " + path);
  if (!S_ISREG(st.st_mode)) return error("the helper is not a regular file: " + path);
  if (st.st_uid != 0) return error("the helper is not owned by root: " + path);
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return error("others may change the helper: " + path);
  if (!(st.st_mode & S_IXUSR)) return error("the helper is not executable: " + path);
  // A folder on the way that someone else may write to would let them swap the helper.
  for (auto folder = helper.parent_path();; folder = folder.parent_path()) {
    struct stat dir {};
    // Each folder from the helper's parent up to "/" must be owned by root and not writable by
    // group or others.
    if (::stat(folder.c_str(), &dir) != 0 || dir.st_uid != 0 || (dir.st_mode & (S_IWGRP | S_IWOTH)))
      return error("others may change a folder above the helper: " + folder.string());
    if (folder == folder.root_path()) break;
  }
  // For example, the rule reads "ana ALL=(root) NOPASSWD: /usr/libexec/h\n".
  return Error(std::in_place_index<0>, user + " ALL=(root) NOPASSWD: " + path + "\n");
}

std::variant<std::filesystem::path, std::string> SudoersDropIn::prepareChecked(const std::string& text) {
  using Result = std::variant<std::filesystem::path, std::string>;
  std::string pattern = (std::filesystem::temp_directory_path() / "lumora-sudoers.XXXXXX").string();
  // mkdtemp replaces the X's and creates a new folder that only its owner can open.
  if (!::mkdtemp(pattern.data())) return Result(std::in_place_index<1>, "cannot make a private folder");
  const std::filesystem::path file = std::filesystem::path(pattern) / kName;
  {
    std::ofstream out(file, std::ios::binary);
    out << text;
    if (!out.flush()) return Result(std::in_place_index<1>, "cannot write " + file.string());
  }
  // The file becomes 0440 before visudo checks it.
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  auto check = runProcess({"visudo", "-cf", file.string()}, std::chrono::seconds(30));
  if (!check.ok()) return Result(std::in_place_index<1>, "visudo: " + check.failureText());
  return Result(std::in_place_index<0>, file);
}

std::optional<std::string> SudoersDropIn::install(const std::string& user, const std::filesystem::path& helper,
                                                  const std::filesystem::path& sudoersDir) {
  auto rule = compose(user, helper);
  if (rule.index() == 1) return std::get<1>(rule);
  auto prepared = prepareChecked(std::get<0>(rule));
  if (prepared.index() == 1) return std::get<1>(prepared);
  const auto file = std::get<0>(prepared);
  std::vector<std::string> command = {"/usr/bin/install", "-m", "0440",          "-o",
                                      "root",             "-g", "root",          file.string(),
                                      (sudoersDir / kName).string()};
  if (::geteuid() != 0) command.insert(command.begin(), "pkexec");
  auto installed = runProcess(command);
  std::error_code ignored;
  // The private folder is removed whether or not the copy worked; removal errors are ignored.
  std::filesystem::remove_all(file.parent_path(), ignored);
  if (!installed.ok()) return installed.failureText();
  return std::nullopt;
}

std::string SudoersDropIn::currentUser() {
  // Returns the login name of the real user id, or empty when it has no password entry.
  if (const passwd* entry = ::getpwuid(::getuid())) return entry->pw_name;
  return {};
}

}  // namespace lumora
