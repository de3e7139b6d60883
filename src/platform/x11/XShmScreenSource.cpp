/*
 * Captures a rectangle of an X screen, optionally following one window and drawing the pointer
 * into the picture. It also answers queries about displays and application windows. These queries
 * use a Query connection that is opened lazily, guarded by queryMutex_, and reopened after an
 * error. Each capture has its own connection, used only by its thread. start() stops any running
 * capture and opens the new one on the caller's thread, so setup errors come back as a message.
 * Then the thread waits on the X socket and an eventfd, and grabs a frame when damage, pointer
 * motion, window movement or requestFrame() asks, at most fps times a second.
 */
#include "platform/x11/XShmScreenSource.h"
#include "platform/x11/XcbReply.h"
#include "log/TechLog.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace lumora {

namespace {

using xcb::FreeReply;
using xcb::Reply;

// A steady clock, so frame times never jump when the wall clock is changed.
double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Each byte goes through unsigned char, so negative char values never reach tolower.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

using xcb::screenOf;

// Clamps both corners to the screen; an area fully outside becomes zero-sized. Example: {-100, 50,
// 300, 200} on 1920x1080 gives {0, 50, 200, 200}.
ScreenRect clipTo(ScreenRect r, int width, int height) {
  const int x0 = std::clamp(r.x, 0, width), y0 = std::clamp(r.y, 0, height);
  const int x1 = std::clamp(r.x + r.width, 0, width), y1 = std::clamp(r.y + r.height, 0, height);
  return {x0, y0, x1 - x0, y1 - y0};
}

// Tests for overlap of half-open ranges; rectangles that only touch at an edge do not intersect.
bool intersects(const ScreenRect& a, int x, int y, int w, int h) {
  return x < a.x + a.width && a.x < x + w && y < a.y + a.height && a.y < y + h;
}

}  // namespace

// The connection for queries outside capture. The EWMH atoms are wiped only when their setup
// succeeded.
struct XShmScreenSource::Query {
  xcb_connection_t* connection = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_ewmh_connection_t ewmh{};
  bool ewmhReady = false;

  ~Query() {
    if (ewmhReady) xcb_ewmh_connection_wipe(&ewmh);
    if (connection) xcb_disconnect(connection);
  }

  // Geometry gives a size, but its position is relative to the parent window. The origin is
  // therefore translated into root coordinates, then the frame is clipped to the screen.
  std::optional<ScreenRect> frameOf(xcb_window_t window) {
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
    Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, window, screen->root, 0, 0), nullptr));
    if (!geometry || !origin) return std::nullopt;
    return clipTo({origin->dst_x, origin->dst_y, geometry->width, geometry->height}, screen->width_in_pixels,
                  screen->height_in_pixels);
  }
};

// ---- the capture thread ----------------------------------------------------

