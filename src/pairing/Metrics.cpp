/*
 * Renders a MetricsSnapshot in the Prometheus text format: one HELP, TYPE and value block per
 * metric, then one labelled series per error kind. It also implements RateWindow, which keeps
 * timestamped counter totals in a deque and turns them into a per-second rate over a sliding
 * window.
 */
#include "pairing/Metrics.h"

#include <cctype>
#include <cstdio>

namespace lumora::pairing {
namespace {

// Error kinds are server-chosen words; anything else would break the format.
std::string label(const std::string& kind) {
  std::string out;
  // Any character other than a letter, digit or underscore becomes an underscore, so "bad-request"
  // is written as bad_request and no quote or newline can end the label.
  for (char c : kind) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
  return out;
}

void metric(std::string& out, const char* name, const char* type, const char* help, const std::string& value) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " + value +
         "\n";
}

}  // namespace

std::string metricsText(const MetricsSnapshot& s) {
  std::string out;
  char rate[32];
  // Three decimals, so 2.5 calls per second prints as 2.500.
  std::snprintf(rate, sizeof rate, "%.3f", s.callsPerSecond);
  metric(out, "lumora_pairing_connected_hosts", "gauge", "Hosts linked to this instance.",
         std::to_string(s.connectedHosts));
  metric(out, "lumora_pairing_calls_per_second", "gauge", "Calls over the last ten seconds, per second.", rate);
  metric(out, "lumora_pairing_calls_total", "counter", "Calls received.", std::to_string(s.calls));
  metric(out, "lumora_pairing_spliced_sessions", "gauge", "Sessions spliced here and still open.",
         std::to_string(s.splicedSessions));
  metric(out, "lumora_pairing_sessions_spliced_total", "counter", "Sessions spliced since start.",
         std::to_string(s.sessionsSpliced));
  metric(out, "lumora_pairing_relayed_bytes_total", "counter", "Session bytes relayed.",
         std::to_string(s.bytesRelayed));
  metric(out, "lumora_pairing_draining", "gauge", "1 while the instance drains.", s.draining ? "1" : "0");
  out += "# HELP lumora_pairing_errors_total Refusals and failures by kind.\n# TYPE lumora_pairing_errors_total counter\n";
  for (const auto& [kind, count] : s.errors)
    out += "lumora_pairing_errors_total{kind=\"" + label(kind) + "\"} " + std::to_string(count) + "\n";
  return out;
}

void RateWindow::sample(std::chrono::steady_clock::time_point now, uint64_t total) {
  samples_.emplace_back(now, total);
  while (samples_.size() > 1 && now - samples_[1].first >= window_) samples_.pop_front();
}

double RateWindow::perSecond() const {
  if (samples_.size() < 2) return 0;
  const auto& [t0, n0] = samples_.front();
  const auto& [t1, n1] = samples_.back();
  const double seconds = std::chrono::duration<double>(t1 - t0).count();
  // The rate is the change in total between the oldest and newest samples; 100 at 0 s and 150 at
  // 10 s gives 5 per second. Equal timestamps give 0 instead of dividing by zero.
  return seconds > 0 ? static_cast<double>(n1 - n0) / seconds : 0;
}

}  // namespace lumora::pairing
