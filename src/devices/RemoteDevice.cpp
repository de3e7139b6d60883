/*
 * Converts the device book to and from its JSON array, and makes and checks entry UUIDs. Encoding
 * uses an ordered JSON type so members come out in the order written, adding optional members only
 * when set. Decoding is all-or-nothing: decodeOne rejects any entry whose required member is
 * missing or mistyped, whose id is not a UUID or whose date is not finite. Ids read from disk are
 * turned into upper case, the same form newUUID produces, so comparisons by id agree.
 */
#include "devices/RemoteDevice.h"

#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/Crypto.h"

namespace lumora {
namespace {

using Json = nlohmann::ordered_json;

std::optional<RemoteDevice> decodeOne(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  auto id = object.find("id");
  auto name = object.find("name");
  auto deviceID = object.find("deviceID");
  auto dateAdded = object.find("dateAdded");
  if (id == object.end() || !id->is_string()) return std::nullopt;
  if (name == object.end() || !name->is_string()) return std::nullopt;
  if (deviceID == object.end() || !deviceID->is_string()) return std::nullopt;
  // is_number accepts integers as well as floats, so a date written as 0 reads back as 0.0.
  if (dateAdded == object.end() || !dateAdded->is_number()) return std::nullopt;

  RemoteDevice device;
  auto uuid = RemoteDevice::canonicalUUID(id->get_ref<const std::string&>());
  if (!uuid) return std::nullopt;
  device.id = *uuid;
  device.name = name->get<std::string>();
  device.deviceID = deviceID->get<std::string>();
  device.dateAdded = dateAdded->get<double>();
  // A date that parsed to infinity or NaN fails the entry, so dateAdded stays usable in
  // arithmetic.
  if (!std::isfinite(device.dateAdded)) return std::nullopt;

  // Optional members: absent or null means none; present with another type fails.
  for (auto [member, target] : {std::pair{"mac", &device.mac}, std::pair{"lanIP", &device.lanIP}}) {
    auto it = object.find(member);
    if (it == object.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *target = it->get<std::string>();
  }
  if (auto it = object.find("wakeEvery"); it != object.end() && !it->is_null()) {
    // A fractional value such as 30.5 fails the whole entry rather than being truncated.
    if (it->is_number_integer())
      device.wakeEvery = it->get<int64_t>();
    else
      return std::nullopt;
  }
  return device;
}

}  // namespace

std::string RemoteDevice::encodeList(const std::vector<RemoteDevice>& devices) {
  Json list = Json::array();
  for (const auto& device : devices) {
    Json object = Json::object();
    object["id"] = device.id;
    object["name"] = device.name;
    object["deviceID"] = device.deviceID;
    object["dateAdded"] = device.dateAdded;
    if (device.mac) object["mac"] = *device.mac;
    if (device.lanIP) object["lanIP"] = *device.lanIP;
    if (device.wakeEvery) object["wakeEvery"] = *device.wakeEvery;
    list.push_back(std::move(object));
  }
  // Compact output; invalid UTF-8 in a name is replaced instead of making dump throw.
  return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::vector<RemoteDevice>> RemoteDevice::decodeList(std::string_view json) {
  auto parsed = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return std::nullopt;
  std::vector<RemoteDevice> devices;
  // Only a capacity hint: a later failing element discards the whole vector.
  devices.reserve(parsed.size());
  for (const auto& element : parsed) {
    auto device = decodeOne(element);
    if (!device) return std::nullopt;
    devices.push_back(std::move(*device));
  }
  return devices;
}

std::string RemoteDevice::newUUID() {
  auto bytes = crypto::randomBytes(16);
  // Byte 6 gets version nibble 4 and byte 8 gets top bits 10, leaving the other 122 bits random.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout, 32 hex digits plus 4 dashes =
    // 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::optional<std::string> RemoteDevice::canonicalUUID(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    // Positions 8, 13, 18 and 23 are the dashes of that 36-character layout; every other position
    // must be a hex digit.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if (dash ? c != '-' : !std::isxdigit(c)) return std::nullopt;
    // toupper leaves a dash unchanged, so one pass both checks and normalises.
    out[i] = static_cast<char>(std::toupper(c));
  }
  return out;
}

}  // namespace lumora