class XShmScreenSource::Capture : public std::enable_shared_from_this<XShmScreenSource::Capture> {
 public:
  // If eventfd fails, wake_ stays -1 and poke() does nothing, so the thread then wakes only on X
  // events or timeouts.
  Capture(std::string displayName, CaptureSettings settings, std::function<void(const CapturedFrame&)> onFrame,
          std::function<void(std::string)> onStopped)
      : displayName_(std::move(displayName)),
        settings_(settings),
        onFrame_(std::move(onFrame)),
        onStopped_(std::move(onStopped)) {
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~Capture() {
    release();
    if (wake_ >= 0) close(wake_);
  }

  std::optional<std::string> open();
  void run();
  // The flag is set before the poke, so the woken thread sees it.
  void requestFrame() {
    requested_ = true;
    poke();
  }
  // stopping_ is set before the poke so the woken loop exits. A capture that was never launched
  // returns at once.
  void stop() {
    stopping_ = true;
    poke();
    if (!thread_.joinable()) return;
    // Joining from the capture thread would wait for itself: whoever starts a
    // capture never lets go of its source inside a callback.
    if (thread_.get_id() == std::this_thread::get_id()) {
      logLine("lỗi lập trình: dừng luồng chụp từ chính nó");
      std::abort();
    }
    thread_.join();
  }
  // The thread holds a shared_ptr to this Capture, so the object outlives the source's reference
  // until the thread ends. onStopped_ fires only when the connection broke without stop() having
  // been called.
  void launch() {
    thread_ = std::thread([self = shared_from_this()] {
      pthread_setname_np(pthread_self(), "tavro.capture");
      self->run();
      // Read before release(), which disconnects and clears c_.
      const int error = self->c_ ? xcb_connection_has_error(self->c_) : 0;
      self->release();
      if (error && !self->stopping_ && self->onStopped_)
        self->onStopped_("mất kết nối với màn hình X " + self->displayName_ + " (mã " + std::to_string(error) + ")");
    });
  }

 private:
  // Each write adds to the eventfd counter, so several pokes are consumed by one read in run().
  void poke() {
    if (wake_ >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
    }
  }
  void release();
  bool allocate(size_t bytes);
  void releaseBuffer();
  bool followWindow();
  bool grab();
  void drawCursor(uint8_t* pixels, int stride);

  std::string displayName_;
  CaptureSettings settings_;
  std::function<void(const CapturedFrame&)> onFrame_;
  std::function<void(std::string)> onStopped_;
  std::thread thread_;
  int wake_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> requested_{true};  // the first picture goes out at once

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  int rootWidth_ = 0, rootHeight_ = 0;
  size_t capacity_ = 0;  // bytes the picture buffer holds
  bool shm_ = false;
  int shmID_ = -1;
  uint8_t* shmData_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
  xcb_damage_damage_t damage_ = 0;
  uint8_t damageEvent_ = 0;
  uint8_t xfixesEvent_ = 0;
  bool xfixes_ = false;
  std::vector<uint8_t> plain_;  // the picture when SHM is unavailable
  int pointerX_ = -1, pointerY_ = -1;
};

// Returns an error message, or nullopt once everything is ready. The area is clipped to the
// screen, and an empty result is an error. DAMAGE is required; XFIXES is optional and serves only
// the cursor. Each extension gets a version query before any of its other requests.
std::optional<std::string> XShmScreenSource::Capture::open() {
  int screenNumber = 0;
  c_ = xcb_connect(displayName_.empty() ? nullptr : displayName_.c_str(), &screenNumber);
  if (!c_ || xcb_connection_has_error(c_)) return "không mở được màn hình X " + displayName_;
  auto* screen = screenOf(c_, screenNumber);
  if (!screen) return "màn hình X không có screen " + std::to_string(screenNumber);
  root_ = screen->root;
  rootWidth_ = screen->width_in_pixels;
  rootHeight_ = screen->height_in_pixels;
  settings_.area = clipTo(settings_.area, rootWidth_, rootHeight_);
  if (settings_.area.width <= 0 || settings_.area.height <= 0) return std::string("vùng chụp trống");

  const auto* damageExt = xcb_get_extension_data(c_, &xcb_damage_id);
  if (!damageExt || !damageExt->present) return std::string("máy chủ X thiếu DAMAGE");
  Reply<xcb_damage_query_version_reply_t>(
      xcb_damage_query_version_reply(c_, xcb_damage_query_version(c_, 1, 1), nullptr));
  damageEvent_ = damageExt->first_event;
  const auto* fixesExt = xcb_get_extension_data(c_, &xcb_xfixes_id);
  if (fixesExt && fixesExt->present) {
    Reply<xcb_xfixes_query_version_reply_t>(
        xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr));
    xfixes_ = true;
    xfixesEvent_ = fixesExt->first_event;
  }

