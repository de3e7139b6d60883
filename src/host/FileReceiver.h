#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "host/HostDesktop.h"

namespace lumora {

// Files a controller sends, one at a time, written to a hidden owner-only
// partial file in the download folder and moved to their own name when
// complete. A file that could not be written in full, or whose bytes do not
// add up to the size its sender declared, is dropped, never kept under its
// final name; the final move never replaces a file, even one that
// appears while the name is being chosen. Called on the server's strand.
class FileReceiver final : public HostFiles {
 public:
  static constexpr int64_t kSizeCap = 2'147'483'648;  // 2^31, declared and received

  // `folder` gives the folder at each new file (the download folder by default).
  explicit FileReceiver(std::function<std::filesystem::path()> folder = {});
  ~FileReceiver() override;

  void start(std::span<const uint8_t> payload) override;
  void data(std::span<const uint8_t> payload) override;
  void end(std::span<const uint8_t> payload) override;
  void abandon() override;

  // Called (on the server's strand) with the final name of each file kept.
  void setOnReceived(std::function<void(std::string name)> callback) { onReceived_ = std::move(callback); }
  // The partial file being written, for tests and diagnostics.
  std::optional<std::filesystem::path> partialFile() const;

 private:
  struct Incoming {
    int fd = -1;
    std::filesystem::path partial;
    std::string name;  // sanitised
    std::optional<int64_t> declaredSize;  // when the sender gave one
    int64_t received = 0;
  };
  // Closes and deletes the partial file; logs `why` when given.
  void drop(const std::optional<std::string>& why = std::nullopt);
  // Moves the partial file to the first free name; the final name, or nothing.
  std::optional<std::string> moveToFreeName();

  std::function<std::filesystem::path()> folder_;
  std::function<void(std::string)> onReceived_;
  std::optional<Incoming> incoming_;
};

}  // namespace lumora
