#include "host/FileReceiver.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Crypto.h"
#include "core/Paths.h"
#include "host/ReceivedFileName.h"
#include "log/TechLog.h"
#include "protocol/Payload.h"

namespace lumora {
namespace {

// A random (version 4) UUID in its standard upper-case text form.
std::string newUuid() {
  auto bytes = crypto::randomBytes(16);
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0F];
  }
  return text;
}

// The declared size when it is a whole number of bytes; the field is
// optional, and anything else counts as not given.
std::optional<int64_t> declaredSize(const nlohmann::json& object) {
  auto size = object.find("size");
  if (size == object.end()) return std::nullopt;
  if (size->is_number_unsigned()) {
    const auto value = size->get<uint64_t>();
    return value > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(value);
  }
  if (size->is_number_integer() && size->get<int64_t>() >= 0) return size->get<int64_t>();
  return std::nullopt;
}

bool writeAll(int fd, std::span<const uint8_t> bytes, int& error) {
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    bytes = bytes.subspan(size_t(written));
  }
  return true;
}

// Moves `from` to `to` unless `to` exists: renameat2 where the file system
// has it, else a hard link (which never replaces) and an unlink.
int moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

FileReceiver::FileReceiver(std::function<std::filesystem::path()> folder)
    : folder_(folder ? std::move(folder) : std::function<std::filesystem::path()>(downloadFolder)) {}

FileReceiver::~FileReceiver() { drop(); }

std::optional<std::filesystem::path> FileReceiver::partialFile() const {
  if (!incoming_) return std::nullopt;
  return incoming_->partial;
}

void FileReceiver::start(std::span<const uint8_t> payload) {
  drop();
  auto object = parseJsonObject(payload);
  if (!object) return;
  auto nameField = object->find("name");
  if (nameField == object->end() || !nameField->is_string()) return;
  // Only the sanitised name reaches the log: a sender's name may hold line breaks.
  const auto name = sanitizedFileName(nameField->get<std::string>());
  const auto size = declaredSize(*object);
  if (size > kSizeCap) {
    logLine("từ chối nhận tệp " + name + ": khai " + std::to_string(*size) + " byte, quá trần");
    return;
  }
  const auto partial = folder_() / (".lumra-" + newUuid() + ".part");
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  incoming_ = Incoming{fd, partial, name, size, 0};
  logLine("bắt đầu nhận tệp " + name + " (" + std::to_string(size.value_or(0)) + " byte)");
}

void FileReceiver::data(std::span<const uint8_t> payload) {
  if (!incoming_) return;
  incoming_->received += int64_t(payload.size());
  if (incoming_->received > kSizeCap) return drop("huỷ nhận tệp " + incoming_->name + ": vượt trần giữa chừng");
  if (incoming_->declaredSize && incoming_->received > *incoming_->declaredSize)
    return drop("huỷ nhận tệp " + incoming_->name + ": nhận quá " + std::to_string(*incoming_->declaredSize) +
                " byte đã khai");
  int error = 0;
  if (!writeAll(incoming_->fd, payload, error))
    drop("huỷ nhận tệp " + incoming_->name + ": ghi không được (" + std::strerror(error) + ")");
}

void FileReceiver::end(std::span<const uint8_t> payload) {
  if (!incoming_) return;
  const int fd = std::exchange(incoming_->fd, -1);
  // Some file systems report a full disk only when the file is closed.
  const bool closed = ::close(fd) == 0;
  if (!payload.empty()) return drop("máy khách huỷ gửi tệp " + incoming_->name);
  if (!closed)
    return drop("huỷ nhận tệp " + incoming_->name + ": ghi không được (" + std::strerror(errno) + ")");
  const auto received = incoming_->received;
  // Bytes lost on the way would otherwise be kept as a whole file.
  if (incoming_->declaredSize && received < *incoming_->declaredSize)
    return drop("huỷ nhận tệp " + incoming_->name + ": thiếu, nhận " + std::to_string(received) + " trên " +
                std::to_string(*incoming_->declaredSize) + " byte đã khai");
  auto final = moveToFreeName();
  if (!final) {
    // The partial file stays where it was, hidden.
    incoming_.reset();
    return;
  }
  incoming_.reset();
  logLine("nhận xong tệp " + *final + " — " + std::to_string(received) + " byte");
  if (onReceived_) onReceived_(*final);
}

std::optional<std::string> FileReceiver::moveToFreeName() {
  const auto folder = incoming_->partial.parent_path();
  auto candidate = incoming_->name;
  for (int n = 2; n <= 10'000; ++n) {
    const int error = moveNoReplace(incoming_->partial, folder / candidate);
    if (error == 0) return candidate;
    if (error != EEXIST) {
      logLine("không chuyển được tệp " + incoming_->name + " vào chỗ: " + std::strerror(error));
      return std::nullopt;
    }
    candidate = numberedFileName(incoming_->name, n);
  }
  logLine("không chuyển được tệp " + incoming_->name + " vào chỗ: hết tên trống");
  return std::nullopt;
}

void FileReceiver::abandon() { drop(); }

void FileReceiver::drop(const std::optional<std::string>& why) {
  if (!incoming_) return;
  if (incoming_->fd >= 0) ::close(incoming_->fd);
  ::unlink(incoming_->partial.c_str());
  incoming_.reset();
  if (why) logLine(*why);
}

}  // namespace lumora
