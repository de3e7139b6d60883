/*
 * Decides mains power by scanning the supply entries under the given sysfs root: any online mains
 * or USB supply means AC, and a machine without a system battery also counts as AC.
 */
#include "platform/linux/SysfsPowerSupply.h"

#include <fstream>

namespace lumora {

namespace {

// Gives an empty string when the file is missing or unreadable, so an absent attribute never
// matches a type name or "1".
std::string firstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

SysfsPowerSupply::SysfsPowerSupply(std::filesystem::path sysRoot)
    : folder_(std::move(sysRoot) / "class" / "power_supply") {}

bool SysfsPowerSupply::onACPower() {
  bool battery = false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    const auto type = firstLine(entry.path() / "type");
    if (type == "Mains" || type == "USB") {
      if (firstLine(entry.path() / "online") == "1") return true;
    } else if (type == "Battery") {
      // A peripheral's battery (a mouse, "scope" Device) says nothing about this machine.
      if (firstLine(entry.path() / "scope") != "Device") battery = true;
    }
  }
  return !battery;
}

}  // namespace lumora
