/*
 * Holds the controller's host list in a Published vector and persists it to one JSON file. Every
 * edit copies the current list, changes the copy and hands it to mutate, which publishes it and
 * then saves. load replaces the list from disk and notes whether an existing file failed to
 * decode. Entries are matched by the digits of a device ID; passcodes go to the secret file under
 * a key built from those digits, and remove also drops the host-key pin kept in user defaults.
 * Waking hands the stored hardware address to the optional WakeSender.
 */
#include "devices/DeviceBook.h"

#include <algorithm>

#include "core/AtomicFile.h"
#include "identity/DeviceIdentity.h"

namespace lumora {
namespace {

// Seconds from the Unix epoch to 2001-01-01 00:00:00 UTC, the dates' origin.
constexpr double kReferenceDateOffset = 978'307'200.0;

// Both IDs pass through DeviceIdentity::digitsOf first, so any spelling that reduces to the same
// digits shares one secret.
std::string codeKey(std::string_view deviceID) {
  return std::string(DeviceBook::kCodeKeyPrefix) + DeviceIdentity::digitsOf(deviceID);
}

}  // namespace

DeviceBook::DeviceBook(std::filesystem::path file, SecretFile secrets, UserDefaults& defaults,
                       WakeSender* wake, const Clock& clock)
    : file_(std::move(file)), secrets_(std::move(secrets)), defaults_(defaults), wake_(wake), clock_(clock) {}

std::filesystem::path DeviceBook::standardFile() { return SecretFile::standardFolder() / "devices.json"; }

void DeviceBook::load() {
  // Reset first so that a missing file read after a damaged one does not leave the flag set.
  damagedOnDisk_ = false;
  auto text = readWholeFile(file_);
  if (!text) {
    devices_.set({});
    return;
  }
  auto decoded = RemoteDevice::decodeList(*text);
  // Only a file that was read but failed to decode is marked; the book is then empty, and the next
  // save moves that file aside before writing.
  damagedOnDisk_ = !decoded;
  devices_.set(decoded.value_or(std::vector<RemoteDevice>{}));
}

void DeviceBook::save() {
  // When the folder cannot be made nothing is written and the damaged flag stays set for a later
  // save.
  if (!makeFolder(file_.parent_path(), 0700)) return;
  if (damagedOnDisk_) {
    // A list we could not read is not ours to overwrite: keep it for the user.
    std::error_code ec;
    std::filesystem::rename(file_, file_.string() + ".damaged", ec);
    damagedOnDisk_ = false;
  }
  writeFileAtomically(file_, RemoteDevice::encodeList(devices_.get()), 0600);
}

void DeviceBook::mutate(std::vector<RemoteDevice> devices) {
  // Published before saving, so observers see the new list even when the write does not happen.
  devices_.set(std::move(devices));
  save();
}

std::optional<RemoteDevice> DeviceBook::find(std::string_view deviceID) const {
  // add stores the digits form of the ID, so the input is reduced the same way before comparing.
  const std::string digits = DeviceIdentity::digitsOf(deviceID);
  for (const auto& device : devices_.get())
    if (device.deviceID == digits) return device;
  return std::nullopt;
}

std::optional<RemoteDevice> DeviceBook::findByNameOrID(std::string_view text) const {
  // A valid ID that is not in the book falls through to the name match, so an entry whose name is
  // a number can still be found.
  if (DeviceIdentity::isValidID(text))
    if (auto byID = find(text)) return byID;
  for (const auto& device : devices_.get())
    if (device.name == text) return device;
  return std::nullopt;
}

std::optional<RemoteDevice> DeviceBook::add(std::string_view name, std::string_view id, std::string_view code) {
  const std::string digits = DeviceIdentity::digitsOf(id);
  if (!DeviceIdentity::isValidID(digits)) return std::nullopt;
  // The code is stored before the list is touched, also when the ID is already present, so adding
  // again replaces the passcode; an empty code is stored empty, which code() answers as none.
  setCode(code, digits);

  auto devices = devices_.get();
  auto existing = std::find_if(devices.begin(), devices.end(),
                               [&](const RemoteDevice& d) { return d.deviceID == digits; });
  // A duplicate keeps its entry id, date and wake info and takes only a non-empty name; the file
  // is rewritten even when nothing changed.
  if (existing != devices.end()) {
    if (!name.empty()) existing->name = std::string(name);
    RemoteDevice result = *existing;
    mutate(std::move(devices));
    return result;
  }

  RemoteDevice device;
  device.id = RemoteDevice::newUUID();
  // An unnamed device gets a fixed prefix followed by the first three digits, e.g. ID 123456789
  // gives a name ending in "123".
  device.name = name.empty() ? "Máy " + digits.substr(0, 3) : std::string(name);
  device.deviceID = digits;
  // Stored as seconds since 2001-01-01 UTC: a wall time 1,000,000,000 s after the Unix epoch
  // becomes 1,000,000,000 − 978,307,200 = 21,692,800.
  device.dateAdded =
      std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count() - kReferenceDateOffset;
  devices.push_back(device);
  mutate(std::move(devices));
  return device;
}

void DeviceBook::remove(std::string_view entryID) {
  auto devices = devices_.get();
  auto it = std::find_if(devices.begin(), devices.end(), [&](const RemoteDevice& d) { return d.id == entryID; });
  if (it == devices.end()) return;
  // Writing an empty secret is how the code is forgotten, since code() treats an empty stored
  // value as none.
  secrets_.write("", codeKey(it->deviceID));
  // A reinstalled host has a new key; forgetting the pin lets it be added afresh.
  if (const std::string digits = DeviceIdentity::digitsOf(it->deviceID); !digits.empty())
    defaults_.remove(std::string(kHostKeyPrefix) + digits);
  devices.erase(it);
  mutate(std::move(devices));
}

bool DeviceBook::rename(std::string_view deviceID, std::string_view name) {
  if (name.empty()) return false;
  const std::string digits = DeviceIdentity::digitsOf(deviceID);
  auto devices = devices_.get();
  auto it = std::find_if(devices.begin(), devices.end(), [&](const RemoteDevice& d) { return d.deviceID == digits; });
  if (it == devices.end()) return false;
  it->name = std::string(name);
  mutate(std::move(devices));
  return true;
}

void DeviceBook::setCode(std::string_view code, std::string_view deviceID) {
  secrets_.write(DeviceIdentity::digitsOf(code), codeKey(deviceID));
}

std::optional<std::string> DeviceBook::code(std::string_view deviceID) const {
  auto stored = secrets_.read(codeKey(deviceID));
  if (!stored || stored->empty()) return std::nullopt;
  return stored;
}

bool DeviceBook::reenterCode(std::string_view deviceID, std::string_view code) {
  const std::string digits = DeviceIdentity::digitsOf(code);
  // The length is counted after digitsOf, so the check applies to the digits that setCode would
  // store.
  if (digits.size() != 6) return false;
  setCode(digits, deviceID);
  return true;
}

void DeviceBook::updateWakeInfo(std::string_view deviceID, const std::string& mac,
                                const std::optional<std::string>& lanIP,
                                const std::optional<int64_t>& wakeEvery) {
  const std::string digits = DeviceIdentity::digitsOf(deviceID);
  auto devices = devices_.get();
  auto it = std::find_if(devices.begin(), devices.end(), [&](const RemoteDevice& d) { return d.deviceID == digits; });
  if (it == devices.end()) return;
  // Unchanged wake info returns before mutate, so repeated identical reports do not rewrite the
  // file.
  if (it->mac == mac && it->lanIP == lanIP && it->wakeEvery == wakeEvery) return;
  it->mac = mac;
  it->lanIP = lanIP;
  it->wakeEvery = wakeEvery;
  mutate(std::move(devices));
}

bool DeviceBook::wake(std::string_view deviceID) {
  auto device = find(deviceID);
  // False without a sender, a stored address or with an empty one; otherwise true only when
  // sendWake reports at least one packet.
  if (!device || !device->mac || device->mac->empty() || !wake_) return false;
  return wake_->sendWake(*device->mac, device->lanIP, device->name) > 0;
}

std::optional<DeviceBook::FormError> DeviceBook::validateForm(std::string_view idText, std::string_view codeText) {
  const std::string id = DeviceIdentity::digitsOf(idText);
  // Checks run in FormError order, so a 9-digit ID that fails isValidID reports badID even when
  // the code is also too short.
  if (id.size() != 9) return FormError::idLength;
  if (!DeviceIdentity::isValidID(id)) return FormError::badID;
  if (DeviceIdentity::digitsOf(codeText).size() != 6) return FormError::codeLength;
  return std::nullopt;
}

std::string_view DeviceBook::messageKey(FormError error) {
  switch (error) {
    case FormError::idLength: return "remote.err.id";
    case FormError::badID: return "remote.err.badID";
    case FormError::codeLength: return "remote.err.code";
  }
  // Reached only for a value outside the listed enumerators, such as one made by a cast; it falls
  // back to the ID message.
  return "remote.err.id";
}

}  // namespace lumora
