#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/Base64.h"
#include "core/Runtime.h"
#include "protocol/StreamMessage.h"

namespace lumora {

// Sends one local file to the host: `fileStart` {"name","size"}, the bytes in
// `fileData` pieces, and `fileEnd` (empty when complete, 0x01 when cancelled).
// Only a few pieces wait in the session's send queue at a time, each next one
// leaving when an earlier one has gone to the network, so pings, input and the
// host's video keep moving beside a large file. Runs on its own strand.
class FileSender final : public std::enable_shared_from_this<FileSender> {
 public:
  static constexpr size_t kPieceBytes = 256 * 1024;
  static constexpr int kPiecesInFlight = 4;

  // Queues one message; `done` (any thread) says whether it went out.
  using Send = std::function<void(StreamMessage type, Bytes payload, std::function<void(bool ok)> done)>;
  enum class Outcome { sent, cancelled, failed };
  struct Progress {
    int64_t sent = 0;
    int64_t total = 0;
  };

  static std::shared_ptr<FileSender> create(Runtime& runtime, Send send, std::filesystem::path path);
  ~FileSender();

  // `onProgress` after each piece that went out, `onFinish` once at the end
  // with a sentence when it failed; both on the sender's strand.
  void start(std::function<void(Progress)> onProgress, std::function<void(Outcome, std::string why)> onFinish);
  // Stops after the pieces already queued and tells the host to drop the file.
  void cancel();

  FileSender(Runtime& runtime, Send send, std::filesystem::path path);

 private:
  void pump();
  void pieceDone(bool ok, size_t bytes);
  void finish(Outcome outcome, std::string why = {});
  void sendEnd(Bytes payload, Outcome outcome);

  Send send_;
  const std::filesystem::path path_;
  Strand strand_;

  // On `strand_`.
  std::function<void(Progress)> onProgress_;
  std::function<void(Outcome, std::string)> onFinish_;
  int fd_ = -1;
  Progress progress_;
  int64_t readOffset_ = 0;
  int inFlight_ = 0;
  bool cancelled_ = false;
  bool ending_ = false;  // fileEnd is queued
  bool failed_ = false;
};

}  // namespace lumora
