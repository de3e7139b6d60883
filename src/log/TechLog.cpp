/*
 * Appends timestamped lines to one log file under a mutex. Before each append, a file of 524,289
 * bytes or more is cut to its newest 262,144 bytes.
 */
#include "log/TechLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "core/AtomicFile.h"
#include "core/Paths.h"

namespace lumora {

TechLog::TechLog(std::filesystem::path file, const Clock& clock) : file_(std::move(file)), clock_(clock) {}

std::filesystem::path TechLog::standardFile() { return stateHome() / "Lumora" / "stream.log"; }

TechLog& TechLog::shared() {
  static TechLog log(standardFile());
  return log;
}

std::string TechLog::formatDate(Clock::Wall time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  // The time is in UTC, matching the fixed "+0000" suffix.
  gmtime_r(&t, &tm);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buffer;
}

void TechLog::rotateIfLarge(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<uintmax_t>(st.st_size) < kRotateAt) return;
  std::string tail(kKeepBytes, '\0');
  ssize_t n = ::pread(fd, tail.data(), tail.size(), st.st_size - static_cast<off_t>(kKeepBytes));
  // After a short read the file is left as it is. The kept tail may begin mid-line.
  if (n != static_cast<ssize_t>(kKeepBytes)) return;
  writeFileAtomically(file_, tail, 0600);
}

void TechLog::write(std::string_view message) {
  std::string line = "[" + formatDate(clock_.wallNow()) + "] ";
  line.append(message);
  line += '\n';

  std::lock_guard lock(mutex_);
  makeFolder(file_.parent_path(), 0700);
  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    rotateIfLarge(fd);
    ::close(fd);
  }
  // The file is reopened after rotation so the append goes to the file now at the path; fchmod
  // then narrows a log that already existed with wider permissions.
  fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  const char* p = line.data();
  size_t left = line.size();
  // Loops over partial writes and stops at the first error, dropping the rest of the line.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

void logLine(std::string_view message) { TechLog::shared().write(message); }

}  // namespace lumora
