/*
 * Reads the cluster secret with POSIX calls. It refuses symlinks, non-regular files and files with
 * any group or other permission bit. It then reads at most one byte past the limit, trims white
 * space at both ends and enforces the size bounds. Every failure closes the descriptor and reports
 * the path with a reason.
 */
#include "pairing/ClusterSecret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace lumora::pairing {
namespace {

constexpr size_t kMinimum = 16;
constexpr size_t kMaximum = 4096;

bool space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<Bytes> loadClusterSecret(const std::filesystem::path& path, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<Bytes> {
    if (error) *error = path.string() + ": " + std::move(why);
    return std::nullopt;
  };
  // O_NOFOLLOW makes opening a symlink fail, and O_CLOEXEC keeps the descriptor out of child
  // processes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  // 077 covers every group and other bit, so mode 0640 is refused while 0600 and 0400 pass.
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    return fail("others may read it; chmod 600 it");
  }
  // The one extra byte tells an over-long file apart from one of exactly 4096 bytes without
  // reading the rest of it.
  Bytes data(kMaximum + 1);
  size_t size = 0;
  for (ssize_t n; size < data.size() && (n = ::read(fd, data.data() + size, data.size() - size)) != 0;) {
    // A read interrupted by a signal is retried; a read returning 0 ends the loop at end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return fail(std::strerror(errno));
    }
    size += static_cast<size_t>(n);
  }
  ::close(fd);
  // The limit applies before trimming, so surrounding white space counts toward the 4096 bytes.
  if (size > kMaximum) return fail("longer than 4096 bytes");
  data.resize(size);
  while (!data.empty() && space(data.back())) data.pop_back();
  size_t start = 0;
  while (start < data.size() && space(data[start])) ++start;
  data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(start));
  if (data.size() < kMinimum) return fail("shorter than 16 bytes (make one with: head -c 32 /dev/urandom | base64)");
  return data;
}

}  // namespace lumora::pairing
