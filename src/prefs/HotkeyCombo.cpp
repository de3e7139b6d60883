/*
 * Holds the fixed table of the three panel hotkeys and looks entries up by enum value or by stored
 * raw text. Both lookups scan the table in picker order.
 */
#include "prefs/HotkeyCombo.h"

namespace lumora {

const std::array<HotkeyComboInfo, 3>& hotkeyCombos() {
  // Built once on first call, so the returned reference stays valid for the rest of the program.
  static const std::array<HotkeyComboInfo, 3> combos{{
      {HotkeyCombo::ctrlOptM, "ctrl-opt-m", "Ctrl+Alt+M", 46, 0x04 | 0x02},
      {HotkeyCombo::ctrlOptX, "ctrl-opt-x", "Ctrl+Alt+X", 7, 0x04 | 0x02},
      {HotkeyCombo::ctrlCmdM, "ctrl-cmd-m", "Ctrl+Super+M", 46, 0x04 | 0x01},
  }};
  return combos;
}

const HotkeyComboInfo& hotkeyComboInfo(HotkeyCombo combo) {
  for (const auto& info : hotkeyCombos())
    if (info.combo == combo) return info;
  // Reached only for a value outside the three enumerators; it falls back to the first entry,
  // ctrl-opt-m, instead of failing.
  return hotkeyCombos().front();
}

std::optional<HotkeyCombo> hotkeyComboFromRaw(std::string_view raw) {
  for (const auto& info : hotkeyCombos())
    if (info.rawValue == raw) return info.combo;
  return std::nullopt;
}

}  // namespace lumora
