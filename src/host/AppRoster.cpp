/*
 * Builds the application list sent to the controller and acts on applications and on the focused
 * window, by matching the window manager's windows to the catalog's desktop entries through
 * ownerOf. list() reads the catalog once, marks each entry that owns a window as running and keeps
 * the rest as installed; both halves are sorted with ICU collation and encoded as ordered JSON.
 * Nothing is cached: each call asks the catalog and the window manager again. quit, launch, focus
 * and showsWindow post to the main queue holding only a weak reference, so work that runs after
 * the roster is gone does nothing but report to `done` where one is given.
 */
#include "host/AppRoster.h"

#include <algorithm>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unordered_set>

#include "host/WindowPlacement.h"
#include "log/TechLog.h"
#include "protocol/Payload.h"

namespace lumora {

using ordered = nlohmann::ordered_json;

namespace {

// Lowercases byte by byte; the cast to unsigned char keeps bytes above 127 from reaching tolower
// as negative values, and such bytes of multibyte UTF-8 pass through as the C locale leaves them.
std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The text after the last dot, or the whole ID when there is none: "org.example.Terminal" gives
// "Terminal", which the callers then compare lowercased.
std::string lastPart(const std::string& id) {
  const auto dot = id.rfind('.');
  return dot == std::string::npos ? id : id.substr(dot + 1);
}

// Visible means a normal window that is not hidden; this drives the entry's `windows` flag and
// hasVisibleWindow.
bool visible(const ManagedWindow& window) { return window.normal && !window.hidden; }

}  // namespace

// ordered_json keeps insertion order, so the keys come out in the order they are set below.
Bytes encodeAppList(const AppList& list) {
  auto entries = [](const std::vector<AppEntry>& apps) {
    auto array = ordered::array();
    for (const auto& app : apps) {
      ordered entry;
      entry["id"] = app.id;
      entry["name"] = app.name;
      entry["active"] = app.active;
      entry["hidden"] = app.hidden;
      // The key is only written when an icon exists, so an absent icon leaves no "icon" key rather
      // than a null.
      if (app.icon) entry["icon"] = *app.icon;
      entry["windows"] = app.windows;
      array.push_back(std::move(entry));
    }
    return array;
  };
  ordered payload;
  payload["running"] = entries(list.running);
  payload["installed"] = entries(list.installed);
  // Names and titles are not always valid UTF-8: replaced, never thrown.
  const auto text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return Bytes(text.begin(), text.end());
}

// Returns an index into `apps`, valid only for that same vector; within each pass the earliest
// entry in `apps` wins.
std::optional<size_t> ownerOf(const ManagedWindow& window, const std::vector<DesktopApp>& apps) {
  const auto instance = lower(window.wmInstance), klass = lower(window.wmClass);
  auto isClass = [&](const std::string& name) {
    const auto n = lower(name);
    return !n.empty() && (n == instance || n == klass);
  };
  // The most specific claim wins across all entries: StartupWMClass against
  // the class before the instance (`xterm -class X` keeps the instance "xterm").
  for (const auto* part : {&klass, &instance})
    for (size_t i = 0; i < apps.size(); ++i)
      if (!part->empty() && lower(apps[i].wmClass) == *part) return i;
  // Second pass: only entries without a StartupWMClass, matching the full desktop ID or its last
  // dotted part against the instance or the class; isClass rejects an empty name, so an empty ID
  // never matches an empty class.
  for (size_t i = 0; i < apps.size(); ++i)
    if (apps[i].wmClass.empty() && (isClass(apps[i].id) || isClass(lastPart(apps[i].id)))) return i;
  // Last pass, by program file name, again only for entries without a StartupWMClass; it is
  // skipped when the window reports no executable, so empty executables never match each other.
  const auto program = lower(window.executable);
  if (!program.empty())
    for (size_t i = 0; i < apps.size(); ++i)
      if (apps[i].wmClass.empty() && lower(apps[i].executable) == program) return i;
  return std::nullopt;
}

void sortByName(std::vector<AppEntry>& entries) {
  UErrorCode status = U_ZERO_ERROR;
  // The C locale maps to ICU's POSIX variant, which orders by code point:
  // the root collation is the sensible order for a person then.
  auto locale = icu::Locale::getDefault();
  if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
  // Without a collator the order falls back to a byte comparison of the lowercased names, still
  // stable.
  if (U_FAILURE(status) || !collator) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const AppEntry& a, const AppEntry& b) { return lower(a.name) < lower(b.name); });
    return;
  }
  // Secondary strength: accents count, case does not.
  collator->setStrength(icu::Collator::SECONDARY);
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto name = icu::UnicodeString::fromUTF8(entries[i].name);
    // Called with a null buffer and zero capacity, getSortKey only returns the length the key
    // needs; the second call fills a buffer of that size.
    const int32_t size = collator->getSortKey(name, nullptr, 0);
    // max guards against a negative length, which would otherwise become a huge size_t.
    std::string key(static_cast<size_t>(std::max(size, 0)), '\0');
    collator->getSortKey(name, reinterpret_cast<uint8_t*>(key.data()), size);
    keys.emplace_back(std::move(key), i);
  }
  // Sort keys compare as raw bytes, which std::string's comparison does; stable_sort keeps entries
  // with equal keys in their original order.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AppEntry> sorted;
  sorted.reserve(entries.size());
  // Each index appears exactly once in `keys`, so every entry is moved out once.
  for (auto& [key, index] : keys) sorted.push_back(std::move(entries[index]));
  entries = std::move(sorted);
}

