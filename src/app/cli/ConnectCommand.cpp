/*
 * Implements the connect subcommand. Its callback parses the --do steps, resolves the target (an
 * address, a device-book entry or a bare ID) and the passcode, then runConnect drives one session.
 * runConnect builds the decoder and StreamClient and wires observers that update shared flags
 * under one mutex and notify one condition variable. The calling thread waits on that variable for
 * authentication, a final failure or a stop signal, then runs scripted input, file sending and an
 * optional linger. Exit codes: 1 for bad input or a failed step, 2 for a session failure, 3 for a
 * missing or unsaved picture, 130 for an interrupt before connecting.
 */
#include <CLI/CLI.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <charconv>
#include <condition_variable>
#include <future>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <mutex>

#include "app/cli/Commands.h"
#include "app/cli/QuietInput.h"
#include "app/cli/SendFiles.h"
#include "host/ClipboardSync.h"
#include "platform/x11/X11Clipboard.h"
#include "controller/InputCommand.h"
#include "controller/RemoteApps.h"
#include "controller/DecoderLink.h"
#include "controller/StreamClient.h"
#include "controller/VideoDecoder.h"
#include "platform/ffmpeg/FfmpegDecoder.h"
#include "core/Runtime.h"
#include "core/UserDefaults.h"
#include "devices/DeviceBook.h"
#include "identity/DeviceIdentity.h"
#include "net/RelaySettings.h"

