#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "power/SystemServices.h"

namespace lumora {

// The desktop's VNC service as x11vnc sharing one X display, password
// protected. Run as a systemd user unit (installed by switchOn) when a user
// manager answers, else started in the background by us; stopped through
// systemctl or x11vnc's own remote "stop". Blocking; call on a worker.
class X11VncService final : public VncService {
 public:
  enum class Runner { automatic, systemdUser, direct };
  static constexpr std::string_view kUnit = "lumora-x11vnc.service";

  struct Options {
    std::string display;                 // "" = $DISPLAY
    uint16_t port = 5900;
    std::filesystem::path passwordFile;  // its first line is the password
    std::filesystem::path unitFolder;    // where the user unit is written
    std::filesystem::path logFile;       // x11vnc's messages when run by us
    Runner runner = Runner::automatic;
  };
  // $XDG_CONFIG_HOME/lumora/vnc.passwd, $XDG_CONFIG_HOME/systemd/user, $XDG_STATE_HOME/Lumora/x11vnc.log.
  static Options standardOptions(const std::string& display = "");

  // Writes the password (first line of a 0600 file); an error text or nothing.
  static std::optional<std::string> storePassword(const std::filesystem::path& file, const std::string& password);
  // The unit file's text for these options.
  static std::string unitText(const Options& options);

  explicit X11VncService(Options options);

  std::optional<std::string> switchOn() override;
  std::optional<std::string> switchOff() override;
  bool listening() override;
  bool hasSettings() override;
  std::optional<std::string> openSettings() override;

 private:
  bool useSystemd();
  bool waitListening(bool wanted);

  Options options_;
};

// Whether something accepts TCP connections on 127.0.0.1:port within `limitMs`.
bool localPortAnswers(uint16_t port, int limitMs = 1000);

}  // namespace lumora
