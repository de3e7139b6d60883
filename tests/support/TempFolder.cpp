/*
 * Creates a unique temporary folder with mkdtemp and removes it recursively on destruction.
 * TempHome owns one, points HOME at it and clears the XDG config, data and state variables, then
 * restores HOME afterwards.
 */
#include "support/TempFolder.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

namespace lumora::test {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumora-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so pattern then holds the created path.
  if (!mkdtemp(pattern.data())) std::abort();
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // Tests may leave folders without permissions; give them back so removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    ::chmod(it->path().c_str(), 0700);
  ::chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome() {
  if (const char* home = getenv("HOME")) savedHome_ = home;
  setenv("HOME", folder_.path().c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_STATE_HOME");
}

TempHome::~TempHome() {
  if (savedHome_.empty())
    unsetenv("HOME");
  else
    setenv("HOME", savedHome_.c_str(), 1);
}

}  // namespace lumora::test
