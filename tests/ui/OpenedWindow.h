#pragma once
// A `lumora open` window on the controller's display of a RemoteDesk, opened
// and showing the host, and what the tests read from its output.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "RemoteDesk.h"

namespace lumora::test {

// Screenshots land here for people to look at.
inline std::filesystem::path shotPath(const std::string& name) {
  std::filesystem::path dir = std::getenv("LUMORA_SHOTS") ? std::getenv("LUMORA_SHOTS") : "ui-shots";
  std::filesystem::create_directories(dir);
  return dir / name;
}

// A line seen already, or the next one with the text.
inline bool printed(test::ChildProcess& process, const std::string& text, std::chrono::milliseconds limit = 10s) {
  return process.output().find(text) != std::string::npos || process.waitFor(text, limit).has_value();
}

struct Opened {
  std::unique_ptr<test::ChildProcess> process;
  xcb_window_t window = 0;
  int x = 0, y = 0;  // the window's client area on the controller's root
};

// The session moves from the pairing server onto the direct path once both
// ends reach each other ("connected" without the server note). The move runs
// a new handshake, so input sent across it is not what these tests measure:
// they start once it is done, or once it had its chance.
inline void waitForDirectPath(test::ChildProcess& window) {
  const std::string settled = "connected: Đã kết nối";
  if (window.output().find(settled + "\n") != std::string::npos) return;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = window.waitFor(settled, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now()));
    if (!line || *line == settled) return;
  }
}

// Opens the host's window and waits for its first picture and its final path.
inline Opened openAndShow(RemoteDesk& desk, std::vector<std::string> env = {}) {
  Opened opened;
  opened.process = desk.open(desk.id, desk.code, std::move(env));
  EXPECT_TRUE(opened.process->waitFor("picture: ", 40s)) << opened.process->output() << desk.host->output();
  waitForDirectPath(*opened.process);
  auto window = desk.findWindow();
  EXPECT_TRUE(window);
  if (!window) return opened;
  opened.window = *window;
  desk.xdotool({"windowactivate", "--sync", std::to_string(*window)});
  auto at = desk.controllerX->origin(*window);
  if (at) std::tie(opened.x, opened.y) = *at;
  return opened;
}

// Where the window last printed that `name` shows on the screen
// ("where: NAME X Y"), counting only lines printed after `from` characters
// of its output; waits (bounded) for one.
inline std::optional<std::pair<int, int>> whereOf(ChildProcess& process, const std::string& name, size_t from = 0,
                                                  std::chrono::milliseconds limit = 15s) {
  const std::string tag = "where: " + name + " ";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto& out = process.output();
    const auto at = out.rfind(tag);
    if (at != std::string::npos && at >= from) {
      int x = 0, y = 0;
      if (std::sscanf(out.c_str() + at + tag.size(), "%d %d", &x, &y) == 2) return std::pair{x, y};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !process.readLine(left)) return std::nullopt;
  }
}

}  // namespace lumora::test
