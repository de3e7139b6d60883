#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora {

// One host in the controller's device book. Its passcode is kept apart, in a
// secret file, and never appears here.
struct RemoteDevice {
  std::string id;        // upper-case hyphenated UUID; identity of the entry
  std::string name;
  std::string deviceID;  // 9 digits
  double dateAdded = 0;  // seconds since 2001-01-01 00:00:00 UTC
  std::optional<std::string> mac;
  std::optional<std::string> lanIP;
  std::optional<int64_t> wakeEvery;

  bool operator==(const RemoteDevice&) const = default;

  // devices.json: an array of objects, optional members only when present.
  static std::string encodeList(const std::vector<RemoteDevice>& devices);
  // Nothing when the text is not such an array or any entry lacks a required
  // member or has one of the wrong type: one bad entry fails the whole list.
  static std::optional<std::vector<RemoteDevice>> decodeList(std::string_view json);

  static std::string newUUID();
  // The canonical upper-case form, or nothing when `text` is not a UUID.
  static std::optional<std::string> canonicalUUID(std::string_view text);
};

}  // namespace lumora
