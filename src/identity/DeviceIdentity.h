#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/Crypto.h"
#include "core/Published.h"
#include "identity/SecretFile.h"

namespace lumora {

// This machine's host identity: the 9-digit ID the pairing server assigned,
// the locally made 6-digit passcode, the tag derived from the ID and the
// long-lived Ed25519 signing key. Readable from any thread.
class DeviceIdentity {
 public:
  static constexpr std::string_view kIDKey = "lumra.device.id";
  static constexpr std::string_view kPasscodeKey = "lumra.device.passcode";
  static constexpr std::string_view kSigningKey = "lumra.device.signing";

  explicit DeviceIdentity(SecretFile secrets = SecretFile());

  // A secret file that exists but could not be read (EACCES, EMFILE, EIO…).
  struct LoadFailure {
    std::filesystem::path file;
    int error = 0;  // errno
  };
  // Reads all three secrets, then makes what is missing (ENOENT; a damaged
  // key too). Any other read error changes nothing, on disk or in memory:
  // a passing fault must not cost this machine its ID or its key.
  std::optional<LoadFailure> load();
  void setID(std::string_view text);
  void clearID();
  std::string regeneratePasscode();
  // The key load() read or made (load() runs first when it has not);
  // nothing while the key file cannot be read. A new key drops the ID,
  // which the pairing server bound to the old key.
  std::optional<crypto::Key32> signingKey();
  std::optional<crypto::Key32> publicKey();

  std::string id() const { return id_.get(); }
  std::string passcode() const { return passcode_.get(); }
  int tag() const { return tag_.get(); }
  std::string formattedID() const;
  std::string formattedPasscode() const;

  Published<std::string>& idField() { return id_; }
  Published<std::string>& passcodeField() { return passcode_; }
  Published<int>& tagField() { return tag_; }

  static int luhnCheckDigit(std::string_view eightDigits);
  static bool isValidID(std::string_view text);
  static int tagFromID(std::string_view text);
  static bool isWeakPasscode(std::string_view text);
  static std::string newPasscode();
  static std::string grouped(std::string_view text, size_t groupSize, size_t maxDigits);
  static std::string digitsOf(std::string_view text);

 private:
  SecretFile secrets_;
  std::mutex keyMutex_;
  std::optional<crypto::Key32> key_;  // under keyMutex_
  Published<std::string> id_;
  Published<std::string> passcode_;
  Published<int> tag_{0};
};

}  // namespace lumora
