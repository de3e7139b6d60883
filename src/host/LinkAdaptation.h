#pragma once
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "host/HostDesktop.h"
#include "host/ScreenEncoder.h"

namespace lumora {

// The controller's `linkProfile` report; every key is required.
struct LinkProfile {
  bool cell = false;
  bool constrained = false;
  std::string mode;
  bool hevc = false;
  bool localCursor = false;
  static std::optional<LinkProfile> parse(std::span<const uint8_t> payload);
};

// One of the four fixed encoder profiles.
struct ProfileChoice {
  int width = 1920;
  int fps = 30;
  int keyframeIntervalSeconds = 4;
  bool grey = false;
  int bitrateCap = 3'000'000;
  std::string label;
};

ProfileChoice chooseProfile(const LinkProfile& profile);
// The lowest bitrate the adaptation goes down to under a ceiling.
int adaptationFloor(int cap);
// One 2-second step: down ×0.6 on a backlog, up ×1.25 when the path is clear.
int nextBitrate(int64_t pendingBytes, int current, int cap);

// Fits the stream to the link: the controller's profile picks the encoder
// settings and ceiling; every tick moves the bitrate between floor and ceiling
// by the send backlog. It alone sets the encoder's bitrate. Called on the
// server's strand.
class LinkAdaptation final : public HostLink {
 public:
  static constexpr int64_t kBacklogHigh = 300'000;
  static constexpr int64_t kBacklogLow = 40'000;
  static constexpr int kIdleBitrate = 3'000'000;
  static constexpr int kStartBitrate = 2'000'000;

  explicit LinkAdaptation(std::shared_ptr<LinkEncoder> encoder) : encoder_(std::move(encoder)) {}
  void sessionStarted() override;
  void sessionEnded() override;
  void applyProfile(std::span<const uint8_t> payload, LinkState& state) override;
  void adapt(LinkState& state) override;

  int currentBitrate() const { return currentBitrate_; }
  int bitrateCap() const { return bitrateCap_; }

 private:
  void setBitrate(int bitsPerSecond);

  std::shared_ptr<LinkEncoder> encoder_;
  int currentBitrate_ = kIdleBitrate;
  int bitrateCap_ = kIdleBitrate;
};

}  // namespace lumora
