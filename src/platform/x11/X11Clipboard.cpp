/*
 * Mirrors the X CLIPBOARD selection as text, using its own xcb connection, a hidden input-only
 * window and a thread that runs the event loop. That thread counts owner changes reported by
 * XFixes, serves our own text to other clients (in one property or by INCR pieces), and feeds
 * selection answers into the read in progress. setText takes ownership from the caller's thread.
 * text() asks the current owner to convert into our window's property, then waits on a condition
 * variable that the event thread signals. mutex guards the owned text and the read state;
 * transfers belong to the event thread alone.
 */
#include "platform/x11/X11Clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace lumora {
namespace {

using Steady = std::chrono::steady_clock;

// Texts above this go by INCR, in pieces of this size: a ChangeProperty of
// it stays below the core protocol's request limit (65,535 × 4 bytes), so no
// BIG-REQUESTS is needed, and other clients stay served between pieces.
constexpr size_t kIncrPiece = 128 * 1024;
// A reader that stops taking INCR pieces for this long is given up on.
constexpr auto kTransferIdle = std::chrono::seconds(5);
// How long a read waits for the owner's next answer.
constexpr auto kReadIdle = std::chrono::seconds(2);

// Every byte at 0x80 or above becomes two UTF-8 bytes; for example, 0xE9 gives 0xC3 0xA9.
std::string latin1ToUtf8(const std::string& latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (unsigned char ch : latin1) {
    if (ch < 0x80) {
      out += char(ch);
    } else {
      out += char(0xC0 | (ch >> 6));
      out += char(0x80 | (ch & 0x3F));
    }
  }
  return out;
}

// Characters beyond Latin-1 become '?'.
std::string utf8ToLatin1(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const auto ch = static_cast<unsigned char>(utf8[i]);
    if (ch < 0x80) {
      out += char(ch);
      ++i;
      continue;
    }
    // The lead byte sets how far to skip. Two-byte sequences below 0x100 decode back, so 0xC3 0xA9
    // gives 0xE9, while a longer sequence leaves one '?' for its whole length.
    size_t length = ch >= 0xF0 ? 4 : ch >= 0xE0 ? 3 : 2;
    if ((ch & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      const unsigned code = ((ch & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F);
      out += code < 0x100 ? char(code) : '?';
    } else {
      out += '?';
    }
    i += length;
  }
  return out;
}

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
  auto reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const auto atom = reply->atom;
  std::free(reply);
  return atom;
}

}  // namespace

struct X11Clipboard::Impl {
  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
  uint8_t fixesEvent = 0;
  xcb_atom_t clipboard = 0, utf8 = 0, text = 0, targets = 0, incr = 0, property = 0;
  // A pipe whose write end the destructor uses to wake poll() in loop().
  int wake[2] = {-1, -1};
  std::thread thread;

  // Incremented once per owner change: by setText for our own ownership, and by XFixes notices for
  // every other owner.
  std::atomic<int64_t> count{0};
  std::atomic<bool> broken{false};

  std::mutex mutex;
  std::condition_variable progress;
  // The text we serve while we own the selection.
  std::shared_ptr<const std::string> owned;
  uint64_t ownedSerial = 0;  // counts setText() calls
  // A read in progress (one at a time, under readMutex).
  struct Read {
    // done is set by finishRead or by a broken connection. active tells the event thread that a
    // convert() is waiting for answers.
    bool active = false, incr = false, done = false, ok = false;
    xcb_atom_t type = 0;
    std::string data;
    // Moved forward at each answer and each INCR piece; convert() measures its deadline from this
    // time.
    Steady::time_point lastProgress;
  } read;
  std::mutex readMutex;

