/*
 * Reports the active displays of one X screen through RandR and applies new layouts to them. A
 * shared Connection is opened lazily by displays(), and opened again once its xcb connection has
 * failed. Under its mutex it snapshots the screen resources into a Layout. displays() turns that
 * snapshot into SystemDisplay records, and begin() hands a fresh snapshot to a RandrConfiguration.
 * The configuration edits its own copy through configure() and pushes the result to the server in
 * complete(), on the same connection and under the same mutex. mainDisplay() and begin() both go
 * through displays(), so every call queries the server again.
 */
#include "platform/x11/XRandrDisplays.h"
#include "platform/x11/XcbReply.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace lumora {

namespace {

using xcb::FreeReply;
using xcb::Reply;

// Refresh rate in Hz: the dot clock divided by the pixels per frame. A mode with zero htotal or
// vtotal yields 0. Double scan draws every line twice and interlace draws half the lines per
// field, so the line count is scaled first. Example: dot clock 148500000, htotal 2200, vtotal 1125
// gives 148500000 / 2475000 = 60.
double refreshOf(const xcb_randr_mode_info_t& mode) {
  if (mode.htotal == 0 || mode.vtotal == 0) return 0;
  double lines = mode.vtotal;
  if (mode.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) lines *= 2;
  if (mode.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) lines /= 2;
  return double(mode.dot_clock) / (double(mode.htotal) * lines);
}

// An output whose name starts with one of these connector prefixes counts as a built-in panel;
// every other name counts as external.
bool builtInName(const std::string& name) {
  return name.starts_with("eDP") || name.starts_with("LVDS") || name.starts_with("DSI");
}

}  // namespace

// Owned through shared_ptr by XRandrDisplays and by every RandrConfiguration it creates, so the
// xcb connection closes only when the last owner goes. The mutex serializes displays(), begin()
// and complete() on the one connection.
struct XRandrDisplays::Connection {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  std::mutex mutex;
  ~Connection() {
    if (c) xcb_disconnect(c);
  }

  // An active output: its CRTC and what that shows.
  struct Output {
    xcb_randr_output_t id = 0;
    std::string name;
    xcb_randr_crtc_t crtc = 0;
    int x = 0, y = 0, width = 0, height = 0;
    xcb_randr_mode_t mode = 0;
    uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
    std::vector<xcb_randr_mode_t> modes;
  };
  // A snapshot of one moment. configTimestamp is the server's configuration time; complete()
  // passes it back with each CRTC change so the server can refuse changes made against an older
  // configuration.
  struct Layout {
    xcb_timestamp_t configTimestamp = 0;
    std::map<xcb_randr_mode_t, xcb_randr_mode_info_t> modes;
    std::vector<Output> outputs;
    xcb_randr_output_t primary = 0;
  };

  // The caller must hold the mutex. Yields nullopt only when the screen resources cannot be read.
  // An output is skipped when its own queries fail, when it is disconnected, when it has no CRTC,
  // or when its CRTC shows no mode.
  std::optional<Layout> layout() {
    Layout layout;
    Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, screen->root), nullptr));
    if (!resources) return std::nullopt;
    layout.configTimestamp = resources->config_timestamp;
    auto* modes = xcb_randr_get_screen_resources_current_modes(resources.get());
    // Modes are keyed by id so an output's offered list and its CRTC's current mode can be looked
    // up later.
    for (int i = 0; i < xcb_randr_get_screen_resources_current_modes_length(resources.get()); ++i)
      layout.modes[modes[i].id] = modes[i];
    auto* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    for (int i = 0; i < xcb_randr_get_screen_resources_current_outputs_length(resources.get()); ++i) {
      Reply<xcb_randr_get_output_info_reply_t> info(
          xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, outputs[i], layout.configTimestamp), nullptr));
      if (!info || info->connection != XCB_RANDR_CONNECTION_CONNECTED || info->crtc == 0) continue;
      Reply<xcb_randr_get_crtc_info_reply_t> crtc(
          xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, info->crtc, layout.configTimestamp), nullptr));
      if (!crtc || crtc->mode == 0) continue;
      Output output;
      output.id = outputs[i];
      output.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                         xcb_randr_get_output_info_name_length(info.get()));
      output.crtc = info->crtc;
      output.x = crtc->x, output.y = crtc->y, output.width = crtc->width, output.height = crtc->height;
      output.mode = crtc->mode;
      output.rotation = crtc->rotation;
      auto* offered = xcb_randr_get_output_info_modes(info.get());
      output.modes.assign(offered, offered + xcb_randr_get_output_info_modes_length(info.get()));
      layout.outputs.push_back(std::move(output));
    }
    Reply<xcb_randr_get_output_primary_reply_t> primary(
        xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, screen->root), nullptr));
    layout.primary = primary ? primary->output : 0;
    // When the server names no primary, or names an output skipped above, the first active output
    // becomes primary; with no active outputs primary stays 0.
    if (std::none_of(layout.outputs.begin(), layout.outputs.end(),
                     [&](const Output& o) { return o.id == layout.primary; }))
      layout.primary = layout.outputs.empty() ? 0 : layout.outputs.front().id;
    return layout;
  }
};

