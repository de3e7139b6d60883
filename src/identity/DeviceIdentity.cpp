/*
 * Holds this machine's ID, passcode, tag and Ed25519 signing key, each backed by one secret file.
 * load() reads all three before writing anything, fills the fields, and makes and saves a missing
 * passcode or key; a new key also clears the ID. setID, clearID and regeneratePasscode change
 * memory first, then disk. Only key_ is guarded by keyMutex_.
 */
#include "identity/DeviceIdentity.h"

#include <array>
#include <cstdio>

#include "core/Base64.h"

namespace lumora {

DeviceIdentity::DeviceIdentity(SecretFile secrets) : secrets_(std::move(secrets)) {}

std::string DeviceIdentity::digitsOf(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits += c;
  return digits;
}

// Luhn: starting from the rightmost digit, every other digit (that one included) is doubled, minus
// 9 when above 9. "12345678" sums to 38, so the check digit is (10 − 8) % 10 = 2.
int DeviceIdentity::luhnCheckDigit(std::string_view payload) {
  int sum = 0;
  int position = 0;
  for (auto it = payload.rbegin(); it != payload.rend(); ++it, ++position) {
    int d = *it - '0';
    if (position % 2 == 0) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return (10 - sum % 10) % 10;
}

bool DeviceIdentity::isValidID(std::string_view text) {
  const std::string digits = digitsOf(text);
  if (digits.size() != 9) return false;
  // The ninth digit must be the Luhn digit of the first eight, so "123456782" passes and
  // "123456783" does not.
  return luhnCheckDigit(std::string_view(digits).substr(0, 8)) == digits[8] - '0';
}

int DeviceIdentity::tagFromID(std::string_view text) {
  const std::string digits = digitsOf(text);
  if (digits.size() != 9) return 0;
  // Digits six to eight of the ID form the tag: "123456782" gives 678.
  return std::stoi(digits.substr(5, 3));
}

bool DeviceIdentity::isWeakPasscode(std::string_view text) {
  static constexpr std::array<std::string_view, 22> kDenied = {
      "000000", "111111", "222222", "333333", "444444", "555555", "666666", "777777",
      "888888", "999999", "123456", "654321", "012345", "543210", "123123", "121212",
      "112233", "159753", "147258", "111222", "222111", "696969"};
  const std::string digits = digitsOf(text);
  // Anything but exactly six digits counts as weak.
  if (digits.size() != 6) return true;
  for (auto denied : kDenied)
    if (digits == denied) return true;
  bool rising = true, falling = true;
  for (size_t i = 1; i < digits.size(); ++i) {
    rising = rising && digits[i] == digits[i - 1] + 1;
    falling = falling && digits[i] == digits[i - 1] - 1;
  }
  // Straight runs such as "234567" or "876543" are weak too.
  return rising || falling;
}

std::string DeviceIdentity::newPasscode() {
  for (;;) {
    char text[8];
    // The value is below 1,000,000, so "%06u" writes exactly six digits plus the terminator into
    // the 8-byte buffer. Weak draws are retried.
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(crypto::randomBelow(1'000'000)));
    if (!isWeakPasscode(text)) return text;
  }
}

std::string DeviceIdentity::grouped(std::string_view text, size_t groupSize, size_t maxDigits) {
  std::string digits = digitsOf(text);
  // grouped("12-34 567", 3, 6) keeps "123456" and gives "123 456"; a group size of 0 returns the
  // digits unspaced.
  if (digits.size() > maxDigits) digits.resize(maxDigits);
  if (groupSize == 0) return digits;
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && i % groupSize == 0) out += ' ';
    out += digits[i];
  }
  return out;
}

std::string DeviceIdentity::formattedID() const {
  const std::string value = id();
  if (value.size() != 9) return value;
  return value.substr(0, 3) + " " + value.substr(3, 3) + " " + value.substr(6, 3);
}

std::string DeviceIdentity::formattedPasscode() const {
  const std::string value = passcode();
  if (value.size() != 6) return value;
  return value.substr(0, 3) + " " + value.substr(3, 3);
}

namespace {

std::optional<crypto::Key32> decodeKey(const std::optional<std::string>& text) {
  // Absent, empty, undecodable or non-32-byte text yields nothing, which load() treats as a key to
  // replace.
  if (!text || text->empty()) return std::nullopt;
  auto raw = base64Decode(*text);
  if (!raw || raw->size() != 32) return std::nullopt;
  crypto::Key32 key{};
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

}  // namespace

std::optional<DeviceIdentity::LoadFailure> DeviceIdentity::load() {
  // Observers of the fields run inside set(); no lock is held around them.
  std::unique_lock lock(keyMutex_, std::defer_lock);
  secrets_.tightenFolder();
  // Everything is read before anything is written.
  const auto passcode = secrets_.readChecked(kPasscodeKey);
  const auto id = secrets_.readChecked(kIDKey);
  const auto key = secrets_.readChecked(kSigningKey);
  // Any read error other than a missing file returns here, before a field or file is touched, so
  // the ID and key survive.
  for (auto [read, name] : {std::pair{&passcode, kPasscodeKey}, {&id, kIDKey}, {&key, kSigningKey}})
    if (!read->text && !read->missing()) return LoadFailure{secrets_.pathFor(name), read->error};

  if (passcode.text && !passcode.text->empty()) {
    passcode_.set(*passcode.text);
  } else {
    std::string fresh = newPasscode();
    passcode_.set(fresh);
    secrets_.write(fresh, kPasscodeKey);
  }
  id_.set(id.text.value_or(std::string()));
  tag_.set(tagFromID(this->id()));
  if (auto stored = decodeKey(key.text)) {
    lock.lock();
    key_ = *stored;
  } else {
    // Missing or damaged: a new key, and the ID bound to the old one goes.
    const auto fresh = crypto::ed25519NewPrivateKey();
    secrets_.write(base64Encode(fresh.data(), fresh.size()), kSigningKey);
    lock.lock();
    key_ = fresh;
    lock.unlock();
    // The saved ID belonged to the old key, so the ID and its tag are removed from disk and
    // memory.
    if (!this->id().empty()) {
      secrets_.write("", kIDKey);
      id_.set("");
      tag_.set(0);
    }
  }
  return std::nullopt;
}

std::optional<crypto::Key32> DeviceIdentity::signingKey() {
  {
    std::lock_guard lock(keyMutex_);
    if (key_) return key_;
  }
  // The lock is released first because load() locks keyMutex_ itself. If load() fails, key_ stays
  // empty and so does the result.
  load();
  std::lock_guard lock(keyMutex_);
  return key_;
}

std::optional<crypto::Key32> DeviceIdentity::publicKey() {
  auto key = signingKey();
  if (!key) return std::nullopt;
  return crypto::ed25519PublicKey(*key);
}

void DeviceIdentity::setID(std::string_view text) {
  // Invalid or unchanged IDs are ignored, leaving observers and the file untouched.
  if (!isValidID(text) || text == id()) return;
  id_.set(std::string(text));
  tag_.set(tagFromID(text));
  secrets_.write(text, kIDKey);
}

void DeviceIdentity::clearID() {
  id_.set("");
  tag_.set(0);
  // Writing the empty value removes the ID file.
  secrets_.write("", kIDKey);
}

std::string DeviceIdentity::regeneratePasscode() {
  std::string fresh = newPasscode();
  passcode_.set(fresh);
  secrets_.write(fresh, kPasscodeKey);
  return fresh;
}

}  // namespace lumora