  // 4 bytes per pixel: a 1920x1080 area needs 8294400 bytes.
  if (!allocate(static_cast<size_t>(settings_.area.width) * settings_.area.height * 4))
    return std::string("không cấp được bộ nhớ cho hình chụp");

  damage_ = xcb_generate_id(c_);
  // With the non-empty report level, a notification comes only when the damaged region goes from
  // empty to non-empty. grab() and run() subtract the damage so later changes notify again.
  xcb_damage_create(c_, damage_, root_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  if (xfixes_ && settings_.embedCursor)
    xcb_xfixes_select_cursor_input(c_, root_, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  // Flushes the requests; the connection's error state then covers the setup.
  xcb_flush(c_);
  if (xcb_connection_has_error(c_)) return std::string("kết nối X bị lỗi");
  return std::nullopt;
}

// A picture buffer of `bytes`: shared memory with the server when it offers
// it, else plain memory for GetImage.
bool XShmScreenSource::Capture::allocate(size_t bytes) {
  releaseBuffer();
  const auto* shmExt = xcb_get_extension_data(c_, &xcb_shm_id);
  if (shmExt && shmExt->present) {
    // The segment is private to this process and attached by the server as well. Any failure along
    // the way leaves shm_ false and falls back to plain memory, so every path ends in success.
    shmID_ = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shmID_ >= 0) {
      void* address = shmat(shmID_, nullptr, 0);
      if (address != reinterpret_cast<void*>(-1)) {
        shmData_ = static_cast<uint8_t*>(address);
        seg_ = xcb_generate_id(c_);
        auto cookie = xcb_shm_attach_checked(c_, seg_, shmID_, 0);
        // xcb_request_check waits for the server's answer, so a refused attach is known before the
        // segment is used.
        if (auto* error = xcb_request_check(c_, cookie)) {
          std::free(error);
          shmdt(shmData_);
          shmData_ = nullptr;
        } else {
          shm_ = true;
        }
      }
      // Marked for removal now: it goes away with the last detach, even on a crash.
      shmctl(shmID_, IPC_RMID, nullptr);
    }
  }
  if (!shm_) {
    plain_.resize(bytes);
    plain_.shrink_to_fit();
  }
  capacity_ = bytes;
  return true;
}

// Swapping with an empty vector frees the memory itself, not just the contents.
void XShmScreenSource::Capture::releaseBuffer() {
  if (shm_) {
    xcb_shm_detach(c_, seg_);
    shmdt(shmData_);
    shmData_ = nullptr;
    shm_ = false;
  }
  std::vector<uint8_t>().swap(plain_);
  capacity_ = 0;
}

// Runs both at the end of the thread and in the destructor; the second call does nothing because
// c_ is already null.
void XShmScreenSource::Capture::release() {
  if (!c_) return;
  releaseBuffer();
  xcb_disconnect(c_);
  c_ = nullptr;
}

// Moves the area onto the followed window's current frame; true when it moved
// or changed size. A window that is gone leaves the area where it was.
bool XShmScreenSource::Capture::followWindow() {
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(c_, xcb_get_geometry(c_, settings_.window), nullptr));
  Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
      c_, xcb_translate_coordinates(c_, settings_.window, root_, 0, 0), nullptr));
  if (!geometry || !origin) return false;
  const auto frame = clipTo({origin->dst_x, origin->dst_y, geometry->width, geometry->height}, rootWidth_, rootHeight_);
  // Frames of 1 pixel or less in either direction are ignored, and so is an unchanged frame.
  if (frame.width <= 1 || frame.height <= 1 || frame == settings_.area) return false;
  const size_t bytes = static_cast<size_t>(frame.width) * frame.height * 4;
  // The buffer only grows; a smaller frame reuses the larger buffer.
  if (bytes > capacity_ && !allocate(bytes)) return false;
  settings_.area = frame;
  return true;
}

