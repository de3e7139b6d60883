#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lumora {

class StreamClient;

// One scripted input step, as a person types it on the command line:
//   move X Y · down|up|click left|right · scroll DX DY [PHASE] · key CODE
//   mods BITS · text STRING · shortcut NAMEKEY · action NAME
//   app launch|focus|quit|capture ID · app all
//   window snap POSITION · window move DX DY · window resize DW DH
struct InputCommand {
  enum class Kind { move, down, up, click, scroll, key, mods, text, shortcut, action, app, window };
  Kind kind = Kind::move;
  float x = 0, y = 0;               // move: fractions; scroll: distances
  bool right = false;               // down, up, click
  std::optional<uint8_t> phase;     // scroll
  uint16_t key = 0;                 // key
  uint8_t mods = 0;                 // mods
  std::string text;                 // text, shortcut, action; app and window: the command name
  std::string target;               // app: the application ID; window snap: the position
};

// The step, or why the text is not one.
std::variant<InputCommand, std::string> parseInputCommand(std::string_view text);

// Sends the step's messages through the client; a shortcut name that is not
// in the catalog is the error text.
std::optional<std::string> perform(const InputCommand& command, StreamClient& client);

}  // namespace lumora
