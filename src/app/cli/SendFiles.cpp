/*
 * Sends files one at a time, each through its own FileSender. Its progress callback draws a bar on
 * standard error, and its outcome callback stores the result and wakes the waiting thread. The
 * caller's thread blocks per file on a condition variable, polling the interrupt flag so that it
 * can ask for a single cancel. A cancelled file returns 130 and a failed one returns 4, so later
 * files are never started.
 */
#include "app/cli/SendFiles.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>

#include "controller/FileQueue.h"
#include "controller/FileSender.h"
#include "controller/StreamClient.h"

namespace lumora::cli {
namespace {

using Clock = std::chrono::steady_clock;

// "[########------------]  40%  409.6/1024.0 MB  97.3 MB/s"
std::string progressBar(const FileSender::Progress& progress, double seconds) {
  constexpr int kWidth = 24;
  // A total of zero counts as complete, which shows an empty file at 100% and avoids dividing by
  // zero.
  const double fraction = progress.total > 0 ? double(progress.sent) / double(progress.total) : 1.0;
  // For example, 40% of 24 is 9.6, which truncates to 9 '#'; resize then pads the rest with '-'.
  std::string bar(size_t(fraction * kWidth), '#');
  bar.resize(kWidth, '-');
  char text[128];
  std::snprintf(text, sizeof text, "[%s] %3d%%  %.1f/%.1f MB  %.1f MB/s", bar.c_str(), int(fraction * 100),
                double(progress.sent) / 1e6, double(progress.total) / 1e6,
                seconds > 0 ? double(progress.sent) / 1e6 / seconds : 0.0);
  return text;
}

}  // namespace

int sendFiles(Runtime& runtime, StreamClient& client, const std::vector<std::string>& paths,
              const std::atomic<bool>& interrupted) {
  const auto send = sendingThrough(client.shared_from_this());
  const bool terminal = ::isatty(2);
  for (const auto& path : paths) {
    // Checked before each file, so an interrupt between files returns 130 without starting the
    // next one.
    if (interrupted) return 130;
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::pair<FileSender::Outcome, std::string>> result;
    const auto began = Clock::now();
    // Set one second in the past so the first progress report is drawn at once.
    auto lastDrawn = began - std::chrono::seconds(1);
    auto sender = FileSender::create(runtime, send, path);
    std::cout << "sending: " << std::filesystem::path(path).filename().string() << std::endl;
    sender->start(
        [&, began](FileSender::Progress progress) {
          const auto now = Clock::now();
          const bool last = progress.sent == progress.total;
          // Draws at most every 250 ms, but the final report (sent equals total) is always drawn
          // so the bar ends complete and the line is closed.
          if (!last && now - lastDrawn < std::chrono::milliseconds(250)) return;
          lastDrawn = now;
          const auto line = progressBar(progress, std::chrono::duration<double>(now - began).count());
          // A terminal gets one line redrawn in place; a log gets a line each time.
          std::cerr << (terminal ? "\r" : "") << line << (terminal && !last ? "" : "\n") << std::flush;
        },
        [&](FileSender::Outcome outcome, std::string why) {
          std::lock_guard lock(mutex);
          result.emplace(outcome, std::move(why));
          changed.notify_all();
        });
    std::unique_lock lock(mutex);
    bool cancelAsked = false;
    // The interrupt flag never signals the condition variable, so a timed wait of 100 ms is used
    // to notice it. cancelAsked makes sure cancel is requested only once.
    while (!result) {
      changed.wait_for(lock, std::chrono::milliseconds(100));
      if (interrupted && !cancelAsked) {
        cancelAsked = true;
        sender->cancel();
      }
    }
    const auto name = std::filesystem::path(path).filename().string();
    switch (result->first) {
      case FileSender::Outcome::sent:
        std::cout << "sent: " << name << std::endl;
        break;
      case FileSender::Outcome::cancelled:
        std::cout << "cancelled: " << name << std::endl;
        // A cancelled file stops the whole run; remaining paths are skipped.
        return 130;
      case FileSender::Outcome::failed:
        std::cerr << result->second << std::endl;
        return 4;
    }
  }
  return 0;
}

}  // namespace lumora::cli