namespace lumora::cli {

namespace {

// Returned by parseAddress only with a non-empty host and a port from 1 to 65535.
struct Address {
  std::string host;
  uint16_t port = 0;
};

// "host:port", "a.b.c.d:port" or "[v6]:port".
std::optional<Address> parseAddress(const std::string& text) {
  Address address;
  std::string portText;
  // Bracketed IPv6: "[::1]:22" finds "]:" at index 4, giving host "::1" and port text "22".
  if (text.starts_with("[")) {
    auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    address.host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    // Text with no colon (such as a device ID or name) is rejected here, and so is any text with a
    // second colon, such as a bare IPv6 address.
    if (colon == std::string::npos || text.find(':') != colon) return std::nullopt;
    address.host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  unsigned value = 0;
  // from_chars must consume the whole port text, so "80x", "" and "-1" fail, as do 0 and 70000
  // below.
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
  if (address.host.empty() || ec != std::errc() || end != portText.data() + portText.size() || value == 0 ||
      value > 65535)
    return std::nullopt;
  // The range check above makes this narrowing lossless.
  address.port = static_cast<uint16_t>(value);
  return address;
}

// Beside the video: the local clipboard and files to send.
struct SessionOptions {
  std::string display;              // whose clipboard is kept in step; empty: $DISPLAY
  std::vector<std::string> send;    // files sent to the host once connected, in order
};

struct VideoOptions {
  std::string saveFrame;  // where the last picture goes at exit; empty: nowhere
  bool stats = false;     // print the statistics line at each change
  bool apps = false;      // print each application list the host sends
};

// The host's application list as a table, one row per application.
void printRoster(const RemoteRoster& roster) {
  // Builds the whole table first, then writes it to standard output in one call.
  std::ostringstream out;
  out << "apps: " << roster.running.size() << " running, " << roster.installed.size() << " installed\n";
  auto rows = [&out](const char* section, const std::vector<RemoteApp>& apps) {
    for (const auto& app : apps) {
      std::string flags;
      // Flags are joined by commas in a fixed order; e.g. an active app with an icon shows
      // "active,icon", and an app with no flags shows "-".
      for (auto [on, word] : {std::pair{app.active, "active"}, {app.hidden, "hidden"}, {app.windows, "windows"},
                              {app.icon.has_value(), "icon"}})
        if (on) flags += std::string(flags.empty() ? "" : ",") + word;
      // setw only pads; longer ids or names are not cut and push the rest of the row right.
      out << "  " << std::left << std::setw(10) << section << ' ' << std::setw(40) << app.id << ' ' << std::setw(30)
          << app.name << ' ' << (flags.empty() ? "-" : flags) << '\n';
    }
  };
  rows("running", roster.running);
  rows("installed", roster.installed);
  std::cout << out.str() << std::flush;
}

// What the video path does not take: each application list is printed.
class RosterPrinter final : public ClientSink {
 public:
  void appList(std::span<const uint8_t> payload) override {
    // A payload that parseRoster cannot read is dropped without any message.
    if (auto roster = parseRoster(payload)) printRoster(*roster);
  }
  // The remaining callbacks do nothing; this sink only reports application lists.
  void parameters(std::span<const uint8_t>) override {}
  void frame(std::span<const uint8_t>) override {}
  void clipboard(std::span<const uint8_t>) override {}
  void reset() override {}
};

// Where to connect: an address, or a device ID through the pairing server.
struct Target {
  // When set, the client connects directly and deviceID and pairingHost are not used for routing.
  std::optional<Address> address;
  std::string deviceID;
  std::string pairingHost;
  bool fromBook = false;  // a device of the book: what its host reports about waking is kept
};

int runConnect(const Target& target, const std::string& code, const std::string& id, double seconds,
               const VideoOptions& video, const std::vector<InputCommand>& steps, const SessionOptions& session,
               bool legacyFirstContact) {
  Runtime runtime(2);
  StrandMainQueue main(runtime);
  UserDefaults defaults(UserDefaults::standardFile());
  // Used on the main queue only, once the client runs.
  DeviceBook book(DeviceBook::standardFile(), SecretFile(), defaults);
  // The book is only loaded for book targets, which are also the only targets that get the
  // wake-info callback below.
  if (target.fromBook) book.load();
  auto decoder = VideoDecoder::create(main, makeFfmpegDecoder(),
                                     video.apps ? std::make_shared<RosterPrinter>() : nullptr);
  auto client = StreamClient::create(runtime, main, defaults, decoder);
  client->setLegacyFirstContact(legacyFirstContact);
  // Printed before anything else of the session, to compare with the host's own.
  client->hostFingerprint.observe([](const std::string& text) {
    if (!text.empty()) std::cout << "fingerprint: " << text << std::endl;
  });
  // open returns either a clipboard or an error text; on error the text is printed and the session
  // goes on without clipboard sync.
  auto pasteboard = X11Clipboard::open(session.display);
  if (auto* board = std::get_if<std::shared_ptr<X11Clipboard>>(&pasteboard))
    client->setClipboard(ClipboardSync::create(runtime, *board, ClipboardSync::controllerConfig()));
  else
    std::cerr << std::get<std::string>(pasteboard) << std::endl;
  if (target.fromBook)
    client->setOnWakeInfo([&book, id = target.deviceID](std::string mac, std::optional<std::string> lan,
                                                        std::optional<int> wakeEvery) {
      // The id is copied into the callback; the book is captured by reference, so it must outlive
      // the client's callbacks, which it does until runConnect returns.
      book.updateWakeInfo(id, mac, lan, wakeEvery ? std::optional<int64_t>(*wakeEvery) : std::nullopt);
    });
  linkDecoderToClient(*decoder, client);
  // Main queue only.
  std::optional<Picture> lastPicture;
  // Atomic because the main queue sets it while the waiting thread polls it; lastPicture itself is
  // read only through main.post below.
  std::atomic<bool> pictured{false};
  decoder->setOnPicture([&lastPicture, &pictured](const Picture& picture) {
    lastPicture = picture;
    pictured = true;
  });
  if (video.stats)
    decoder->stats.observe([](const std::string& line) { std::cout << "stats: " << line << std::endl; });

  std::mutex mutex;
  std::condition_variable changed;
  // Ctrl+C or SIGTERM: a file on its way is cancelled, then the session ends.
  std::atomic<bool> interrupted{false};
  boost::asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
  // Runs on a runtime thread and only sets the flag under the mutex, so the wait predicates see
  // it.
  signals.async_wait([&](const boost::system::error_code& error, int) {
    // An error here includes the cancellation at the end of the session; it must not count as an
    // interrupt.
    if (error) return;
    std::lock_guard lock(mutex);
    interrupted = true;
    changed.notify_all();
  });
  bool connected = false;
  std::optional<std::string> failure;
  client->setOnStatus([&](StreamClient::State state, std::string text) {
    std::cout << StreamClient::stateName(state) << ": " << text << std::endl;
    std::lock_guard lock(mutex);
    // Only a final failure is recorded, so intermediate statuses are printed but do not end the
    // wait; a later final status replaces the text.
    if (client->finalFailure.get()) failure = text;
    changed.notify_all();
  });
  client->authenticated.observe([&](const bool& yes) {
    std::lock_guard lock(mutex);
    // Assigned rather than latched, so a later false clears connected.
    connected = yes;
    changed.notify_all();
  });
  if (target.address) {
    // For an address target, id is the --id value or empty.
    client->connect(target.address->host, target.address->port, id, code);
  } else {
    client->setPairingServer(target.pairingHost, RelaySettings::trust(defaults));
    client->connect(target.deviceID, code);
  }

  int result = 0;
  {
    std::unique_lock lock(mutex);
    // Wakes on the first of three events: authentication, a final failure, or Ctrl+C/SIGTERM.
    changed.wait(lock, [&] { return connected || failure.has_value() || interrupted.load(); });
    // An interrupt after authentication does not set 130; the session continues to the steps
    // below, which still see the interrupted flag.
    if (interrupted && !connected) result = 130;
    // Waits up to 200 rounds of 50 ms (10 s) for the first picture before the steps are sent.
    if (connected && !failure && !steps.empty()) {
      // Scripted input once the first picture has arrived, 50 ms apart.
      for (int i = 0; i < 200 && !pictured && !failure; ++i)
        changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return failure.has_value(); });
      // With no picture after the wait, the steps are skipped, and since result becomes 3, no
      // files are sent either.
      if (!pictured && !failure) {
        std::cerr << "chưa nhận được hình nào — không gửi thao tác" << std::endl;
        result = 3;
      }
      // Steps run in order and stop at the first perform error (result 1) or once a final failure
      // arrives.
      for (size_t i = 0; pictured && !failure && i < steps.size(); ++i) {
        if (auto error = perform(steps[i], *client)) {
          std::cerr << *error << std::endl;
          result = 1;
          break;
        }
        // wait_for releases the mutex for 50 ms, so status callbacks can record a failure between
        // steps.
        changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return failure.has_value(); });
      }
    }
    // Files are sent only after a clean connect with nothing failed so far; the mutex is released
    // because the status observers need it while sendFiles runs.
    if (!failure && result == 0 && !session.send.empty()) {
      lock.unlock();
      // sendFiles gets the interrupted flag, which is how Ctrl+C cancels a file still on its way.
      result = sendFiles(runtime, *client, session.send, interrupted);
      lock.lock();
    }
    if (failure) {
      std::cerr << *failure << std::endl;
      if (client->needsLegacyConsent.get())
        std::cerr << "để vẫn nối bằng cách cũ (khi đã so dấu vân tay khoá với máy kia): thêm --legacy-first-contact"
                  << std::endl;
      // A final failure replaces any earlier result with 2.
      result = 2;
    } else if (seconds > 0 && !interrupted) {
      // Stay connected a while longer; a final failure meanwhile still counts.
      changed.wait_for(lock, std::chrono::duration<double>(seconds),
                       [&] { return failure.has_value() || interrupted.load(); });
      if (failure) {
        std::cerr << *failure << std::endl;
        result = 2;
      }
    }
  }
  // Cancelling runs the signal handler with an error, which returns without touching the flags.
  signals.cancel();
  // What was sent (the end of a file) reaches the host before the process goes.
  std::promise<void> closed;
  client->disconnect([&closed] { closed.set_value(); });
  // If disconnect does not finish within 5 s, shutdown goes on regardless.
  closed.get_future().wait_for(std::chrono::seconds(5));  // the linger is shorter; this only bounds a stuck loop
  std::promise<void> flushed;
  // Waits up to 2 s for a task posted to the main queue to run, letting work queued before it run
  // first.
  main.post([&] { flushed.set_value(); });
  flushed.get_future().wait_for(std::chrono::seconds(2));
  if (!video.saveFrame.empty()) {
    std::promise<std::optional<Picture>> last;
    // Reads lastPicture on the main queue, as its comment requires; get() has no timeout here.
    main.post([&] { last.set_value(lastPicture); });
    auto picture = last.get_future().get();
    if (!picture) {
      std::cerr << "no picture to save: nothing was decoded" << std::endl;
      // Picture problems set 3 only when no earlier error set a code.
      if (result == 0) result = 3;
    } else if (!writePicturePng(*picture, video.saveFrame)) {
      std::cerr << "could not write " << video.saveFrame << std::endl;
      if (result == 0) result = 3;
    } else {
      std::cout << "picture: " << video.saveFrame << " (" << picture->width << "x" << picture->height << ")"
                << std::endl;
    }
  }
  // The runtime is stopped before returning, so the caller's std::exit does not run while its
  // threads still work.
  runtime.stop();
  return result;
}

}  // namespace

