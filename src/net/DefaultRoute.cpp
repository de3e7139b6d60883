/*
 * Scans a /proc/net/route style table line by line and keeps only default routes that are up. It
 * picks the one with the lowest metric, then looks up its interface by name in a given list.
 */
#include "net/DefaultRoute.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

namespace lumora {

namespace {

std::optional<uint32_t> hex(std::string_view text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // The whole column must be hex digits: "", "0x10" and "1G" give nothing, while "0064" gives 100.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> columns(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    // Runs of spaces, tabs or carriage returns separate the columns; empty pieces are never
    // produced.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<std::string> defaultRouteInterface(std::string_view table) {
  constexpr uint32_t kRouteUp = 0x1;
  std::optional<std::string> best;
  uint32_t bestMetric = std::numeric_limits<uint32_t>::max();
  bool header = true;
  while (!table.empty()) {
    const size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    // Only the first line is skipped as the header.
    if (std::exchange(header, false)) continue;
    const auto c = columns(line);
    if (c.size() < 8) continue;
    const auto destination = hex(c[1]), flags = hex(c[3]), metric = hex(c[6]), mask = hex(c[7]);
    if (!destination || !flags || !metric || !mask) continue;
    // Destination and mask both 0 mark a default route; flag bit 0x1 means it is up.
    if (*destination != 0 || *mask != 0 || !(*flags & kRouteUp)) continue;
    // Strict < keeps the first of equal metrics; eth0 at 100 and wlan0 at 600 give eth0.
    if (!best || *metric < bestMetric) {
      best = std::string(c[0]);
      bestMetric = *metric;
    }
  }
  return best;
}

std::optional<WakeOnLAN::Interface> defaultRouteEntry(std::string_view table,
                                                      const std::vector<WakeOnLAN::Interface>& interfaces) {
  const auto name = defaultRouteInterface(table);
  if (!name) return std::nullopt;
  // The first interface with that name is returned; no match gives nothing.
  for (const auto& i : interfaces)
    if (i.name == *name) return i;
  return std::nullopt;
}

}  // namespace lumora
