/*
 * Maps each key to its own file in one folder, reads the file whole and writes it atomically with
 * owner-only permissions.
 */
#include "identity/SecretFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/AtomicFile.h"
#include "core/Paths.h"

namespace lumora {

SecretFile::SecretFile(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path SecretFile::standardFolder() { return dataHome() / "tavro"; }

std::filesystem::path SecretFile::pathFor(std::string_view key) const {
  std::string name(key);
  for (char& c : name)
    if (c == '/') c = '_';
  // Key "a/b" becomes folder/"a_b.secret".
  return folder_ / (name + ".secret");
}

std::optional<std::string> SecretFile::read(std::string_view key) const { return readChecked(key).text; }

SecretFile::Read SecretFile::readChecked(std::string_view key) const {
  Read result;
  result.text = readWholeFile(pathFor(key), 1024 * 1024, result.error);
  return result;
}

void SecretFile::tightenFolder() const {
  struct stat st {};
  // lstat does not follow links, so a symlink or anything other than a folder is left alone.
  if (::lstat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & 077) != 0) ::chmod(folder_.c_str(), 0700);
}

void SecretFile::write(std::string_view value, std::string_view key) const {
  const auto path = pathFor(key);
  if (value.empty()) {
    ::unlink(path.c_str());
    return;
  }
  // makeFolder may find an existing folder with looser permissions, so the folder is narrowed
  // before the file is written.
  makeFolder(folder_, 0700);
  tightenFolder();
  writeFileAtomically(path, value, 0600);
}

}  // namespace lumora