  // INCR transfers we serve: their copy of the text, and how far they got.
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property, type;
    std::shared_ptr<const std::string> data;
    size_t offset = 0;
    bool finished = false;  // the closing empty piece is written
    Steady::time_point lastProgress;
  };
  std::list<Transfer> transfers;  // event thread only

  // The wake byte must be written before join, because otherwise loop() never returns. The pipe
  // and the connection are closed only after the thread has ended.
  ~Impl() {
    if (thread.joinable()) {
      const char byte = 0;
      [[maybe_unused]] auto n = ::write(wake[1], &byte, 1);
      thread.join();
    }
    if (wake[0] >= 0) ::close(wake[0]), ::close(wake[1]);
    if (c) xcb_disconnect(c);
  }

  void loop() {
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake[0], POLLIN, 0}};
    for (;;) {
      // Queued events are drained before each poll, since xcb may already hold events the socket
      // won't signal again. The one-second poll timeout lets expireTransfers run even when nothing
      // happens.
      while (auto* event = xcb_poll_for_event(c)) {
        handle(event);
        std::free(event);
      }
      if (xcb_connection_has_error(c)) break;
      expireTransfers();
      xcb_flush(c);
      if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
      // A byte on the wake pipe means a normal shutdown, so the loop returns without marking the
      // connection broken.
      if (fds[1].revents) return;
    }
    // Reached only on a connection or poll error. Later text() calls fail at once, and a waiting
    // convert() is released.
    broken = true;
    std::lock_guard lock(mutex);
    read.done = true;
    progress.notify_all();
  }

  void handle(xcb_generic_event_t* event) {
    // The top bit marks events sent with SendEvent; masking it lets them be handled like any other
    // event.
    const uint8_t type = event->response_type & 0x7F;
    if (type == fixesEvent + XCB_XFIXES_SELECTION_NOTIFY) {
      auto* notify = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event);
      // Our own ownership was counted when it was taken.
      if (notify->selection == clipboard && notify->owner != window) ++count;
    } else if (type == XCB_SELECTION_REQUEST) {
      serve(reinterpret_cast<xcb_selection_request_event_t*>(event));
    } else if (type == XCB_SELECTION_CLEAR) {
      auto* clear = reinterpret_cast<xcb_selection_clear_event_t*>(event);
      if (clear->selection != clipboard) return;
      // A clear may be older than our latest setText(): keep serving while we own it.
      uint64_t serial;
      {
        std::lock_guard lock(mutex);
        serial = ownedSerial;
      }
      // The server is asked who owns the selection now. The served text is dropped only if the
      // owner is no longer us and no setText ran in the meantime.
      auto reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr);
      const bool stillOurs = reply && reply->owner == window;
      std::free(reply);
      if (stillOurs) return;
      std::lock_guard lock(mutex);
      if (serial == ownedSerial) owned.reset();
    } else if (type == XCB_SELECTION_NOTIFY) {
      converted(reinterpret_cast<xcb_selection_notify_event_t*>(event));
    } else if (type == XCB_PROPERTY_NOTIFY) {
      auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
      // A change on our own window is an INCR piece for our read; a change on any other window may
      // be a reader taking one of our pieces.
      if (notify->window == window)
        incoming(notify);
      else
        outgoing(notify);
    }
  }

  // ---- owner side ----------------------------------------------------------

  void serve(xcb_selection_request_event_t* request) {
    // Every request gets a SelectionNotify. Its property stays NONE, which tells the requestor the
    // conversion was refused, unless we own the clipboard and know the target.
    xcb_selection_notify_event_t answer{};
    answer.response_type = XCB_SELECTION_NOTIFY;
    answer.time = request->time;
    answer.requestor = request->requestor;
    answer.selection = request->selection;
    answer.target = request->target;
    // Old clients name no property: the target's name serves.
    const xcb_atom_t property = request->property == XCB_ATOM_NONE ? request->target : request->property;
    answer.property = XCB_ATOM_NONE;
    std::shared_ptr<const std::string> data;
    {
      std::lock_guard lock(mutex);
      data = owned;
    }
    // Checking request->owner makes a request that arrives after we lost ownership get a refusal.
    if (data && request->selection == clipboard && request->owner == window) {
      if (request->target == targets) {
        const xcb_atom_t list[] = {targets, utf8, XCB_ATOM_STRING, text};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, XCB_ATOM_ATOM, 32, 4, list);
        answer.property = property;
      } else if (request->target == utf8 || request->target == text || request->target == XCB_ATOM_STRING) {
        const bool latin1 = request->target == XCB_ATOM_STRING;
        if (latin1) data = std::make_shared<const std::string>(utf8ToLatin1(*data));
        const xcb_atom_t type = latin1 ? xcb_atom_t(XCB_ATOM_STRING) : utf8;
        // Example: a 300 KiB text exceeds the 128 KiB piece, so the property first holds only its
        // size. outgoing() then sends 128, 128 and 44 KiB, followed by an empty piece.
        if (data->size() > kIncrPiece) {
          // Told the size, the reader deletes the property for each next piece.
          const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
          xcb_change_window_attributes(c, request->requestor, XCB_CW_EVENT_MASK, &events);
          // The announced size is capped at the 32-bit maximum, while the pieces still carry the
          // whole text.
          const uint32_t size = uint32_t(std::min<size_t>(data->size(), UINT32_MAX));
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, incr, 32, 1, &size);
          // The transfer holds its own shared copy, so a setText during the transfer does not
          // change what this reader receives.
          transfers.push_back({request->requestor, property, type, data, 0, false, Steady::now()});
        } else {
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, type, 8,
                              uint32_t(data->size()), data->data());
        }
        answer.property = property;
      }
    }
    xcb_send_event(c, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&answer));
    xcb_flush(c);
  }

  void outgoing(xcb_property_notify_event_t* notify) {
    if (notify->state != XCB_PROPERTY_DELETE) return;
    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
      if (it->requestor != notify->window || it->property != notify->atom) continue;
      if (it->finished) {
        transfers.erase(it);
        return;
      }
      // Each deletion by the reader releases the next piece. Once the offset reaches the end a
      // zero-length piece is written, which ends the INCR transfer, and the entry is removed.
      const size_t piece = std::min(kIncrPiece, it->data->size() - it->offset);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8, uint32_t(piece),
                          it->data->data() + it->offset);
      it->offset += piece;
      it->finished = piece == 0;
      it->lastProgress = Steady::now();
      if (it->finished) transfers.erase(it);
      return;
    }
  }

  // Drops transfers whose reader took no piece within kTransferIdle; the reader is sent nothing
  // further.
  void expireTransfers() {
    const auto now = Steady::now();
    transfers.remove_if([now](const Transfer& t) { return now - t.lastProgress > kTransferIdle; });
  }

  // ---- reader side ---------------------------------------------------------

  void converted(xcb_selection_notify_event_t* notify) {
    std::unique_lock lock(mutex);
    // Answers are ignored when no read is waiting, when the read has already finished, or when the
    // notice is for another window.
    if (!read.active || read.done || notify->requestor != window) return;
    // NONE means the owner refused this target, so the read fails at once and text() may try the
    // next target.
    if (notify->property == XCB_ATOM_NONE) return finishRead(false);
    // The mutex is released during the server round trip so that setText and other users of mutex
    // are not held up.
    lock.unlock();
    // Deleting the property as it is read starts an INCR transfer.
    auto reply = xcb_get_property_reply(
        c, xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4), nullptr);
    xcb_flush(c);
    lock.lock();
    if (!reply) return finishRead(false);
    read.type = reply->type;
    read.lastProgress = Steady::now();
    // An INCR reply holds only a size. The data arrives piece by piece through incoming(), so the
    // read stays open.
    if (reply->type == incr) {
      read.incr = true;
      read.data.clear();
      std::free(reply);
      return;
    }
    read.data.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                     size_t(xcb_get_property_value_length(reply)));
    std::free(reply);
    finishRead(true);
  }

  void incoming(xcb_property_notify_event_t* notify) {
    // Only new values of our own property count. The deletions our own reads make also raise
    // notices, and those are ignored here.
    if (notify->atom != property || notify->state != XCB_PROPERTY_NEW_VALUE) return;
    {
      std::lock_guard lock(mutex);
      if (!read.active || read.done || !read.incr) return;
    }
    // The length is counted in 4-byte units, so UINT32_MAX / 4 asks for the whole value in one
    // reply.
    auto reply = xcb_get_property_reply(
        c, xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4), nullptr);
    xcb_flush(c);
    std::lock_guard lock(mutex);
    if (!reply) return finishRead(false);
    const auto length = size_t(xcb_get_property_value_length(reply));
    read.type = reply->type;
    read.data.append(static_cast<const char*>(xcb_get_property_value(reply)), length);
    read.lastProgress = Steady::now();
    std::free(reply);
    // A zero-length piece ends the INCR transfer successfully.
    if (length == 0) finishRead(true);
  }

  // Under `mutex`.
  void finishRead(bool ok) {
    read.ok = ok;
    read.done = true;
    progress.notify_all();
  }

  std::optional<std::string> convert(xcb_atom_t target) {
    {
      std::lock_guard lock(mutex);
      // The read state is reset before the request goes out, so leftovers from an earlier read are
      // cleared.
      read = Read{};
      read.active = true;
      read.lastProgress = Steady::now();
    }
    xcb_delete_property(c, window, property);
    xcb_convert_selection(c, window, clipboard, target, property, XCB_CURRENT_TIME);
    xcb_flush(c);
    std::unique_lock lock(mutex);
    while (!read.done) {
      // The deadline slides: each answer or piece moves lastProgress forward, so a slow but steady
      // transfer is not cut off. The wait ends after kReadIdle passes with no progress.
      if (progress.wait_until(lock, read.lastProgress + kReadIdle) == std::cv_status::timeout &&
          Steady::now() >= read.lastProgress + kReadIdle)
        break;
    }
    // A timeout leaves done false and counts as failure. Clearing active makes late answers be
    // ignored.
    const bool ok = read.done && read.ok;
    read.active = false;
    if (!ok) return std::nullopt;
    // Only STRING, UTF8_STRING and TEXT replies are accepted, and STRING is re-encoded from
    // Latin-1. Any other type gives nothing.
    if (read.type == XCB_ATOM_STRING) return latin1ToUtf8(read.data);
    if (read.type == utf8 || read.type == text) return std::move(read.data);
    return std::nullopt;
  }
};