// The cursor's top-left is the pointer position minus the hotspot minus the area origin. Pixels
// outside the area and fully transparent pixels are skipped.
void XShmScreenSource::Capture::drawCursor(uint8_t* pixels, int stride) {
  Reply<xcb_xfixes_get_cursor_image_reply_t> cursor(
      xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr));
  if (!cursor) return;
  const uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
  const auto& a = settings_.area;
  const int left = cursor->x - cursor->xhot - a.x, top = cursor->y - cursor->yhot - a.y;
  for (int row = 0; row < cursor->height; ++row) {
    const int y = top + row;
    if (y < 0 || y >= a.height) continue;
    for (int col = 0; col < cursor->width; ++col) {
      const int x = left + col;
      if (x < 0 || x >= a.width) continue;
      const uint32_t argb = image[row * cursor->width + col];
      const uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      uint8_t* p = pixels + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
      // The image is premultiplied: source + destination × (1 − alpha).
      for (int ch = 0; ch < 3; ++ch) {
        // Byte ch of the ARGB word is blended into byte ch of the pixel. Example: alpha 128,
        // source 100, destination 200 gives 100 + 200*127/255 = 199.
        const uint32_t s = (argb >> (8 * ch)) & 0xFF;
        p[ch] = static_cast<uint8_t>(std::min<uint32_t>(255, s + p[ch] * (255 - alpha) / 255));
      }
    }
  }
}

// The damage is cleared before reading, so changes made during the read raise a fresh
// notification. With SHM the server writes straight into the segment and the reply only signals
// completion; otherwise the image data is copied into plain_. Returns false when the request
// fails.
bool XShmScreenSource::Capture::grab() {
  const auto& a = settings_.area;
  // Later changes raise a new notification.
  xcb_damage_subtract(c_, damage_, XCB_NONE, XCB_NONE);
  uint8_t* pixels = nullptr;
  if (shm_) {
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        c_, xcb_shm_get_image(c_, root_, a.x, a.y, a.width, a.height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0),
        nullptr));
    if (!reply) return false;
    pixels = shmData_;
  } else {
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, a.x, a.y, a.width, a.height, ~0u), nullptr));
    if (!reply) return false;
    const auto length = static_cast<size_t>(xcb_get_image_data_length(reply.get()));
    // A reply shorter than the buffer counts as a failed grab.
    if (length < plain_.size()) return false;
    std::memcpy(plain_.data(), xcb_get_image_data(reply.get()), plain_.size());
    pixels = plain_.data();
  }
  if (settings_.embedCursor && xfixes_) drawCursor(pixels, a.width * 4);
  CapturedFrame frame;
  frame.pixels = pixels;
  frame.width = a.width;
  frame.height = a.height;
  frame.stride = a.width * 4;
  frame.seconds = monotonicSeconds();
  frame.area = a;
  // Runs on the capture thread. The pixels point into the buffer that the next grab writes again.
  onFrame_(frame);
  return true;
}

