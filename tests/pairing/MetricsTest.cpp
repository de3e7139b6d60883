/*
 * Tests the metrics code in two parts. metricsText turns a MetricsSnapshot into Prometheus text
 * exposition, with one "# TYPE" line per family and the error counts split by a kind label.
 * RateWindow turns a counter sampled once a second into a per-second rate that counts only samples
 * inside its window, so an old jump drops out.
 */
#include "pairing/Metrics.h"

#include <gtest/gtest.h>

namespace lumora::pairing {
namespace {

using namespace std::chrono_literals;

TEST(Metrics, TextHasEachFamilyTypedOnceAndErrorsByKind) {
  MetricsSnapshot s;
  s.connectedHosts = 3;
  s.callsPerSecond = 1.5;
  s.calls = 42;
  s.splicedSessions = 2;
  s.sessionsSpliced = 7;
  s.bytesRelayed = 123456789012ull;
  // The second kind holds a space, a quote and a brace, and each is expected to come out as an
  // underscore: "bad kind\"}" becomes "bad_kind__".
  s.errors = {{"rate_limit", 4}, {"bad kind\"}", 1}};
  const auto text = metricsText(s);
  // The rate prints with three decimals (1.5 gives "1.500"). draining is never set on the snapshot
  // and is expected as 0.
  for (const char* line : {"lumora_pairing_connected_hosts 3\n", "lumora_pairing_calls_per_second 1.500\n",
                           "lumora_pairing_calls_total 42\n", "lumora_pairing_spliced_sessions 2\n",
                           "lumora_pairing_sessions_spliced_total 7\n",
                           "lumora_pairing_relayed_bytes_total 123456789012\n", "lumora_pairing_draining 0\n",
                           "# TYPE lumora_pairing_errors_total counter\n",
                           "lumora_pairing_errors_total{kind=\"rate_limit\"} 4\n",
                           // A kind that would break the label is made harmless.
                           "lumora_pairing_errors_total{kind=\"bad_kind__\"} 1\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // Eight families: connected hosts, calls per second, calls, spliced sessions, sessions spliced,
  // relayed bytes, draining and errors. The errors family has two labelled samples but must still
  // be typed only once.
  size_t types = 0;
  // Resuming at at + 1 keeps the search from finding the same "# TYPE" again.
  for (size_t at = text.find("# TYPE"); at != std::string::npos; at = text.find("# TYPE", at + 1)) ++types;
  EXPECT_EQ(types, 8u);
  EXPECT_EQ(text.back(), '\n');
}

TEST(Metrics, RateCoversOnlyTheLastWindow) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  // The server samples once a second; `counter(second)` is the total then.
  struct Case {
    const char* what;
    int seconds;
    uint64_t (*counter)(int);
    double perSecond;
  };
  // Window 10 s. "steady" grows 5 a second, so it gives 5. "old burst" jumps by 1000 between
  // seconds 0 and 1, then grows by 2; after 30 samples that jump is outside the last 10 s, so it
  // gives 2. With zero or one sample there is no interval to measure, and a flat counter gives 0.
  const Case cases[] = {
      {"no samples", 0, [](int) -> uint64_t { return 0; }, 0},
      {"one sample", 1, [](int) -> uint64_t { return 5; }, 0},
      {"steady", 30, [](int s) -> uint64_t { return 5u * s; }, 5},
      {"an old burst has left the window", 30, [](int s) -> uint64_t { return (s >= 1 ? 1000u : 0u) + 2u * s; }, 2},
      {"nothing new", 30, [](int) -> uint64_t { return 7; }, 0},
  };
  for (const auto& c : cases) {
    RateWindow window(10s);
    for (int s = 0; s < c.seconds; ++s) window.sample(t0 + std::chrono::seconds(s), c.counter(s));
    // Each case gets a fresh window, so samples never carry over between cases.
    EXPECT_DOUBLE_EQ(window.perSecond(), c.perSecond) << c.what;
  }
}

}  // namespace
}  // namespace lumora::pairing