// Opens the connection, checks for XFixes, creates the hidden window with property-change events,
// interns the atoms, subscribes to owner changes and makes the wake pipe, and only then starts the
// event thread. Any failure before that returns an error text, and the Impl destructor closes
// whatever was opened.
std::variant<std::shared_ptr<X11Clipboard>, std::string> X11Clipboard::open(const std::string& display) {
  auto impl = std::make_unique<Impl>();
  impl->c = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
  if (!impl->c || xcb_connection_has_error(impl->c))
    return "không kết nối được màn hình X " + (display.empty() ? std::string("$DISPLAY") : display) +
           " cho clipboard";
  auto* c = impl->c;
  auto* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!fixes || !fixes->present) return std::string("màn hình X không có XFixes — không theo dõi được clipboard");
  // XFixes requests need the version query first; its reply is freed without being read.
  if (auto* version = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr))
    std::free(version);
  impl->fixesEvent = fixes->first_event;
  auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  impl->window = xcb_generate_id(c);
  const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, impl->window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    screen->root_visual, XCB_CW_EVENT_MASK, &events);
  impl->clipboard = internAtom(c, "CLIPBOARD");
  impl->utf8 = internAtom(c, "UTF8_STRING");
  impl->text = internAtom(c, "TEXT");
  impl->targets = internAtom(c, "TARGETS");
  impl->incr = internAtom(c, "INCR");
  impl->property = internAtom(c, "LUMORA_CLIPBOARD");
  // A new owner, the owner window being destroyed and the owner client closing all count as
  // changes, except when we are the owner.
  xcb_xfixes_select_selection_input(c, impl->window, impl->clipboard,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  xcb_flush(c);
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) return std::string("không tạo được ống đánh thức cho clipboard");
  // The thread gets a raw pointer; the Impl outlives the thread because its destructor joins it
  // first.
  auto* raw = impl.get();
  impl->thread = std::thread([raw] { raw->loop(); });
  return std::make_shared<X11Clipboard>(std::move(impl));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Clipboard::~X11Clipboard() = default;

