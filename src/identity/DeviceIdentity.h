#pragma once
#include <mutex>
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

  void load();
  void setID(std::string_view text);
  void clearID();
  std::string regeneratePasscode();
  // Read from its secret file, or made and stored; a new key drops the ID,
  // which the pairing server bound to the old key.
  crypto::Key32 signingKey();
  crypto::Key32 publicKey() { return crypto::ed25519PublicKey(signingKey()); }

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
  Published<std::string> id_;
  Published<std::string> passcode_;
  Published<int> tag_{0};
};

}  // namespace lumora
