/*
 * Shares one X display through x11vnc and judges it running by whether its TCP port answers on
 * loopback. switchOn needs the program and a stored password, then either writes and enables a
 * systemd user unit or starts x11vnc itself in the background, and waits for the port to open.
 * switchOff disables the unit or sends x11vnc's remote stop, then waits for the port to close. The
 * unit's ExecStart and the direct command line come from the same argument list, so both runners
 * start x11vnc alike.
 */
#include "platform/linux/X11VncService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/AtomicFile.h"
#include "core/Paths.h"
#include "platform/linux/Subprocess.h"

namespace lumora {

namespace {

using namespace std::chrono_literals;

// One word of a unit's command line: quoted, with systemd's specifier and
// variable signs doubled.
std::string unitWord(const std::string& word) {
  // Example: the word a%b"c becomes "a%%b\"c". Quotes and backslashes get a backslash, and % and $
  // are doubled.
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '%' || c == '$') quoted += c;
    quoted += c;
  }
  return quoted + "\"";
}

// An explicit display wins; otherwise $DISPLAY is used, or ":0" when that variable is unset.
std::string displayOf(const std::string& display) {
  if (!display.empty()) return display;
  const char* env = std::getenv("DISPLAY");
  return env ? env : ":0";
}

// Used by both the unit text and the direct start. -forever keeps serving after a client leaves,
// and -shared lets several clients connect at once.
std::vector<std::string> x11vncArguments(const X11VncService::Options& options) {
  return {"-display", displayOf(options.display), "-rfbport", std::to_string(options.port), "-passwdfile",
          options.passwordFile.string(), "-forever", "-shared", "-quiet"};
}

}  // namespace

// Uses a non-blocking connect. An immediate success counts as answered, and so does an in-progress
// connect that becomes writable within limitMs with SO_ERROR zero. Refusal, timeout or a socket
// failure gives false.
bool localPortAnswers(uint16_t port, int limitMs) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  if (!answered && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, limitMs) == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      answered = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  ::close(fd);
  return answered;
}

X11VncService::Options X11VncService::standardOptions(const std::string& display) {
  Options options;
  options.display = display;
  options.passwordFile = configHome() / "lumora" / "vnc.passwd";
  options.unitFolder = configHome() / "systemd" / "user";
  options.logFile = stateHome() / "Lumora" / "x11vnc.log";
  return options;
}

// Rejects an empty password or one with a line break, because readers take only the first line.
// The folder is made with mode 0700 and the file is written atomically with mode 0600.
std::optional<std::string> X11VncService::storePassword(const std::filesystem::path& file, const std::string& password) {
  if (password.empty() || password.find_first_of("\r\n") != std::string::npos)
    return "mật khẩu VNC phải là một dòng không rỗng";
  if (!makeFolder(file.parent_path(), 0700)) return "không tạo được thư mục " + file.parent_path().string();
  if (!writeFileAtomically(file, password + "\n", 0600)) return "không ghi được " + file.string();
  return std::nullopt;
}

std::string X11VncService::unitText(const Options& options) {
  std::string command = "/usr/bin/x11vnc";
  for (const auto& word : x11vncArguments(options)) command += " " + unitWord(word);
  return "[Unit]\n"
         "Description=Lumora: this desktop over VNC (x11vnc)\n"
         "After=graphical-session.target\n\n"
         "[Service]\n"
         "ExecStart=" + command + "\n"
         "Restart=on-failure\n\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

X11VncService::X11VncService(Options options) : options_(std::move(options)) {}

// A fixed runner decides on its own. With automatic, systemd is used only if the user manager
// answers show-environment successfully within five seconds.
bool X11VncService::useSystemd() {
  if (options_.runner != Runner::automatic) return options_.runner == Runner::systemdUser;
  return runProcess({"systemctl", "--user", "show-environment"}, 5s).ok();
}

bool X11VncService::waitListening(bool wanted) {
  // The service needs a moment to open (or close) its port after the tool returned.
  for (int i = 0; i < 100; ++i) {
    // Runs up to 100 rounds of a probe of at most 100 ms plus a 100 ms sleep, so it gives up after
    // roughly 10 to 20 seconds.
    if (localPortAnswers(options_.port, 100) == wanted) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::optional<std::string> X11VncService::switchOn() {
  if (!haveProgram("x11vnc")) return "chưa cài x11vnc";
  std::ifstream password(options_.passwordFile);
  std::string line;
  if (!std::getline(password, line) || line.empty())
    return "chưa đặt mật khẩu VNC (lumora-cli screen-sharing password)";

  // The unit is rewritten on every switch-on, and daemon-reload must come before enable --now so
  // systemd starts the text just written.
  if (useSystemd()) {
    const auto unit = options_.unitFolder / std::string(kUnit);
    if (!makeFolder(options_.unitFolder, 0755) || !writeFileAtomically(unit, unitText(options_), 0644))
      return "không ghi được " + unit.string();
    if (auto reload = runProcess({"systemctl", "--user", "daemon-reload"}, 30s); !reload.ok())
      return reload.failureText();
    if (auto start = runProcess({"systemctl", "--user", "enable", "--now", std::string(kUnit)}, 30s); !start.ok())
      return start.failureText();
  } else if (!listening()) {
    std::vector<std::string> argv = {"x11vnc"};
    const auto arguments = x11vncArguments(options_);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Backgrounds itself once the screen is set up; its messages go to the log file.
    makeFolder(options_.logFile.parent_path(), 0700);
    for (const char* extra : {"-bg", "-o"}) argv.push_back(extra);
    argv.push_back(options_.logFile.string());
    if (auto start = runProcess(argv, 30s); !start.ok()) return start.failureText();
  }
  if (!waitListening(true)) return "x11vnc không mở cổng " + std::to_string(options_.port);
  return std::nullopt;
}

std::optional<std::string> X11VncService::switchOff() {
  // disable --now both stops the unit and keeps it from starting with the next user session.
  if (useSystemd()) {
    if (auto stop = runProcess({"systemctl", "--user", "disable", "--now", std::string(kUnit)}, 30s); !stop.ok())
      return stop.failureText();
  } else if (listening()) {
    // x11vnc's own remote control, through the display it shares.
    if (auto stop = runProcess({"x11vnc", "-display", displayOf(options_.display), "-remote", "stop"}, 30s);
        !stop.ok())
      return stop.failureText();
  }
  if (!waitListening(false)) return "cổng " + std::to_string(options_.port) + " vẫn mở";
  return std::nullopt;
}

bool X11VncService::listening() { return localPortAnswers(options_.port); }

// The desktop's own sharing page, where one exists.
bool X11VncService::hasSettings() { return haveProgram("gnome-control-center"); }

// setsid -f detaches the settings window, so this call returns within its ten-second limit instead
// of waiting for the window to close.
std::optional<std::string> X11VncService::openSettings() {
  if (hasSettings()) {
    auto opened = runProcess({"setsid", "-f", "gnome-control-center", "sharing"}, 10s);
    if (!opened.ok()) return opened.failureText();
    return std::nullopt;
  }
  return "máy này không có trang cài đặt chia sẻ màn hình";
}

}  // namespace lumora
