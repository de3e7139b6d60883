#pragma once
#include <optional>
#include <string_view>

#include "core/Published.h"

namespace lumora {

class UserDefaults;

// The role of this installation: `client` is the host (controlled), `remote`
// the controller. Travels and is stored as its case name.
enum class AppMode { unset, client, remote };

std::string_view rawValue(AppMode mode);
std::optional<AppMode> appModeFromRaw(std::string_view raw);

// The persisted role. Every assignment writes the defaults (even an equal
// value); observers hear only changes. Main queue only.
class AppModeStore {
 public:
  static constexpr std::string_view kKey = "tavro.mode";

  explicit AppModeStore(UserDefaults& defaults);
  AppMode mode() const { return mode_.get(); }
  void setMode(AppMode mode);
  // A role for this process only (a command-line host): observers hear it,
  // the user's stored choice stays as it was.
  void setModeForThisRun(AppMode mode) { mode_.set(mode); }
  Published<AppMode>& modeField() { return mode_; }

 private:
  UserDefaults& defaults_;
  Published<AppMode> mode_{AppMode::unset};
};

}  // namespace lumora