// Each pass drains the X events, checks the window and the pointer when they are due, and grabs
// when a frame is wanted and due. Otherwise it sleeps in poll until the next due time, an X event
// or a poke.
void XShmScreenSource::Capture::run() {
  // An fps below 1 is treated as 1 frame a second.
  const double interval = 1.0 / std::max(settings_.fps, 1);
  // Far in the past, so the first frame is due at once.
  double lastCapture = -1e9;
  double lastPointerCheck = 0;
  double lastWindowCheck = 0;
  bool dirty = true;
  const int fd = xcb_get_file_descriptor(c_);
  while (!stopping_ && !xcb_connection_has_error(c_)) {
    while (auto* event = xcb_poll_for_event(c_)) {
      // The high bit marks events sent by another client; it is masked off so those match as well.
      const uint8_t type = event->response_type & 0x7F;
      if (type == damageEvent_ + XCB_DAMAGE_NOTIFY) {
        auto* notify = reinterpret_cast<xcb_damage_notify_event_t*>(event);
        const auto& r = notify->area;
        if (intersects(settings_.area, r.x, r.y, r.width, r.height)) {
          dirty = true;
        } else {
          // Not ours: clear it so a later change inside the area notifies again.
          xcb_damage_subtract(c_, damage_, XCB_NONE, XCB_NONE);
          xcb_flush(c_);
        }
      } else if (xfixes_ && type == xfixesEvent_ + XCB_XFIXES_CURSOR_NOTIFY) {
        dirty = true;
      }
      std::free(event);
    }
    const double now = monotonicSeconds();
    // A window that moves damages nothing inside the old area: follow it at the capture rate.
    if (settings_.window != 0 && now - lastWindowCheck >= interval) {
      lastWindowCheck = now;
      if (followWindow()) dirty = true;
    }
    // The pointer moves without damaging the screen: look for it at the capture rate.
    if (settings_.embedCursor && now - lastPointerCheck >= interval) {
      lastPointerCheck = now;
      Reply<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr));
      if (pointer && (pointer->root_x != pointerX_ || pointer->root_y != pointerY_)) {
        // A pointer counts as inside when a 128-pixel square around its new or old position
        // overlaps the area, so both drawing it and erasing it repaint.
        const bool inside = intersects(settings_.area, pointer->root_x - 64, pointer->root_y - 64, 128, 128) ||
                            intersects(settings_.area, pointerX_ - 64, pointerY_ - 64, 128, 128);
        pointerX_ = pointer->root_x;
        pointerY_ = pointer->root_y;
        if (inside) dirty = true;
      }
    }
    const bool wanted = dirty || requested_;
    const double due = lastCapture + interval;
    if (wanted && now >= due) {
      // The flags are cleared before the grab, so damage arriving during it marks the next frame.
      requested_ = false;
      dirty = false;
      lastCapture = now;
      if (!grab()) {
        // A failed grab still delivers a frame, flagged incomplete, with the current geometry and
        // buffer.
        CapturedFrame failed;
        failed.complete = false;
        failed.seconds = now;
        failed.pixels = plain_.empty() ? shmData_ : plain_.data();
        failed.width = settings_.area.width;
        failed.height = settings_.area.height;
        failed.stride = settings_.area.width * 4;
        failed.area = settings_.area;
        onFrame_(failed);
      }
      xcb_flush(c_);
      // Loops back to drain events again before any sleep.
      continue;
    }
    // -1 waits indefinitely when no frame is wanted and no periodic check runs. Example: at fps 30
    // the interval is 33.3 ms; 10 ms after a capture, (0.0233 s * 1000 + 0.5) gives a 23 ms
    // timeout.
    int timeout = -1;
    if (wanted) timeout = std::max(1, static_cast<int>((due - now) * 1000.0 + 0.5));
    auto waitFor = [&](double last) {
      const int wait = std::max(1, static_cast<int>((last + interval - now) * 1000.0 + 0.5));
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    };
    if (settings_.embedCursor) waitFor(lastPointerCheck);
    if (settings_.window != 0) waitFor(lastWindowCheck);
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    // Queued requests must reach the server before sleeping, or their replies and events could
    // never wake the poll.
    xcb_flush(c_);
    poll(fds, 2, timeout);
    // Reading resets the eventfd counter, so the descriptor stops being readable.
    if (fds[1].revents & POLLIN) {
      uint64_t value;
      [[maybe_unused]] auto n = read(wake_, &value, sizeof value);
    }
  }
}

// ---- the source ------------------------------------------------------------

XShmScreenSource::XShmScreenSource(std::string displayName) : displayName_(std::move(displayName)) {
  // An empty name takes DISPLAY from the environment when it is set.
  if (displayName_.empty())
    if (const char* env = std::getenv("DISPLAY")) displayName_ = env;
}

XShmScreenSource::~XShmScreenSource() { stop(); }

