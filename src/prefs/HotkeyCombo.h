#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lumora {

// The three system-wide combinations that can bring the panel forward. The raw
// values are what the preferences store. `key` is the wire virtual key code
// and `mods` the wire modifier bits (0x01 Super, 0x02 Alt, 0x04 Control), which
// the hotkey grabber maps onto the X keyboard.
enum class HotkeyCombo { ctrlOptM, ctrlOptX, ctrlCmdM };

struct HotkeyComboInfo {
  HotkeyCombo combo;
  std::string_view rawValue;
  std::string_view label;
  uint16_t key;
  uint8_t mods;
};

// In the order the settings picker lists them.
const std::array<HotkeyComboInfo, 3>& hotkeyCombos();
const HotkeyComboInfo& hotkeyComboInfo(HotkeyCombo combo);
// Nothing for an unknown or empty text.
std::optional<HotkeyCombo> hotkeyComboFromRaw(std::string_view raw);

}  // namespace lumora
