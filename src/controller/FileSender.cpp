/*
 * Streams one file to the host through an injected send function, with all state changed on its
 * own strand. start() opens the file and sends the JSON header. Each completion posts back to
 * pieceDone(), which counts progress and calls pump() to keep up to kPiecesInFlight pieces queued.
 * pump() calls sendEnd() once everything has been sent, or once a cancel finds nothing in flight.
 * finish() closes the file and runs onFinish_ at most once.
 */
#include "controller/FileSender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace lumora {

std::shared_ptr<FileSender> FileSender::create(Runtime& runtime, Send send, std::filesystem::path path) {
  return std::make_shared<FileSender>(runtime, std::move(send), std::move(path));
}

FileSender::FileSender(Runtime& runtime, Send send, std::filesystem::path path)
    : send_(std::move(send)), path_(std::move(path)), strand_(runtime.makeStrand()) {}

FileSender::~FileSender() {
  if (fd_ >= 0) ::close(fd_);
}

void FileSender::start(std::function<void(Progress)> onProgress, std::function<void(Outcome, std::string)> onFinish) {
  boost::asio::post(strand_, [self = shared_from_this(), onProgress = std::move(onProgress),
                              onFinish = std::move(onFinish)]() mutable {
    self->onProgress_ = std::move(onProgress);
    self->onFinish_ = std::move(onFinish);
    self->fd_ = ::open(self->path_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    // Only a regular file passes; its st_size then becomes the byte total.
    if (self->fd_ < 0 || ::fstat(self->fd_, &info) != 0 || !S_ISREG(info.st_mode))
      return self->finish(Outcome::failed,
                          "không mở được tệp " + self->path_.string() + ": " +
                              (self->fd_ < 0 ? std::strerror(errno) : "không phải tệp thường"));
    self->progress_.total = info.st_size;
    // The name travels as JSON text: bytes that are not UTF-8 become U+FFFD.
    const nlohmann::json header = {{"name", self->path_.filename().string()}, {"size", int64_t(info.st_size)}};
    // Compact JSON, such as {"name":"a.txt","size":12}, with non-ASCII text left unescaped.
    const auto text = header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    self->send_(StreamMessage::fileStart, Bytes(text.begin(), text.end()), [weak = self->weak_from_this()](bool ok) {
      if (auto self = weak.lock())
        boost::asio::post(self->strand_, [self, ok] { self->pieceDone(ok, 0); });
    });
    // The header counts as one piece in flight, so data reading starts only when its answer
    // reaches pieceDone().
    ++self->inFlight_;
  });
}

void FileSender::cancel() {
  boost::asio::post(strand_, [weak = weak_from_this()] {
    auto self = weak.lock();
    // A second cancel does nothing, and so does a cancel after fileEnd was queued or after a
    // failure.
    if (!self || self->cancelled_ || self->ending_ || self->failed_) return;
    self->cancelled_ = true;
    // With pieces still in flight, pump() sends the cancel marker when the last one answers.
    if (self->inFlight_ == 0) self->sendEnd(Bytes{0x01}, Outcome::cancelled);
  });
}

void FileSender::pieceDone(bool ok, size_t bytes) {
  --inFlight_;
  if (failed_) return;
  if (!ok) return finish(Outcome::failed, "phiên đã đứt khi đang gửi tệp " + path_.filename().string());
  // Zero bytes marks the header's answer, which is not progress.
  if (bytes) {
    progress_.sent += int64_t(bytes);
    if (onProgress_) onProgress_(progress_);
  }
  pump();
}

void FileSender::pump() {
  if (ending_ || failed_) return;
  if (cancelled_) {
    if (inFlight_ == 0) sendEnd(Bytes{0x01}, Outcome::cancelled);
    return;
  }
  // A 600 KiB file leaves as pieces of 256, 256 and 88 KiB, all queued at once; larger files
  // refill as answers return.
  while (inFlight_ < kPiecesInFlight && readOffset_ < progress_.total) {
    Bytes piece(size_t(std::min<int64_t>(kPieceBytes, progress_.total - readOffset_)));
    const auto got = ::pread(fd_, piece.data(), piece.size(), readOffset_);
    if (got <= 0) {
      // The file shrank or cannot be read: tell the host to drop what it has.
      failed_ = true;
      const auto why = got < 0 ? std::string(std::strerror(errno)) : std::string("tệp ngắn lại");
      // The drop marker goes without a handler; finish() reports the failure now.
      send_(StreamMessage::fileEnd, Bytes{0x01}, {});
      return finish(Outcome::failed, "không đọc được tệp " + path_.string() + ": " + why);
    }
    piece.resize(size_t(got));
    readOffset_ += got;
    ++inFlight_;
    send_(StreamMessage::fileData, std::move(piece), [weak = weak_from_this(), bytes = size_t(got)](bool ok) {
      if (auto self = weak.lock())
        boost::asio::post(self->strand_, [self, ok, bytes] { self->pieceDone(ok, bytes); });
    });
  }
  // Reached when the last piece's answer arrives; an empty file ends right after the header's
  // answer.
  if (inFlight_ == 0 && readOffset_ >= progress_.total) sendEnd({}, Outcome::sent);
}

void FileSender::sendEnd(Bytes payload, Outcome outcome) {
  // Set before sending, so that a cancel or a later pump() cannot queue a second fileEnd.
  ending_ = true;
  send_(StreamMessage::fileEnd, std::move(payload), [weak = weak_from_this(), outcome](bool ok) {
    if (auto self = weak.lock())
      boost::asio::post(self->strand_, [self, ok, outcome] {
        if (ok)
          self->finish(outcome);
        else
          self->finish(Outcome::failed, "phiên đã đứt khi đang gửi tệp " + self->path_.filename().string());
      });
  });
}

void FileSender::finish(Outcome outcome, std::string why) {
  if (outcome == Outcome::failed) failed_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // exchange empties onFinish_ first, so a later failure cannot report a second outcome.
  if (auto done = std::exchange(onFinish_, nullptr)) done(outcome, std::move(why));
}

}  // namespace lumora
