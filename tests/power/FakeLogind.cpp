/*
 * Acts as logind's manager on a test bus. The constructor connects to the given address, exports
 * an Inhibit/Suspend/PrepareForSleep interface at /org/freedesktop/login1 and requests the
 * well-known name; ready_ is set only when this object becomes primary owner. Incoming calls reach
 * handle, which records each Inhibit and each Suspend under mutex_ and then wakes changed_. For
 * each Inhibit, the caller gets the write end of a new pipe and this object keeps the read end.
 * The query methods wait on changed_ for records to appear, and poll the kept ends to tell whether
 * a caller still holds its lock.
 */
#include "power/FakeLogind.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

namespace lumora::test {

namespace {

// Introspection data that is parsed and registered: Inhibit takes four strings and returns a Unix
// fd handle, and Suspend takes one boolean.
constexpr const char* kXml =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
    "<method name='Suspend'><arg type='b' direction='in'/></method>"
    "<signal name='PrepareForSleep'><arg type='b'/></signal>"
    "</interface></node>";

}  // namespace

FakeLogind::FakeLogind(const std::string& busAddress) {
  thread_.run([&] {
    connection_ = g_dbus_connection_new_for_address_sync(
        busAddress.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // Without a connection, registration and the name request are skipped, so ready_ stays false.
    if (!connection_) return;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer data) {
          // data is the this pointer given at registration. Only the method-call slot is filled,
          // so no properties are served.
          static_cast<FakeLogind*>(data)->handle(method, parameters, invocation);
        },
        nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/login1", node->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    // A failed RequestName call also leaves ready_ false.
    if (!reply) return;
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    ready_ = answer == 1;  // primary owner
  });
}

// The GDBus teardown is run through thread_ before thread_ is stopped, and the kept pipe ends are
// closed last.
FakeLogind::~FakeLogind() {
  thread_.run([&] {
    if (!connection_) return;
    if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  });
  thread_.stop();
  for (auto& i : inhibitors_) ::close(i.keptEnd);
}

void FakeLogind::handle(const std::string& method, void* parametersPtr, void* invocationPtr) {
  auto* parameters = static_cast<GVariant*>(parametersPtr);
  auto* invocation = static_cast<GDBusMethodInvocation*>(invocationPtr);
  if (method == "Inhibit") {
    const gchar *what, *who, *why, *mode;
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    int ends[2];
    // If the pipe cannot be made, the caller gets a D-Bus error and nothing is recorded.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
      return;
    }
    GUnixFDList* list = g_unix_fd_list_new();
    // The list keeps its own duplicate of the write end. After ends[1] is closed, the duplicate
    // handed to the caller is the only write end, so ends[0] reads end-of-file once the caller
    // closes it.
    g_unix_fd_list_append(list, ends[1], nullptr);
    ::close(ends[1]);
    {
      std::lock_guard lock(mutex_);
      inhibitors_.push_back({what, who, why, mode, ends[0]});
    }
    changed_.notify_all();
    // Handle 0 is the index of the write end within list.
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
    g_object_unref(list);
  } else if (method == "Suspend") {
    gboolean interactive = FALSE;
    g_variant_get(parameters, "(b)", &interactive);
    {
      std::lock_guard lock(mutex_);
      suspends_.push_back(interactive);
    }
    changed_.notify_all();
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

std::optional<FakeLogind::Inhibitor> FakeLogind::inhibitor(size_t index, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // With a predicate, wait_for returns false when fewer than index+1 calls have arrived by the
  // time limit runs out. For example, index 2 needs three recorded Inhibit calls; a zero limit
  // checks only once.
  if (!changed_.wait_for(lock, limit, [&] { return inhibitors_.size() > index; })) return std::nullopt;
  return inhibitors_[index];
}

size_t FakeLogind::inhibitCount() {
  std::lock_guard lock(mutex_);
  return inhibitors_.size();
}

bool FakeLogind::held(size_t index) {
  auto entry = inhibitor(index, std::chrono::milliseconds(0));
  if (!entry) return false;
  pollfd p{entry->keptEnd, POLLIN, 0};
  // A zero-timeout poll returns 0 while no data or hang-up is pending, which means the holder's
  // write end is still open.
  return ::poll(&p, 1, 0) == 0;
}

bool FakeLogind::released(size_t index, std::chrono::milliseconds limit) {
  auto entry = inhibitor(index, limit);
  if (!entry) return false;
  // The holder's end closed: the kept end reads end-of-file.
  pollfd p{entry->keptEnd, POLLIN, 0};
  // Waits up to limit for the kept end to become ready. A hang-up or end-of-file reported on it
  // counts as released.
  return ::poll(&p, 1, int(limit.count())) == 1 && (p.revents & (POLLHUP | POLLIN));
}

bool FakeLogind::suspended(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // True only if at least count Suspend calls arrive within limit and none asked to be
  // interactive. For example, a single call with true fails even though count 1 is reached.
  return changed_.wait_for(lock, limit, [&] { return int(suspends_.size()) >= count; }) &&
         std::all_of(suspends_.begin(), suspends_.end(), [](bool interactive) { return !interactive; });
}

void FakeLogind::emitPrepareForSleep(bool sleeping) {
  thread_.run([&] {
    // A null destination broadcasts the signal, and flush_sync pushes it out on the connection.
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(b)", sleeping), nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  });
}

}  // namespace lumora::test
