/*
 * Reads the host's application roster from JSON into RemoteRoster, picks the one marker each row
 * shows, filters rows by name, and builds the JSON payloads for app and window commands. Parsing
 * never throws: oversized or malformed input gives nullopt, and entries with a bad shape are
 * skipped.
 */
#include "controller/RemoteApps.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace lumora {

namespace {

using nlohmann::json;

// Only a real JSON true counts. A missing key, the string "true" or the number 1 all read as
// false.
bool flag(const json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

std::vector<RemoteApp> entries(const json& roster, const char* key) {
  std::vector<RemoteApp> apps;
  auto list = roster.find(key);
  if (list == roster.end() || !list->is_array()) return apps;
  for (const auto& entry : *list) {
    // Entries that are not objects, or that lack a string id or string name, are dropped without
    // notice. An icon is kept only when it is a string.
    if (!entry.is_object()) continue;
    auto id = entry.find("id"), name = entry.find("name");
    if (id == entry.end() || !id->is_string() || name == entry.end() || !name->is_string()) continue;
    RemoteApp app{id->get<std::string>(), name->get<std::string>(), flag(entry, "active"), flag(entry, "hidden"),
                  flag(entry, "windows"), std::nullopt};
    if (auto icon = entry.find("icon"); icon != entry.end() && icon->is_string()) app.icon = icon->get<std::string>();
    apps.push_back(std::move(app));
  }
  return apps;
}

// Only ASCII letters are folded. The bytes of multibyte UTF-8 characters must match exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

}  // namespace

std::optional<RemoteRoster> parseRoster(std::span<const uint8_t> payload) {
  // The size limit is checked before parsing, so an oversized payload is never parsed.
  if (payload.size() > kRosterLimit) return std::nullopt;
  // With no callback and exceptions turned off, malformed JSON comes back as a discarded value
  // rather than throwing.
  auto roster = json::parse(payload.begin(), payload.end(), nullptr, false);
  if (roster.is_discarded() || !roster.is_object()) return std::nullopt;
  return RemoteRoster{entries(roster, "running"), entries(roster, "installed")};
}

AppMarker markerOf(const RemoteApp& app, bool running, std::string_view focusedApp) {
  if (!focusedApp.empty() && app.id == focusedApp) return AppMarker::shownAlone;
  if (running && !app.windows) return AppMarker::noWindows;
  if (app.active) return AppMarker::front;
  if (app.hidden) return AppMarker::hidden;
  return AppMarker::none;
}

std::string_view markerText(AppMarker marker) {
  switch (marker) {
    case AppMarker::shownAlone: return "đang xem riêng";
    case AppMarker::noWindows: return "không có cửa sổ";
    case AppMarker::front: return "đang ở tiền cảnh";
    case AppMarker::hidden: return "đang ẩn";
    case AppMarker::none: break;
  }
  return {};
}

std::vector<RemoteApp> filterApps(const std::vector<RemoteApp>& apps, std::string_view query) {
  std::vector<RemoteApp> kept;
  for (const auto& app : apps) {
    auto hit = std::search(app.name.begin(), app.name.end(), query.begin(), query.end(),
                           [](char a, char b) { return lower(a) == lower(b); });
    // std::search finds an empty query at the start of every name but the empty one. The explicit
    // empty check keeps even an app with an empty name.
    if (query.empty() || hit != app.name.end()) kept.push_back(app);
  }
  return kept;
}

Bytes appCommandPayload(std::string_view cmd, std::string_view id) {
  // The replace handler turns invalid UTF-8 in cmd or id into U+FFFD instead of throwing during
  // dump.
  const std::string text = json{{"cmd", cmd}, {"id", id}}.dump(-1, ' ', false, json::error_handler_t::replace);
  return Bytes(text.begin(), text.end());
}

Bytes windowCommandPayload(std::string_view cmd, double a, double b, std::string_view to) {
  json payload{{"cmd", cmd}};
  // A command name other than these three yields a payload that holds only "cmd".
  if (cmd == "move") payload["dx"] = a, payload["dy"] = b;
  if (cmd == "resize") payload["dw"] = a, payload["dh"] = b;
  if (cmd == "snap") payload["to"] = to;
  const std::string text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  return Bytes(text.begin(), text.end());
}

}  // namespace lumora
