/*
 * Reads and writes one clock's sysfs wakealarm file. Each value goes out in a single write(2), and
 * set() clears, writes, then reads the value back.
 */
#include "platform/linux/RtcAlarm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace lumora {

RtcAlarm::RtcAlarm(std::filesystem::path sysRoot, std::string device)
    : file_(sysRoot / "class" / "rtc" / device / "wakealarm") {}

bool RtcAlarm::exists() const { return std::filesystem::exists(file_); }

std::optional<int64_t> RtcAlarm::read() const {
  std::ifstream in(file_);
  int64_t seconds = 0;
  // An empty or unreadable file, or a value of 0 or below, means no alarm.
  if (!(in >> seconds) || seconds <= 0) return std::nullopt;
  return seconds;
}

std::optional<std::string> RtcAlarm::write(const std::string& text) const {
  // One write call per value, as sysfs attributes expect.
  const int fd = ::open(file_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  // O_NOFOLLOW makes the open fail on a symbolic link; the errno text is returned.
  if (fd < 0) return file_.string() + ": " + std::strerror(errno);
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int error = n < 0 ? errno : 0;
  ::close(fd);
  if (n != ssize_t(text.size())) return file_.string() + ": " + (error ? std::strerror(error) : "short write");
  return std::nullopt;
}

std::optional<std::string> RtcAlarm::clear() const { return write("0\n"); }

std::optional<std::string> RtcAlarm::set(int64_t epochSeconds) const {
  // The clock refuses a new alarm while one is pending (EBUSY): clear first.
  if (auto error = clear()) return error;
  if (auto error = write(std::to_string(epochSeconds) + "\n")) return error;
  // On read-back, a different or missing value means the clock did not keep the alarm.
  if (read() != epochSeconds) return file_.string() + ": the alarm did not take";
  return std::nullopt;
}

}  // namespace lumora
