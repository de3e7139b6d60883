/*
 * Splits the X screen into two RandR monitors by sending SetMonitor requests by hand.
 * splitIntoTwoMonitors first declares RandR 1.6 and takes the first output from the current screen
 * resources. It then defines a primary left half that holds that output and a right half with no
 * outputs. setMonitor builds each request from a small header and a monitor-info block followed by
 * the output IDs. It reports failure on a protocol error or a broken connection.
 */
#include "support/RandrMonitors.h"

#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace lumora::test {

namespace {

// Creates the atom if it does not exist yet (only_if_exists is 0); yields 0 when no reply comes.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
  const xcb_atom_t a = reply ? reply->atom : 0;
  free(reply);
  return a;
}

// SetMonitor written out by hand: libxcb-randr's own wrapper breaks the
// request's length for a monitor with outputs.
bool setMonitor(xcb_connection_t* c, xcb_window_t root, xcb_atom_t name, bool primary, int x, int w, int h,
                const std::vector<uint32_t>& outputs) {
  struct {
    uint8_t major, minor;
    uint16_t length;
    uint32_t window;
  } header{0, XCB_RANDR_SET_MONITOR, 0, root};
  xcb_randr_monitor_info_t info{};
  info.name = name;
  info.primary = primary;
  info.nOutput = static_cast<uint16_t>(outputs.size());
  info.x = static_cast<int16_t>(x);
  info.width = static_cast<uint16_t>(w);
  info.height = static_cast<uint16_t>(h);
  info.width_in_millimeters = 254;
  info.height_in_millimeters = 286;
  // The body is the info block followed by one 32-bit ID per output; one output gives sizeof info
  // + 4 bytes.
  std::vector<uint8_t> body(sizeof info + 4 * outputs.size());
  memcpy(body.data(), &info, sizeof info);
  if (!outputs.empty()) memcpy(body.data() + sizeof info, outputs.data(), 4 * outputs.size());
  // libxcb needs two spare iovecs in front of the ones it is given, so the request starts at parts
  // + 2.
  iovec parts[4];
  parts[2] = {&header, sizeof header};
  parts[3] = {body.data(), body.size()};
  // Two iovecs, a void RandR request; libxcb fills in the major opcode and the length left as 0 in
  // the header.
  xcb_protocol_request_t request{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
  xcb_void_cookie_t cookie{xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &request)};
  auto* error = xcb_request_check(c, cookie);
  free(error);
  return !error && !xcb_connection_has_error(c);
}

}  // namespace

bool splitIntoTwoMonitors(xcb_connection_t* c, xcb_window_t root, int width, int height) {
  // Monitor requests count only once the client has said which version it speaks.
  free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 6), nullptr));
  auto* resources = xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), nullptr);
  if (!resources) return false;
  const bool any = xcb_randr_get_screen_resources_current_outputs_length(resources) > 0;
  const xcb_randr_output_t output = any ? xcb_randr_get_screen_resources_current_outputs(resources)[0] : 0;
  free(resources);
  if (!any) return false;
  const bool left = setMonitor(c, root, atom(c, "LEFT"), true, 0, width / 2, height, {output});
  // Both halves are width / 2 wide, so 1920 gives monitors of 960 at x 0 and x 960.
  const bool right = setMonitor(c, root, atom(c, "RIGHT"), false, width / 2, width / 2, height, {});
  return left && right;
}

}  // namespace lumora::test