namespace {

// Collects the changes and applies them together: the screen grows first
// to hold every CRTC, the CRTCs move, the screen then fits them exactly.
class RandrConfiguration final : public DisplayConfiguration {
 public:
  // Shares the connection, so the configuration keeps working even if XRandrDisplays later opens a
  // new one.
  RandrConfiguration(std::shared_ptr<XRandrDisplays::Connection> connection, XRandrDisplays::Connection::Layout layout)
      : x_(std::move(connection)), layout_(std::move(layout)) {}

  // Ids that match no active output in the snapshot are ignored without error. A mode id missing
  // from the screen's modes marks the whole configuration, and complete() then fails with a
  // bad-mode code before sending anything. Width and height come from the mode; the rotation is
  // kept. Configuring one display twice lists its id twice, but complete() applies each output
  // only once.
  void configure(uint32_t display, int x, int y, int32_t modeID) override {
    for (auto& output : layout_.outputs) {
      if (output.id != display) continue;
      auto mode = layout_.modes.find(xcb_randr_mode_t(modeID));
      if (mode == layout_.modes.end()) {
        unknownMode_ = true;
        return;
      }
      output.x = x, output.y = y, output.mode = mode->first;
      output.width = mode->second.width, output.height = mode->second.height;
      changed_.push_back(output.id);
    }
  }

  std::optional<int> complete() override {
    if (unknownMode_) return XCB_RANDR_BAD_MODE;
    std::lock_guard lock(x_->mutex);
    auto* c = x_->c;
    int width = 0, height = 0;
    // The bounding box of every active output, changed or not. Example: 1920x1080 at 0,0 plus
    // 1280x1024 at 1920,0 needs 3200x1080.
    for (const auto& o : layout_.outputs) {
      width = std::max(width, o.x + o.width);
      height = std::max(height, o.y + o.height);
    }
    // Nothing was configured: success, with no requests sent.
    if (changed_.empty()) return std::nullopt;
    Reply<xcb_randr_get_screen_size_range_reply_t> range(
        xcb_randr_get_screen_size_range_reply(c, xcb_randr_get_screen_size_range(c, x_->screen->root), nullptr));
    // Failures come back as RandR error or status numbers; nullopt means success.
    if (!range) return XCB_RANDR_BAD_CRTC;
    if (width > range->max_width || height > range->max_height || width < range->min_width ||
        height < range->min_height)
      return XCB_RANDR_BAD_MODE;
    // The millimetre size keeps the current pixels-per-millimetre ratio and is floored to 1 mm.
    auto setSize = [&](int w, int h) {
      // The physical size keeps the screen's density.
      const double mmPerPixel = x_->screen->width_in_pixels
                                    ? double(x_->screen->width_in_millimeters) / x_->screen->width_in_pixels
                                    : 0.2646;
      const double mmPerLine = x_->screen->height_in_pixels
                                   ? double(x_->screen->height_in_millimeters) / x_->screen->height_in_pixels
                                   : 0.2646;
      auto cookie = xcb_randr_set_screen_size_checked(c, x_->screen->root, uint16_t(w), uint16_t(h),
                                                      uint32_t(std::max(1.0, w * mmPerPixel)),
                                                      uint32_t(std::max(1.0, h * mmPerLine)));
      std::unique_ptr<xcb_generic_error_t, FreeReply<xcb_generic_error_t>> error(xcb_request_check(c, cookie));
      return error ? std::optional<int>(error->error_code) : std::nullopt;
    };
    // The root's size now; the connection's setup still tells the size at connection time.
    Reply<xcb_get_geometry_reply_t> root(xcb_get_geometry_reply(c, xcb_get_geometry(c, x_->screen->root), nullptr));
    if (!root) return XCB_RANDR_BAD_CRTC;
    // The screen first grows to the union of its current size and the new bounds, so no CRTC is
    // placed outside it while moving. Example: root 1920x1080 with new bounds 3200x1080 grows to
    // 3200x1080; no shrink follows.
    const int grownWidth = std::max<int>(width, root->width);
    const int grownHeight = std::max<int>(height, root->height);
    if (grownWidth != root->width || grownHeight != root->height)
      if (auto error = setSize(grownWidth, grownHeight)) return error;
    for (const auto& o : layout_.outputs) {
      if (std::find(changed_.begin(), changed_.end(), o.id) == changed_.end()) continue;
      // Each changed CRTC drives exactly its own output.
      xcb_randr_output_t outputs[] = {o.id};
      Reply<xcb_randr_set_crtc_config_reply_t> reply(xcb_randr_set_crtc_config_reply(
          c,
          xcb_randr_set_crtc_config(c, o.crtc, XCB_CURRENT_TIME, layout_.configTimestamp, int16_t(o.x), int16_t(o.y),
                                    o.mode, o.rotation, 1, outputs),
          nullptr));
      if (!reply) return XCB_RANDR_BAD_CRTC;
      // A non-success status, such as a stale configuration time, is returned as is. CRTCs already
      // set earlier in this loop stay applied.
      if (reply->status != XCB_RANDR_SET_CONFIG_SUCCESS) return int(reply->status);
    }
    // Shrinks to the exact bounds only after the CRTCs have moved inside them. Example: root
    // 3200x1080 with new bounds 1920x1080 stays 3200 wide during the moves, then becomes
    // 1920x1080.
    if (width != grownWidth || height != grownHeight)
      if (auto error = setSize(width, height)) return error;
    return std::nullopt;
  }

