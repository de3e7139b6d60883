# The tray panel: its views, toasts, tray icon and the desktop hooks.
add_library(lumora_panel STATIC PanelStyle.cpp PanelBridge.cpp ExpandableCard.cpp ModePicker.cpp SessionCard.cpp
  MachineCards.cpp WakeCard.cpp SharingTile.cpp HostView.cpp ControllerView.cpp SettingsPage.cpp LegalPage.cpp Toast.cpp TrayIcon.cpp
  PanelWindow.cpp DesktopHooks.cpp PanelShell.cpp)
target_link_libraries(lumora_panel PUBLIC lumora_panel_logic lumora_app lumora_host lumora_devices lumora_shortcuts
  lumora_remote_screen lumora_x11_hotkey lumora_xdg Qt6::Widgets)
target_compile_definitions(lumora_panel PRIVATE LUMORA_VERSION="${PROJECT_VERSION}")
set_target_properties(lumora_panel PROPERTIES AUTOMOC ON)
