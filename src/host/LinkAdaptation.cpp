/*
 * Turns the controller's link report into encoder settings and then steers the bitrate tick by
 * tick. applyProfile parses the JSON payload and picks one of four fixed profiles. It then sets
 * the ceiling and either leaves the encoder alone, only asks for a keyframe, or restarts it with
 * new settings. adapt then moves currentBitrate_ between adaptationFloor(cap) and the cap
 * according to the send backlog. Every rate change goes through setBitrate, so currentBitrate_ and
 * the encoder's rate move together while an encoder exists.
 */
#include "host/LinkAdaptation.h"

#include <nlohmann/json.hpp>

#include "log/TechLog.h"

namespace lumora {

std::optional<LinkProfile> LinkProfile::parse(std::span<const uint8_t> payload) {
  // Parsing is done without exceptions (the last argument is false): bad JSON gives a discarded
  // value, checked on the next line, rather than a throw.
  auto object = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  // A key that is missing or is not a JSON boolean gives nothing, so a report such as "cell": 1 is
  // rejected as a whole.
  auto flag = [&](const char* key) -> std::optional<bool> {
    auto found = object.find(key);
    if (found == object.end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
  };
  auto cell = flag("cell"), constrained = flag("constrained"), hevc = flag("hevc"), local = flag("localCursor");
  auto mode = object.find("mode");
  // All four flags and a string mode must be present; one missing voids the report, and
  // applyProfile then changes nothing.
  if (!cell || !constrained || !hevc || !local || mode == object.end() || !mode->is_string()) return std::nullopt;
  return LinkProfile{*cell, *constrained, mode->get<std::string>(), *hevc, *local};
}

// Order matters. Mode "high" wins even on a constrained link, and constrained beats "saver".
// "auto" falls to the cellular profile only when cell is set. Any other mode, an unknown string
// included, gets the balanced 3 Mb/s profile.
ProfileChoice chooseProfile(const LinkProfile& profile) {
  if (profile.mode == "high") return {1920, 30, 4, false, 8'000'000, "nét nhất · 1920px 30fps"};
  if (profile.constrained) return {1024, 10, 8, true, 700'000, "dữ liệu thấp · trắng đen · 1024px 10fps"};
  if (profile.mode == "saver" || (profile.mode == "auto" && profile.cell))
    return {1280, 15, 6, true, 1'500'000, "di động · trắng đen · 1280px 15fps"};
  return {1920, 30, 4, false, 3'000'000, "cân bằng · 1920px 30fps"};
}

// Worked values: cap 700 000 gives 300 000; cap 1 500 000 gives 375 000; cap 3 000 000 gives 750
// 000; from 4 800 000 up, for example cap 8 000 000, it stays 1 200 000.
int adaptationFloor(int cap) {
  if (cap < 1'200'000) return 300'000;
  if (cap < 4'800'000) return cap / 4;
  return 1'200'000;
}

// The products are taken in 64 bits so current × 125 cannot overflow int. Example with cap 3 000
// 000 and current 2 000 000: a backlog of 400 000 bytes gives max(750 000, 1 200 000) = 1 200 000.
// A backlog of 10 000 gives min(2 500 000, 3 000 000) = 2 500 000. Anything from 40 000 to 300 000
// keeps 2 000 000.
int nextBitrate(int64_t pendingBytes, int current, int cap) {
  if (pendingBytes > LinkAdaptation::kBacklogHigh)
    return std::max(adaptationFloor(cap), static_cast<int>(static_cast<int64_t>(current) * 6 / 10));
  if (pendingBytes < LinkAdaptation::kBacklogLow)
    return std::min(static_cast<int>(static_cast<int64_t>(current) * 125 / 100), cap);
  return current;
}

// The ceiling returns to the idle value until a profile arrives; starting below it leaves the
// first ticks room to climb.
void LinkAdaptation::sessionStarted() {
  bitrateCap_ = kIdleBitrate;
  setBitrate(kStartBitrate);
}

void LinkAdaptation::sessionEnded() { currentBitrate_ = kIdleBitrate; }

void LinkAdaptation::setBitrate(int bitsPerSecond) {
  currentBitrate_ = bitsPerSecond;
  if (encoder_) encoder_->setBitrate(bitsPerSecond);
}

void LinkAdaptation::applyProfile(std::span<const uint8_t> payload, LinkState& state) {
  auto profile = LinkProfile::parse(payload);
  // An unparsable payload leaves the cap, the rate and the encoder as they were.
  if (!profile) return;
  const auto choice = chooseProfile(*profile);
  bitrateCap_ = choice.bitrateCap;
  logLine(std::string("mã hoá: ") + (profile->hevc ? "HEVC" : "H.264") + " · " + choice.label);
  state.qualityNote = choice.label;
  // A lower ceiling pulls the rate down at once; a higher one is reached only through adapt's
  // ×1.25 steps.
  setBitrate(std::min(currentBitrate_, bitrateCap_));
  if (!encoder_) return;

  const auto current = encoder_->config();
  const uint32_t codec = profile->hevc ? kCodecHEVC : kCodecH264;
  // same compares every setting a restart would change except grayscale, which setGrayscale
  // applies in place just below.
  const bool same = current.width == choice.width && current.fps == choice.fps && current.codec == codec &&
                    current.keyframeIntervalSeconds == choice.keyframeIntervalSeconds &&
                    current.embedCursor == !profile->localCursor;
  const bool greyChanged = current.grayscale != choice.grey;
  encoder_->setGrayscale(choice.grey);
  if (same && !greyChanged) return;

  logLine(std::string("máy khách báo đường truyền: cell=") + (profile->cell ? "true" : "false") +
          " lowdata=" + (profile->constrained ? "true" : "false") + " " + "mode=" + profile->mode +
          " con trỏ=" + (profile->localCursor ? "máy khách tự vẽ" : "nhúng vào hình") + " → " + choice.label);
  // Only grayscale differs: the running encoder is kept and only a keyframe is requested.
  if (same) {
    encoder_->requestKeyframe();
    return;
  }
  ScreenEncoderConfig config;
  config.width = choice.width;
  config.fps = choice.fps;
  // The restarted encoder keeps the adaptation's rate rather than jumping to the ceiling.
  config.bitrate = currentBitrate_;
  config.keyframeIntervalSeconds = choice.keyframeIntervalSeconds;
  config.codec = codec;
  config.grayscale = choice.grey;
  config.embedCursor = !profile->localCursor;
  // The completion holds the encoder weakly, so a pending restart does not keep it alive; if it is
  // gone by then, neither the restarted callback nor the keyframe request runs.
  std::weak_ptr<LinkEncoder> weak = encoder_;
  auto restarted = state.restarted;
  encoder_->restart(config, [weak, restarted] {
    auto encoder = weak.lock();
    if (!encoder) return;
    if (restarted) restarted();
    encoder->requestKeyframe();
  });
}

void LinkAdaptation::adapt(LinkState& state) {
  const int next = nextBitrate(state.pendingBytes, currentBitrate_, bitrateCap_);
  // The encoder is touched only when the step actually moves the rate.
  if (next != currentBitrate_) setBitrate(next);
  // Skipped frames were never encoded, so the stream stays decodable and no keyframe is owed.
  if (state.skippedFrames > 0) {
    logLine("bỏ " + std::to_string(state.skippedFrames) + " khung vì đường tắc " + "(ùn " +
            std::to_string(state.pendingBytes / 1024) + " KB, tốc độ " + std::to_string(next / 1000) + " kbps)");
    // Reset after logging so each skipped frame is reported once.
    state.skippedFrames = 0;
  }
}

}  // namespace lumora
