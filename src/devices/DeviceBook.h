#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Clock.h"
#include "core/Published.h"
#include "core/UserDefaults.h"
#include "devices/RemoteDevice.h"
#include "devices/WakeSender.h"
#include "identity/SecretFile.h"

namespace lumora {

// The controller's list of hosts, kept in devices.json and rewritten
// atomically after every change; passcodes live in secret files
// "lumra.device.code." + ID. Main thread only.
class DeviceBook {
 public:
  static constexpr std::string_view kCodeKeyPrefix = "lumra.device.code.";
  static constexpr std::string_view kHostKeyPrefix = "lumra.hostkey.";

  // The add form's checks, in the order they are made.
  enum class FormError { idLength, badID, codeLength };

  // `wake` may be null where no packets can be sent; `wake()` then answers false.
  DeviceBook(std::filesystem::path file, SecretFile secrets, UserDefaults& defaults,
             WakeSender* wake = nullptr, const Clock& clock = systemClock());

  // $XDG_DATA_HOME/tavro/devices.json
  static std::filesystem::path standardFile();

  // A missing or undecodable file gives an empty book.
  void load();
  void save();

  std::vector<RemoteDevice> devices() const { return devices_.get(); }
  Published<std::vector<RemoteDevice>>& devicesField() { return devices_; }
  std::optional<RemoteDevice> find(std::string_view deviceID) const;
  // What a person typed to name a device: its ID (in any grouping) or, failing
  // that, the first entry with exactly this name.
  std::optional<RemoteDevice> findByNameOrID(std::string_view text) const;

  // Nothing for an invalid ID. An ID already in the book is renamed (when
  // `name` is not empty) instead of added twice.
  std::optional<RemoteDevice> add(std::string_view name, std::string_view id, std::string_view code);
  // By entry id; also forgets the device's code and pinned host key.
  void remove(std::string_view entryID);
  // False when no entry has this device ID or the name is empty.
  bool rename(std::string_view deviceID, std::string_view name);

  void setCode(std::string_view code, std::string_view deviceID);
  std::optional<std::string> code(std::string_view deviceID) const;
  // Stores the code only when it has exactly 6 digits; answers whether it did.
  bool reenterCode(std::string_view deviceID, std::string_view code);

  void updateWakeInfo(std::string_view deviceID, const std::string& mac,
                      const std::optional<std::string>& lanIP, const std::optional<int64_t>& wakeEvery);
  // Whether at least one wake packet was sent.
  bool wake(std::string_view deviceID);

  // The first failing check of the typed ID and code, or nothing when the
  // form may be submitted.
  static std::optional<FormError> validateForm(std::string_view idText, std::string_view codeText);
  // The string-table key of the form error's message.
  static std::string_view messageKey(FormError error);

  const std::filesystem::path& file() const { return file_; }

 private:
  void mutate(std::vector<RemoteDevice> devices);

  std::filesystem::path file_;
  SecretFile secrets_;
  UserDefaults& defaults_;
  WakeSender* wake_;
  const Clock& clock_;
  Published<std::vector<RemoteDevice>> devices_;
  // The file on disk could not be decoded: keep it aside before overwriting.
  bool damagedOnDisk_ = false;
};

}  // namespace lumora