// error is filled only when connecting or finding the screen fails. RandR 1.5 monitors with zero
// size are skipped, and the primary monitor is moved to the front. With no monitors, the whole
// screen is returned as display 0.
std::vector<DisplayDesc> XShmScreenSource::displays(std::string& error) {
  std::lock_guard lock(queryMutex_);
  if (!query_ || xcb_connection_has_error(query_->connection)) {
    query_.reset();
    auto query = std::make_unique<Query>();
    int screenNumber = 0;
    query->connection = xcb_connect(displayName_.c_str(), &screenNumber);
    if (!query->connection || xcb_connection_has_error(query->connection)) {
      error = "không mở được màn hình X " + displayName_;
      return {};
    }
    query->screen = screenOf(query->connection, screenNumber);
    if (!query->screen) {
      error = "màn hình X không có screen " + std::to_string(screenNumber);
      return {};
    }
    query->ewmhReady = xcb_ewmh_init_atoms_replies(&query->ewmh, xcb_ewmh_init_atoms(query->connection, &query->ewmh),
                                                   nullptr) != 0;
    // Kept only after the connection and screen are valid; a failed attempt is retried on the next
    // call.
    query_ = std::move(query);
  }
  auto* c = query_->connection;
  auto* screen = query_->screen;
  std::vector<DisplayDesc> result;
  const auto* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (randr && randr->present) {
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    if (version && (version->major_version > 1 || version->minor_version >= 5)) {
      Reply<xcb_randr_get_monitors_reply_t> monitors(
          xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr));
      if (monitors) {
        auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get());
        for (; it.rem; xcb_randr_monitor_info_next(&it)) {
          const auto* m = it.data;
          if (m->width == 0 || m->height == 0) continue;
          DisplayDesc display{m->name, {m->x, m->y, m->width, m->height}};
          // The primary monitor is the main display; the others keep the server's order.
          if (m->primary)
            result.insert(result.begin(), display);
          else
            result.push_back(display);
        }
      }
    }
  }
  if (result.empty() && screen->width_in_pixels > 0)
    result.push_back({0, {0, 0, screen->width_in_pixels, screen->height_in_pixels}});
  return result;
}

// The resolver has its own mutex, so it can be replaced while queries hold queryMutex_.
void XShmScreenSource::setAppWindows(std::function<std::vector<uint32_t>(const std::string&)> windowsOf) {
  std::lock_guard lock(resolverMutex_);
  appWindows_ = std::move(windowsOf);
}