void addConnectCommand(CLI::App& app) {
  auto* connect = app.add_subcommand("connect", "Open a session with a host and report its progress");
  // Held in a shared_ptr so CLI11 can fill the fields during parsing and the callback can read
  // them after this function returns.
  struct Options {
    std::string address, code, id, pairing;
    double seconds = 0;
    VideoOptions video;
    std::vector<std::string> steps;
    SessionOptions session;
    bool legacyFirstContact = false;
  };
  auto options = std::make_shared<Options>();
  connect->add_option("address", options->address,
                      "HOST:PORT of the host, its 9-digit ID, or a name or ID from the device book")
      ->required();
  connect->add_option("--code", options->code,
                      "the host's 6-digit passcode; \"-\": read from standard input (default: the one the book "
                      "remembers)");
  connect->add_option("--pairing", options->pairing, "pairing server host text, e.g. 127.0.0.1:5921");
  connect->add_option("--id", options->id, "the host's 9-digit ID");
  connect->add_option("--seconds", options->seconds, "stay connected this many seconds")->check(CLI::NonNegativeNumber);
  connect->add_option("--save-frame", options->video.saveFrame, "write the last decoded picture here as PNG at exit");
  connect->add_flag("--stats", options->video.stats, "print the video statistics line whenever it changes");
  connect->add_flag("--apps", options->video.apps, "print the host's applications as a table whenever it sends them");
  // Each --do occurrence takes exactly one text; parseInputCommand reads it inside the callback.
  connect->add_option("--do", options->steps,
                      "input to send once the picture shows, in order: move X Y, down|up|click left|right, "
                      "scroll DX DY [PHASE], key CODE, mods BITS, text STRING, shortcut NAMEKEY, action NAME, "
                      "app launch|focus|quit|capture ID, app all, window snap POSITION, window move DX DY, "
                      "window resize DW DH")
      ->allow_extra_args(false);
  connect->add_option("--send", options->session.send, "send this file to the host once connected (repeatable)")
      ->check(CLI::ExistingFile);
  connect->add_option("--display", options->session.display,
                      "the X display whose clipboard is kept in step with the host's (default: $DISPLAY)");
  connect->add_flag("--legacy-first-contact", options->legacyFirstContact,
                    "prove the code the old way to a host never met before that cannot do it safely "
                    "(whoever answers as that host could then find the code); only after comparing its fingerprint");
  // The callback never returns to CLI11: every path ends in std::exit with runConnect's result or
  // 1.
  connect->callback([options] {
    std::vector<InputCommand> steps;
    for (const auto& text : options->steps) {
      auto parsed = parseInputCommand(text);
      if (auto* error = std::get_if<std::string>(&parsed)) {
        std::cerr << *error << std::endl;
        // The first unreadable step stops the process with exit code 1 before any connection is
        // made.
        std::exit(1);
      }
      steps.push_back(std::get<InputCommand>(parsed));
    }
    Target target;
    // A valid HOST:PORT is always taken as an address, and no book lookup is done; a 9-digit ID
    // has no colon, so it fails here.
    target.address = parseAddress(options->address);
    // With "-", the code is read from standard input before the book lookup.
    std::string code = options->code == "-" ? readCodeFromInput() : options->code;
    if (!target.address) {
      // An ID, or a device of the book by name or ID (whose remembered code
      // serves when none is given).
      UserDefaults defaults(UserDefaults::standardFile());
      DeviceBook book(DeviceBook::standardFile(), SecretFile(), defaults);
      book.load();
      // Book names and IDs are checked before plain ID validity, so a listed device gets its
      // wake-info tracking and remembered code.
      if (auto device = book.findByNameOrID(options->address)) {
        target.deviceID = device->deviceID;
        target.fromBook = true;
        // An explicit --code always wins over the stored one.
        if (code.empty()) code = book.code(device->deviceID).value_or("");
      } else if (DeviceIdentity::isValidID(options->address)) {
        // Only digitsOf the text is kept as the device ID.
        target.deviceID = DeviceIdentity::digitsOf(options->address);
      } else {
        std::cerr << "không hiểu đích: " << options->address << " (cần HOST:PORT, ID 9 số hoặc tên trong danh sách)"
                  << std::endl;
        std::exit(1);
      }
      // --pairing overrides the stored pairing-server setting.
      target.pairingHost = options->pairing.empty() ? RelaySettings::host(defaults) : options->pairing;
    }
    if (code.empty()) {
      std::cerr << "thiếu mã 6 số (--code)" << std::endl;
      std::exit(1);
    }
    // Without --id, the resolved device ID is used; for an address target it stays empty.
    std::exit(runConnect(target, code, options->id.empty() ? target.deviceID : options->id, options->seconds,
                         options->video, steps, options->session, options->legacyFirstContact));
  });
}

}  // namespace lumora::cli