// Must be owned by a shared_ptr, since the posted tasks take weak_from_this.
std::shared_ptr<AppRoster> AppRoster::create(MainQueue& main, std::shared_ptr<AppCatalog> catalog,
                                             std::shared_ptr<WindowManager> windows) {
  return std::make_shared<AppRoster>(main, std::move(catalog), std::move(windows));
}

AppRoster::AppRoster(MainQueue& main, std::shared_ptr<AppCatalog> catalog, std::shared_ptr<WindowManager> windows)
    : main_(main), catalog_(std::move(catalog)), wm_(std::move(windows)) {}

// ---- the roster ------------------------------------------------------------

std::vector<AppEntry> AppRoster::runningApps() { return runningApps(catalog_->apps()); }

std::vector<AppEntry> AppRoster::installedApps() { return installedApps(catalog_->apps()); }

// One pass over the windows collects per entry whether any window is active, whether all are
// hidden and whether any is visible; an entry with no window stays empty and is left out.
std::vector<AppEntry> AppRoster::runningApps(const std::vector<DesktopApp>& apps) {
  const auto active = wm_->activeWindow();
  struct Seen {
    bool active = false, allHidden = true, visible = false;
  };
  std::vector<std::optional<Seen>> seen(apps.size());
  for (const auto& window : wm_->windows()) {
    const auto owner = ownerOf(window, apps);
    if (!owner) continue;
    auto& s = seen[*owner];
    if (!s) s.emplace();
    // An active ID of 0 means no active window and must not match a window with ID 0.
    s->active = s->active || (active != 0 && window.id == active);
    // Starts true and is ANDed, so `hidden` is set only when every window of the entry is hidden.
    s->allHidden = s->allHidden && window.hidden;
    s->visible = s->visible || visible(window);
  }
  std::vector<AppEntry> entries;
  for (size_t i = 0; i < apps.size(); ++i) {
    if (!seen[i]) continue;
    // Field order is id, name, active, hidden, icon, windows; a nameless entry shows its ID as
    // name.
    AppEntry entry{apps[i].id, apps[i].name.empty() ? apps[i].id : apps[i].name, seen[i]->active,
                   seen[i]->allHidden, std::nullopt, seen[i]->visible};
    if (!apps[i].icon.empty()) entry.icon = catalog_->iconPng(apps[i].icon);
    entries.push_back(std::move(entry));
  }
  sortByName(entries);
  return entries;
}

std::vector<AppEntry> AppRoster::installedApps(const std::vector<DesktopApp>& apps) {
  std::vector<AppEntry> entries;
  for (const auto& app : apps) {
    // Every catalog entry, with all flags false; list() removes the running ones afterwards.
    AppEntry entry{app.id, app.name.empty() ? app.id : app.name, false, false, std::nullopt, false};
    if (!app.icon.empty()) entry.icon = catalog_->iconPng(app.icon);
    entries.push_back(std::move(entry));
  }
  sortByName(entries);
  return entries;
}

AppList AppRoster::list() {
  // The entries are read once for both lists.
  const auto apps = catalog_->apps();
  AppList list;
  list.running = runningApps(apps);
  std::unordered_set<std::string> running;
  // An application that runs appears only in `running`, matched by ID.
  for (const auto& entry : list.running) running.insert(entry.id);
  for (auto& entry : installedApps(apps))
    if (!running.contains(entry.id)) list.installed.push_back(std::move(entry));
  return list;
}

