#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "host/AppDesktop.h"
#include "platform/linux/GlibThread.h"
#include "platform/linux/IconTheme.h"

namespace lumora {

// Desktop entries through GIO: those shown in menus for the current desktop
// (NoDisplay, Hidden, OnlyShowIn and NotShowIn honoured), the first of a
// duplicated ID in XDG data-dir order (the user's own folder first). Icons
// come from the icon theme, drawn once and kept. Launches run on a GLib
// thread of the catalog's own, with DISPLAY set to `display` (empty: the
// process's own).
class GioAppCatalog final : public AppCatalog {
 public:
  explicit GioAppCatalog(std::string display = {}, std::shared_ptr<IconTheme> icons = nullptr);
  ~GioAppCatalog() override;

  std::vector<DesktopApp> apps() override;
  std::optional<std::string> iconPng(const std::string& icon) override;
  void launch(const std::string& id, std::function<void(bool)> done) override;

 private:
  std::string display_;
  std::shared_ptr<IconTheme> icons_;
  std::mutex mutex_;
  std::map<std::string, std::optional<std::string>> drawn_;  // icon → Base64 PNG
  std::unique_ptr<GlibThread> glib_;
};

}  // namespace lumora