// Counts changes of owner, not of content: another client taking ownership again with the same
// text still counts.
int64_t X11Clipboard::changeCount() { return impl_->count.load(); }

std::optional<std::string> X11Clipboard::text() {
  // readMutex allows only one convert() at a time. While we own the clipboard, our text is
  // returned without asking X.
  std::lock_guard reading(impl_->readMutex);
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->owned) return *impl_->owned;
  }
  if (impl_->broken) return std::nullopt;
  // UTF8_STRING is tried first and STRING only if that fails; each attempt can wait its own idle
  // time.
  if (auto text = impl_->convert(impl_->utf8)) return text;
  return impl_->convert(XCB_ATOM_STRING);
}

void X11Clipboard::setText(const std::string& text) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->owned = std::make_shared<const std::string>(text);
    // The serial is incremented under the mutex so that a SelectionClear for an earlier ownership
    // can't drop this text.
    ++impl_->ownedSerial;
  }
  // Counted here because handle() ignores the XFixes notice for our own ownership.
  ++impl_->count;
  // When ownership is taken, the server sends the previous owner a SelectionClear.
  xcb_set_selection_owner(impl_->c, impl_->window, impl_->clipboard, XCB_CURRENT_TIME);
  xcb_flush(impl_->c);
}

}  // namespace lumora