Bytes AppRoster::roster() { return encodeAppList(list()); }

// ---- applications ----------------------------------------------------------

std::optional<DesktopApp> AppRoster::app(const std::string& id) {
  for (auto& app : catalog_->apps())
    if (app.id == id) return app;
  return std::nullopt;
}

std::vector<ManagedWindow> AppRoster::windowsOf(const std::string& id) {
  const auto apps = catalog_->apps();
  std::vector<ManagedWindow> result;
  for (auto& window : wm_->windows())
    if (auto owner = ownerOf(window, apps); owner && apps[*owner].id == id) result.push_back(std::move(window));
  return result;
}

std::vector<uint32_t> AppRoster::windowIdsOf(const std::string& id) {
  std::vector<uint32_t> ids;
  for (const auto& window : windowsOf(id)) ids.push_back(window.id);
  return ids;
}

std::optional<ManagedWindow> AppRoster::window(uint32_t id) {
  for (auto& window : wm_->windows())
    if (window.id == id) return window;
  return std::nullopt;
}

bool AppRoster::hasVisibleWindow(const std::string& id) {
  const auto windows = windowsOf(id);
  return std::any_of(windows.begin(), windows.end(), visible);
}

void AppRoster::activate(const std::string& id) {
  const auto windows = windowsOf(id);
  // The others first, so that the first normal window ends up in front with the focus.
  const ManagedWindow* front = nullptr;
  // `front` is the first normal window in the manager's order; non-normal windows are never
  // activated.
  for (const auto& window : windows)
    if (window.normal && !front) front = &window;
  // For normal windows A, B, C this activates C, then B, then A, so the final stacking A over B
  // over C keeps the manager's order.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it)
    if (&*it != front && it->normal) wm_->activate(it->id);
  if (front) wm_->activate(front->id);
}

void AppRoster::quit(const std::string& id) {
  // Closes each window the application owns; there is no completion callback.
  main_.post([weak = weak_from_this(), id] {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& window : self->windowsOf(id)) self->wm_->close(window.id);
  });
}

void AppRoster::launch(const std::string& id, std::function<void()> done) {
  main_.post([weak = weak_from_this(), id, done = std::move(done)] {
    auto self = weak.lock();
    // `done` still runs when the roster is gone, so the caller is never left waiting.
    if (!self) return done ? done() : void();
    // One that already runs comes to the front instead of starting twice.
    if (!self->windowsOf(id).empty()) {
      self->activate(id);
      if (done) done();
      return;
    }
    // The catalog's success flag is ignored: `done` runs either way.
    self->catalog_->launch(id, [done](bool) {
      if (done) done();
    });
  });
}

void AppRoster::bringWindows(const std::string& id, int display) {
  const auto displays = wm_->displays();
  // An out-of-range display index does nothing and logs nothing.
  if (display < 0 || display >= static_cast<int>(displays.size())) return;
  const auto t = displays[static_cast<size_t>(display)];
  const auto windows = windowsOf(id);
  if (windows.empty()) return;
  logLine("mang cửa sổ " + id + ": " + std::to_string(windows.size()) + " cửa sổ, đích " + std::to_string(t.x) +
          "," + std::to_string(t.y) + " " + std::to_string(t.width) + "x" + std::to_string(t.height));
  for (const auto& window : windows) {
    const auto& f = window.frame;
    const auto position = bringPosition(f, t);
    // A window for which bringPosition gives no position stays where it is.
    if (!position) continue;
    if (window.fullscreen) {
      logLine("  cửa sổ đang toàn màn hình → thoát trước khi chuyển");
      wm_->leaveFullscreen(window.id);
    }
    // Up to three attempts: a plain move, then a move after raising the window, then a move after
    // shrinking it to fit the target display.
    bool placed = wm_->place(window.id, *position, std::nullopt);
    if (!placed) {
      wm_->raise(window.id);
      placed = wm_->place(window.id, *position, std::nullopt);
    }
    if (!placed) {
      wm_->place(window.id, std::nullopt, shrunkToFit(f, t));
      placed = wm_->place(window.id, *position, std::nullopt);
    }
    // Logs the frame before the move, the target and whether the last attempt succeeded.
    logLine("  chuyển cửa sổ " + std::to_string(f.width) + "x" + std::to_string(f.height) + " từ " +
            std::to_string(f.x) + "," + std::to_string(f.y) + " → " + std::to_string(position->first) + "," +
            std::to_string(position->second) + " kết quả " + (placed ? "OK" : "lỗi"));
  }
}

