/*
 * Lists the desktop's visible applications through GIO, serves their icons as Base64 PNG and
 * starts them by ID. apps() runs on the caller's thread and reads g_app_info_get_all afresh on
 * each call. iconPng resolves the name through the IconTheme, draws it at 48 pixels and caches
 * hits and misses alike under the mutex. launch hands its work to the catalog's GlibThread, which
 * starts the asynchronous launch and later runs its completion callback on its own loop.
 */
#include "platform/linux/GioAppCatalog.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "core/Base64.h"
#include "platform/linux/PixbufIcon.h"

namespace lumora {

namespace {

constexpr int kIconSize = 48;

std::string text(const char* value) { return value ? value : ""; }

std::string withoutSuffix(std::string value, std::string_view suffix) {
  // The strict '>' keeps a value that is only the suffix, so ".desktop" stays as it is rather than
  // becoming empty.
  if (value.size() > suffix.size() && value.ends_with(suffix)) value.resize(value.size() - suffix.size());
  return value;
}

// The Icon key as a theme name or an absolute file; a name given with an
// image ending is looked up without it, as icon themes expect.
std::string iconOf(GDesktopAppInfo* info) {
  gchar* raw = g_desktop_app_info_get_string(info, "Icon");
  std::string icon = text(raw);
  g_free(raw);
  // Absolute paths keep their ending because they name a file. Each ending is stripped at most
  // once, in turn: "app.png" becomes "app".
  if (!icon.empty() && icon.front() != '/')
    for (const char* ending : {".png", ".svg", ".xpm"}) icon = withoutSuffix(icon, ending);
  return icon;
}

std::string baseName(const char* path) {
  const std::string value = text(path);
  const auto slash = value.rfind('/');
  // The executable may be a bare name or a full path; only the last component is kept, so
  // "/usr/bin/foo" gives "foo".
  return slash == std::string::npos ? value : value.substr(slash + 1);
}

}  // namespace

GioAppCatalog::GioAppCatalog(std::string display, std::shared_ptr<IconTheme> icons)
    : display_(std::move(display)),
      icons_(icons ? std::move(icons) : std::make_shared<IconTheme>()),
      glib_(std::make_unique<GlibThread>()) {}

GioAppCatalog::~GioAppCatalog() { glib_->stop(); }

std::vector<DesktopApp> GioAppCatalog::apps() {
  std::vector<DesktopApp> apps;
  GList* all = g_app_info_get_all();
  for (GList* item = all; item; item = item->next) {
    auto* info = static_cast<GAppInfo*>(item->data);
    // Skips entries that are not desktop files and those should_show rejects, so the list matches
    // what launch will accept.
    if (!G_IS_DESKTOP_APP_INFO(info) || !g_app_info_should_show(info)) continue;
    auto* desktop = G_DESKTOP_APP_INFO(info);
    DesktopApp app;
    app.id = withoutSuffix(text(g_app_info_get_id(info)), ".desktop");
    // An entry with no ID could not be launched by ID, so it is left out.
    if (app.id.empty()) continue;
    app.name = text(g_app_info_get_name(info));
    app.icon = iconOf(desktop);
    app.wmClass = text(g_desktop_app_info_get_startup_wm_class(desktop));
    app.executable = baseName(g_app_info_get_executable(info));
    apps.push_back(std::move(app));
  }
  // The list holds a reference to each info; both the list and those references are released here.
  g_list_free_full(all, g_object_unref);
  return apps;
}

std::optional<std::string> GioAppCatalog::iconPng(const std::string& icon) {
  {
    std::lock_guard lock(mutex_);
    // A cached nullopt is returned as well, so an icon that failed once is not searched for again.
    if (auto it = drawn_.find(icon); it != drawn_.end()) return it->second;
  }
  // The lookup and drawing run outside the lock, so other callers are not held up while a file is
  // drawn.
  std::optional<std::string> result;
  if (auto file = icons_->find(icon, kIconSize))
    if (auto png = lumora::iconPng(*file, kIconSize)) result = base64Encode(*png);
  std::lock_guard lock(mutex_);
  drawn_[icon] = result;
  return result;
}

void GioAppCatalog::launch(const std::string& id, std::function<void(bool)> done) {
  glib_->post([id, display = display_, done = std::move(done)] {
    // Puts back the ".desktop" suffix that apps() stripped from the ID.
    GDesktopAppInfo* info = g_desktop_app_info_new((id + ".desktop").c_str());
    // Only what the roster offers: an entry kept out of menus is no program to start from afar.
    if (info && !g_app_info_should_show(G_APP_INFO(info))) g_clear_object(&info);
    if (!info) {
      if (done) done(false);
      return;
    }
    GAppLaunchContext* context = g_app_launch_context_new();
    if (!display.empty()) g_app_launch_context_setenv(context, "DISPLAY", display.c_str());
    // The callback is copied onto the heap because it must outlive this task; the completion
    // handler takes ownership of it and deletes it.
    auto* box = new std::function<void(bool)>(done);
    g_app_info_launch_uris_async(
        G_APP_INFO(info), nullptr, context, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
          GError* error = nullptr;
          const bool ok = g_app_info_launch_uris_finish(G_APP_INFO(source), result, &error);
          if (error) g_error_free(error);
          // Reports false when the launch failed; the error's text is discarded.
          if (*done) (*done)(ok);
        },
        box);
    g_object_unref(context);
    g_object_unref(info);
  });
}

}  // namespace lumora