// Tries the resolver's windows first, then the EWMH client list (or the root's children), matched
// by WM_CLASS or by process name. The first viewable window whose frame exceeds minSize in both
// directions wins. The resolver is called with neither mutex held.
std::optional<WindowDesc> XShmScreenSource::findAppWindow(const std::string& desktopID, int minSize) {
  std::string unused;
  if (displays(unused).empty()) return std::nullopt;
  std::function<std::vector<uint32_t>(const std::string&)> resolver;
  {
    std::lock_guard lock(resolverMutex_);
    resolver = appWindows_;
  }
  const auto known = resolver ? resolver(desktopID) : std::vector<uint32_t>{};
  std::lock_guard lock(queryMutex_);
  auto* c = query_->connection;
  auto viewable = [c](xcb_window_t window) {
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  };
  for (auto window : known) {
    if (!viewable(window)) continue;
    auto frame = query_->frameOf(window);
    if (frame && frame->width > minSize && frame->height > minSize) return WindowDesc{window, *frame};
  }
  // Normalizes the id for matching: "org.foo.Editor.desktop" gives wanted "org.foo.editor" and
  // shortName "editor".
  std::string wanted = lower(desktopID);
  if (wanted.ends_with(".desktop")) wanted.resize(wanted.size() - 8);
  const auto dot = wanted.rfind('.');
  const std::string shortName = dot == std::string::npos ? wanted : wanted.substr(dot + 1);
  auto matches = [&](const std::string& name) {
    const auto n = lower(name);
    return !n.empty() && (n == wanted || n == shortName);
  };

  std::vector<xcb_window_t> windows;
  xcb_ewmh_get_windows_reply_t list;
  if (query_->ewmhReady &&
      xcb_ewmh_get_client_list_reply(&query_->ewmh, xcb_ewmh_get_client_list(&query_->ewmh, 0), &list, nullptr)) {
    windows.assign(list.windows, list.windows + list.windows_len);
    xcb_ewmh_get_windows_reply_wipe(&list);
  } else {
    // No window manager: the root's children are the applications' windows.
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, query_->screen->root), nullptr));
    if (tree) {
      auto* children = xcb_query_tree_children(tree.get());
      windows.assign(children, children + xcb_query_tree_children_length(tree.get()));
    }
  }
  for (auto window : windows) {
    if (!viewable(window)) continue;
    bool ours = false;
    Reply<xcb_get_property_reply_t> wmClass(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
    if (wmClass && wmClass->value_len > 0) {
      const char* data = static_cast<const char*>(xcb_get_property_value(wmClass.get()));
      const std::string value(data, wmClass->value_len);
      // WM_CLASS holds two NUL-separated strings, the instance then the class; a match on either
      // counts.
      const auto split = value.find('\0');
      ours = matches(value.substr(0, split)) ||
             (split != std::string::npos && matches(value.substr(split + 1, value.find('\0', split + 1) - split - 1)));
    }
    uint32_t pid = 0;
    // Falls back to the window's _NET_WM_PID and compares the process name read from
    // /proc/<pid>/comm.
    if (!ours && query_->ewmhReady &&
        xcb_ewmh_get_wm_pid_reply(&query_->ewmh, xcb_ewmh_get_wm_pid(&query_->ewmh, window), &pid, nullptr)) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      if (std::getline(comm, name)) ours = matches(name);
    }
    if (!ours) continue;
    auto frame = query_->frameOf(window);
    if (frame && frame->width > minSize && frame->height > minSize) return WindowDesc{window, *frame};
  }
  return std::nullopt;
}

// Opens the query connection if needed; yields nullopt when the window's geometry cannot be read.
std::optional<ScreenRect> XShmScreenSource::windowFrame(uint32_t id) {
  std::string unused;
  if (displays(unused).empty()) return std::nullopt;
  std::lock_guard lock(queryMutex_);
  return query_->frameOf(id);
}

// Does nothing until displays() has opened the query connection.
void XShmScreenSource::declareActivity() {
  std::lock_guard lock(queryMutex_);
  if (!query_) return;
  xcb_force_screen_saver(query_->connection, XCB_SCREEN_SAVER_RESET);
  xcb_flush(query_->connection);
}

// Any running capture is stopped first. If opening the new capture fails, its message is returned
// and nothing runs afterwards.
std::optional<std::string> XShmScreenSource::start(const CaptureSettings& settings,
                                                   std::function<void(const CapturedFrame&)> onFrame,
                                                   std::function<void(std::string)> onStopped) {
  stop();
  auto capture = std::make_shared<Capture>(displayName_, settings, std::move(onFrame), std::move(onStopped));
  if (auto error = capture->open()) return error;
  capture->launch();
  std::lock_guard lock(captureMutex_);
  // Published only after the thread has started.
  capture_ = std::move(capture);
  return std::nullopt;
}

void XShmScreenSource::requestFrame() {
  std::lock_guard lock(captureMutex_);
  if (capture_) capture_->requestFrame();
}

// The capture is taken out under the lock but stopped outside it, so requestFrame() is not blocked
// while the thread is joined.
void XShmScreenSource::stop() {
  std::shared_ptr<Capture> capture;
  {
    std::lock_guard lock(captureMutex_);
    capture = std::move(capture_);
  }
  if (capture) capture->stop();
}

}  // namespace lumora
