#pragma once
#include <filesystem>
#include <mutex>
#include <string_view>

#include "core/Clock.h"

namespace lumora {

// The technical log: one file of "[date] message" lines, kept below about
// 512 KiB by dropping its older half. Failures to write are ignored.
class TechLog {
 public:
  static constexpr uintmax_t kRotateAt = 524'289;
  static constexpr uintmax_t kKeepBytes = 262'144;

  explicit TechLog(std::filesystem::path file, const Clock& clock = systemClock());

  // $XDG_STATE_HOME/Lumora/stream.log
  static std::filesystem::path standardFile();
  // The process-wide log every part writes through.
  static TechLog& shared();

  void write(std::string_view message);
  const std::filesystem::path& file() const { return file_; }

  // "2026-01-31 08:05:09 +0000"
  static std::string formatDate(Clock::Wall time);

 private:
  void rotateIfLarge(int fd);

  std::filesystem::path file_;
  const Clock& clock_;
  std::mutex mutex_;
};

// Appends one line to the shared log.
void logLine(std::string_view message);

}  // namespace lumora
