/*
 * File helpers built directly on POSIX descriptors. One function creates nested folders, one
 * replaces a file by writing a temporary sibling and renaming it into place, and one reads a
 * regular file whole up to a size cap, reporting an errno-style reason on failure.
 */
#include "core/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace lumora {

bool makeFolder(const std::filesystem::path& folder, mode_t mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return true;
  // Parents are created first and their result is ignored; the mkdir below decides the outcome.
  // The root's parent is itself, which ends the recursion.
  if (folder.has_parent_path() && folder.parent_path() != folder)
    makeFolder(folder.parent_path(), mode);
  if (::mkdir(folder.c_str(), mode) == 0) {
    ::chmod(folder.c_str(), mode);  // the umask may have narrowed or widened nothing, but be exact
    return true;
  }
  // Another process may create the folder between the check and mkdir; EEXIST on a real folder
  // still counts as success.
  return errno == EEXIST && std::filesystem::is_directory(folder, ec);
}

bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  // The temporary sits in the target's folder, so the rename stays within one filesystem.
  std::string temp = path.string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  // mkstemp creates the file 0600; the requested mode is set before any byte is written.
  bool ok = ::fchmod(fd, mode) == 0;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (ok && left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write is treated as failure so the loop cannot spin forever.
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // close runs even after an earlier failure, so the descriptor is never leaked.
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path, size_t maxBytes) {
  int error = 0;
  return readWholeFile(path, maxBytes, error);
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path, size_t maxBytes, int& error) {
  error = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return std::nullopt;
  }
  auto fail = [&](int why) -> std::optional<std::string> {
    error = why;
    ::close(fd);
    return std::nullopt;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  std::string out;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    // The cap is checked before appending. With maxBytes 20000, reads of 16384 then 16384 give
    // 32768 > 20000 and EFBIG; exactly maxBytes is accepted.
    if (out.size() + static_cast<size_t>(n) > maxBytes) return fail(EFBIG);
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace lumora