 private:
  std::shared_ptr<XRandrDisplays::Connection> x_;
  XRandrDisplays::Connection::Layout layout_;
  std::vector<xcb_randr_output_t> changed_;
  bool unknownMode_ = false;
};

}  // namespace

XRandrDisplays::XRandrDisplays(std::string display) : display_(std::move(display)) {}

XRandrDisplays::~XRandrDisplays() = default;

// Any connection, screen or version failure yields an empty list. The version request asks for
// RandR 1.3, and a reply is required before the connection is kept.
std::vector<SystemDisplay> XRandrDisplays::displays() {
  if (!connection_ || xcb_connection_has_error(connection_->c)) {
    auto opened = std::make_shared<Connection>();
    int number = 0;
    opened->c = xcb_connect(display_.empty() ? nullptr : display_.c_str(), &number);
    if (!opened->c || xcb_connection_has_error(opened->c)) return {};
    opened->screen = xcb::screenOf(opened->c, number);
    if (!opened->screen) return {};
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(opened->c, xcb_randr_query_version(opened->c, 1, 3), nullptr));
    if (!version) return {};
    // Stored only after every check passes. A failed attempt leaves the previous connection in
    // place, and the next call tries again.
    connection_ = opened;
  }
  std::lock_guard lock(connection_->mutex);
  auto layout = connection_->layout();
  if (!layout) return {};
  const Connection::Output* main = nullptr;
  for (const auto& o : layout->outputs)
    if (o.id == layout->primary) main = &o;
  std::vector<SystemDisplay> result;
  for (const auto& o : layout->outputs) {
    SystemDisplay d;
    d.id = o.id;
    d.builtIn = builtInName(o.name);
    // Comparing addresses marks exactly the one output found as primary.
    d.isMain = &o == main;
    d.x = o.x, d.y = o.y;
    d.pixelWidth = o.width, d.pixelHeight = o.height;
    if (auto mode = layout->modes.find(o.mode); mode != layout->modes.end())
      d.current = DisplayMode{int32_t(o.mode), mode->second.width, mode->second.height, refreshOf(mode->second)};
    for (auto id : o.modes) {
      auto mode = layout->modes.find(id);
      if (mode == layout->modes.end()) continue;
      // Interlaced and double-scan modes are still listed, but flagged as not usable.
      const bool usable =
          !(mode->second.mode_flags & (XCB_RANDR_MODE_FLAG_INTERLACE | XCB_RANDR_MODE_FLAG_DOUBLE_SCAN));
      d.modes.push_back({{int32_t(id), mode->second.width, mode->second.height, refreshOf(mode->second)}, usable});
    }
    // An output mirrors when it shares the main output's origin. The main output never mirrors
    // itself, and with no main output nothing mirrors.
    d.mirrors = main && &o != main && o.x == main->x && o.y == main->y;
    result.push_back(std::move(d));
  }
  return result;
}

std::optional<uint32_t> XRandrDisplays::mainDisplay() {
  for (const auto& d : displays())
    if (d.isMain) return d.id;
  return std::nullopt;
}

std::unique_ptr<DisplayConfiguration> XRandrDisplays::begin() {
  // An empty list means there is no usable connection or no active output, so no configuration is
  // made. A second snapshot is then taken under the lock for the configuration to edit.
  if (displays().empty() || !connection_) return nullptr;
  std::lock_guard lock(connection_->mutex);
  auto layout = connection_->layout();
  if (!layout) return nullptr;
  return std::make_unique<RandrConfiguration>(connection_, std::move(*layout));
}

}  // namespace lumora
