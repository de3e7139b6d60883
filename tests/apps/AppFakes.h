/*
 * Test doubles for the app catalog and the window manager, configured through public fields and
 * checked afterwards. FakeCatalog serves a settable entry list, turns any icon name except
 * "missing" into the string "png:" plus that name, and records each launch. FakeWindowManager
 * edits its own window list in place and appends one text line to calls for each request, so a
 * test can compare the exact sequence of requests. A test fills the fields, drives the code under
 * test, then reads calls, launched and the edited windows.
 */
#pragma once
#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "host/AppDesktop.h"

namespace lumora::test {

// Entries as a desktop would list them; launches are recorded.
class FakeCatalog final : public AppCatalog {
 public:
  std::vector<DesktopApp> apps() override { return entries; }
  std::optional<std::string> iconPng(const std::string& icon) override {
    if (icon == "missing") return std::nullopt;
    return "png:" + icon;
  }
  // Records the ID first, then runs the onLaunch hook, then reports success synchronously, so any
  // window the hook adds is already listed when done(true) runs.
  void launch(const std::string& id, std::function<void(bool)> done) override {
    launched.push_back(id);
    if (onLaunch) onLaunch(id);
    if (done) done(true);
  }
  std::vector<DesktopApp> entries;
  std::vector<std::string> launched;
  std::function<void(const std::string&)> onLaunch;
};

// A window manager that applies every request at once and records it.
class FakeWindowManager final : public WindowManager {
 public:
  bool ready() override { return isReady; }
  std::vector<ManagedWindow> windows() override { return list; }
  uint32_t activeWindow() override { return active; }
  std::vector<ScreenRect> displays() override { return screens; }
  // Any index outside areas, including a negative one, gives nullopt; by default there is one area
  // that matches the one screen.
  std::optional<ScreenRect> workArea(int display) override {
    if (display < 0 || display >= int(areas.size())) return std::nullopt;
    return areas[size_t(display)];
  }
  bool activate(uint32_t id) override {
    auto* w = find(id);
    if (!w) return false;
    w->hidden = false;
    active = id;
    calls.push_back("activate " + std::to_string(id));
    return true;
  }
  // raise and close record the request even for an unknown ID but change no window; the result
  // only says whether the ID exists.
  bool raise(uint32_t id) override {
    calls.push_back("raise " + std::to_string(id));
    return find(id) != nullptr;
  }
  bool close(uint32_t id) override {
    calls.push_back("close " + std::to_string(id));
    return find(id) != nullptr;
  }
  bool leaveFullscreen(uint32_t id) override {
    auto* w = find(id);
    if (!w) return false;
    w->fullscreen = false;
    calls.push_back("unfullscreen " + std::to_string(id));
    return true;
  }
  // While refusedMoves is above zero, each request that carries a position fails, logs "refused"
  // and leaves the frame untouched; a size-only request is never refused. A successful call logs
  // the frame after the change, for example "place 5 0,0 1840x1000".
  bool place(uint32_t id, std::optional<std::pair<int, int>> position,
             std::optional<std::pair<int, int>> size) override {
    auto* w = find(id);
    if (!w) return false;
    if (position && refusedMoves > 0) {
      --refusedMoves;
      calls.push_back("refused");
      return false;
    }
    if (position) std::tie(w->frame.x, w->frame.y) = *position;
    if (size) std::tie(w->frame.width, w->frame.height) = *size;
    calls.push_back("place " + std::to_string(id) + " " + std::to_string(w->frame.x) + "," +
                    std::to_string(w->frame.y) + " " + std::to_string(w->frame.width) + "x" +
                    std::to_string(w->frame.height));
    return true;
  }
  // The pointer points into list and is invalidated if a test reassigns list or pushes onto it.
  ManagedWindow* find(uint32_t id) {
    auto it = std::find_if(list.begin(), list.end(), [&](auto& w) { return w.id == id; });
    return it == list.end() ? nullptr : &*it;
  }

  bool isReady = true;
  std::vector<ManagedWindow> list;
  uint32_t active = 0;
  // One 1920x1080 display at the origin, with a work area of the same size.
  std::vector<ScreenRect> screens{{0, 0, 1920, 1080}};
  std::vector<ScreenRect> areas{{0, 0, 1920, 1080}};
  int refusedMoves = 0;
  std::vector<std::string> calls;
};

}  // namespace lumora::test
