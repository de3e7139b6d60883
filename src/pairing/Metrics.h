#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace lumora::pairing {

struct MetricsSnapshot {
  size_t connectedHosts = 0;
  double callsPerSecond = 0;
  uint64_t calls = 0;
  size_t splicedSessions = 0;  // open now
  uint64_t sessionsSpliced = 0;
  uint64_t bytesRelayed = 0;
  bool draining = false;
  std::map<std::string, uint64_t> errors;  // by kind
};

// The Prometheus text exposition of a snapshot.
std::string metricsText(const MetricsSnapshot& s);

// A counter's rate over the last `window`, from samples taken as time passes.
class RateWindow {
 public:
  explicit RateWindow(std::chrono::seconds window = std::chrono::seconds(10)) : window_(window) {}
  void sample(std::chrono::steady_clock::time_point now, uint64_t total);
  double perSecond() const;

 private:
  std::chrono::seconds window_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> samples_;
};

}  // namespace lumora::pairing