// The application is activated again after the move so its windows come to the front where they
// now stand; `done` runs whether or not the roster still exists.
void AppRoster::focus(const std::string& id, std::optional<int> display, std::function<void()> done) {
  main_.post([weak = weak_from_this(), id, display, done = std::move(done)] {
    if (auto self = weak.lock()) {
      self->activate(id);
      if (display) self->bringWindows(id, *display);
      self->activate(id);
    }
    if (done) done();
  });
}

// Activates first, waits kSettle (600 ms) for the windows to appear, then tests without launching.
void AppRoster::showsWindow(const std::string& id, std::function<void(bool, std::string)> done) {
  main_.post([weak = weak_from_this(), id, done = std::move(done)] {
    auto self = weak.lock();
    if (!self) return done(false, id);
    self->activate(id);
    self->main_.postAfter(kSettle, [weak, id, done] {
      if (auto self = weak.lock()) self->testShown(id, false, done);
      else done(false, id);
    });
  });
}

// At most one launch: a failed first test launches and retests after kLaunchSettle (1200 ms) with
// `launched` set, and that second failure reports false instead of launching again.
void AppRoster::testShown(const std::string& id, bool launched, std::function<void(bool, std::string)> done) {
  const bool running = !windowsOf(id).empty();
  if (running && hasVisibleWindow(id)) {
    const auto entry = app(id);
    return done(true, entry && !entry->name.empty() ? entry->name : id);
  }
  if (launched) {
    const auto entry = app(id);
    // Named only when it runs: a program that never started is shown by its ID.
    return done(false, running && entry && !entry->name.empty() ? entry->name : id);
  }
  catalog_->launch(id, {});
  main_.postAfter(kLaunchSettle, [weak = weak_from_this(), id, done] {
    if (auto self = weak.lock()) self->testShown(id, true, done);
    else done(false, id);
  });
}

// ---- the focused window ----------------------------------------------------

uint32_t AppRoster::focusedWindow() {
  // Returns 0 when the manager is not ready, when nothing is active, or when the active ID is not
  // among the managed windows.
  if (!wm_->ready()) return 0;
  const auto active = wm_->activeWindow();
  return active != 0 && window(active) ? active : 0;
}

bool AppRoster::moveFocusedWindow(double dx, double dy) {
  auto focused = window(focusedWindow());
  // Non-finite deltas are refused before any arithmetic.
  if (!focused || !std::isfinite(dx) || !std::isfinite(dy)) return false;
  // Rounds and clamps to the signed 16-bit range: x = 100 with dx = 40000.4 gives 40100.4, rounded
  // to 40100 and clamped to 32767.
  auto coordinate = [](double value) { return static_cast<int>(std::clamp(std::round(value), -32768.0, 32767.0)); };
  return wm_->place(focused->id, std::pair{coordinate(focused->frame.x + dx), coordinate(focused->frame.y + dy)},
                    std::nullopt);
}

bool AppRoster::resizeFocusedWindow(double dw, double dh) {
  auto focused = window(focusedWindow());
  if (!focused) return false;
  return wm_->place(focused->id, std::nullopt, resizedSize(focused->frame.width, focused->frame.height, dw, dh));
}

bool AppRoster::snapFocusedWindow(const std::string& to, int display) {
  // An unknown name does nothing and is not a refusal.
  const auto position = parseSnapPosition(to);
  if (!position) return true;
  const auto focused = focusedWindow();
  // Returns false without a focused window or a work area for the display; once a frame is
  // computed it returns true without checking the place() results.
  if (!focused) return false;
  const auto area = wm_->workArea(display);
  if (!area) return false;
  const auto frame = snapFrame(*position, *area);
  const std::pair size{frame.width, frame.height};
  // The size again after the move: a window may have clamped it where it stood.
  wm_->place(focused, std::nullopt, size);
  wm_->place(focused, std::pair{frame.x, frame.y}, std::nullopt);
  wm_->place(focused, std::nullopt, size);
  return true;
}

bool AppRoster::windowCommand(const WindowCommand& command, int display) {
  if (command.cmd == "move") return moveFocusedWindow(command.dx, command.dy);
  if (command.cmd == "resize") return resizeFocusedWindow(command.dw, command.dh);
  if (command.cmd == "snap") return snapFocusedWindow(command.to, display);
  // An unknown command, like an unknown snap name, is treated as done rather than refused.
  return true;
}

}  // namespace lumora
