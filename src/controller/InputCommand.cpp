/*
 * Parses one typed line of scripted input into an InputCommand and carries it out through a
 * StreamClient. parseInputCommand checks that the line is UTF-8, splits it on spaces and branches
 * on the first word. Each verb checks its own word count and numbers, and the result is either the
 * command or an error text that quotes the whole line. perform turns each kind into one or more
 * client sends. A shortcut name missing from the catalog is the only error perform returns.
 */
#include "controller/InputCommand.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "controller/RemoteApps.h"
#include "controller/ShortcutCatalog.h"
#include "controller/StreamClient.h"
#include "protocol/Payload.h"

namespace lumora {

namespace {

// Only the space character separates words, so a tab stays inside a word. Runs of spaces give no
// empty words: "move  0.5 1" yields "move", "0.5", "1", and a line of nothing but spaces yields
// none.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t end = i;
    while (end < text.size() && text[end] != ' ') ++end;
    if (end > i) out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// The word counts only when from_chars uses every character and the value is finite. So "0.5x" is
// rejected, and so are "inf" and "nan", which parse but fail isfinite. A value beyond float's
// range sets an error code and is rejected too.
std::optional<float> number(std::string_view word) {
  float value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The word is read as unsigned long and then range-checked against T. "256" fails for uint8_t, and
// "-1" fails because from_chars reads no sign into an unsigned type.
template <typename T>
std::optional<T> whole(std::string_view word) {
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size() || value > std::numeric_limits<T>::max())
    return std::nullopt;
  return static_cast<T>(value);
}

std::optional<bool> side(std::string_view word) {
  if (word == "left") return false;
  if (word == "right") return true;
  return std::nullopt;
}

}  // namespace

// Every rejection returns the same message, with the full original line appended.
std::variant<InputCommand, std::string> parseInputCommand(std::string_view text) {
  const auto bad = [&] { return std::string("thao tác không hợp lệ: ") + std::string(text); };
  if (!isValidUtf8({reinterpret_cast<const uint8_t*>(text.data()), text.size()})) return bad();
  const auto w = words(text);
  if (w.empty()) return bad();
  const auto verb = w[0];
  InputCommand command;
  // Text, shortcut and action take the rest of the line as it was typed.
  const auto rest = [&] {
    // The offset just past the verb inside the original text. substr(at + 1) skips exactly one
    // separator, so "text  hi" keeps " hi" with its extra space. A verb that ends the line gives
    // an empty string.
    const auto at = size_t(verb.data() - text.data()) + verb.size();
    return at < text.size() ? std::string(text.substr(at + 1)) : std::string();
  };
  using Kind = InputCommand::Kind;
  if (verb == "move" || verb == "scroll") {
    command.kind = verb == "move" ? Kind::move : Kind::scroll;
    // move takes exactly two numbers. scroll may add a third word, a phase from 0 to 255.
    const size_t most = command.kind == Kind::move ? 3 : 4;
    if (w.size() < 3 || w.size() > most) return bad();
    auto x = number(w[1]), y = number(w[2]);
    if (!x || !y) return bad();
    command.x = *x, command.y = *y;
    if (w.size() == 4) {
      auto phase = whole<uint8_t>(w[3]);
      if (!phase) return bad();
      command.phase = *phase;
    }
  } else if (verb == "down" || verb == "up" || verb == "click") {
    command.kind = verb == "down" ? Kind::down : verb == "up" ? Kind::up : Kind::click;
    // Exactly one word after the verb, and it must be "left" or "right"; "click" alone is
    // rejected.
    auto right = w.size() == 2 ? side(w[1]) : std::nullopt;
    if (!right) return bad();
    command.right = *right;
  } else if (verb == "key") {
    command.kind = Kind::key;
    auto code = w.size() == 2 ? whole<uint16_t>(w[1]) : std::nullopt;
    if (!code) return bad();
    command.key = *code;
  } else if (verb == "mods") {
    command.kind = Kind::mods;
    auto bits = w.size() == 2 ? whole<uint8_t>(w[1]) : std::nullopt;
    if (!bits) return bad();
    command.mods = *bits;
  } else if (verb == "text" || verb == "shortcut" || verb == "action") {
    command.kind = verb == "text" ? Kind::text : verb == "shortcut" ? Kind::shortcut : Kind::action;
    command.text = rest();
    // text may hold any number of words. shortcut and action take exactly one word after the verb.
    // An empty remainder is rejected for all three.
    if (command.text.empty() || (command.kind != Kind::text && w.size() != 2)) return bad();
  } else if (verb == "app") {
    command.kind = Kind::app;
    // "app all" becomes the command name "captureAll" with an empty target. The other app verbs
    // need exactly one ID word.
    if (w.size() == 2 && w[1] == "all") {
      command.text = "captureAll";
    } else if (w.size() == 3 && (w[1] == "launch" || w[1] == "focus" || w[1] == "quit" || w[1] == "capture")) {
      command.text = std::string(w[1]);
      command.target = std::string(w[2]);
    } else {
      return bad();
    }
  } else if (verb == "window") {
    command.kind = Kind::window;
    // The snap position is passed on as typed. move and resize need two finite numbers, which land
    // in x and y.
    if (w.size() == 3 && w[1] == "snap") {
      command.text = "snap";
      command.target = std::string(w[2]);
    } else if (w.size() == 4 && (w[1] == "move" || w[1] == "resize")) {
      auto x = number(w[2]), y = number(w[3]);
      if (!x || !y) return bad();
      command.text = std::string(w[1]);
      command.x = *x, command.y = *y;
    } else {
      return bad();
    }
  } else {
    return bad();
  }
  return command;
}

std::optional<std::string> perform(const InputCommand& command, StreamClient& client) {
  using Kind = InputCommand::Kind;
  switch (command.kind) {
    case Kind::move:
      client.sendMouseMove(command.x, command.y);
      break;
    case Kind::down:
    case Kind::up:
      client.sendMouseButton(command.right, command.kind == Kind::down);
      break;
    // A click is a press followed at once by a release of the same button.
    case Kind::click:
      client.sendMouseButton(command.right, true);
      client.sendMouseButton(command.right, false);
      break;
    case Kind::scroll:
      client.sendScroll(command.x, command.y,
                        command.phase ? std::optional<ScrollPhase>(ScrollPhase(*command.phase)) : std::nullopt);
      break;
    // The key goes down and then up. Modifiers are left as they are, and the mods verb sets them.
    case Kind::key:
      client.sendKey(command.key, true);
      client.sendKey(command.key, false);
      break;
    case Kind::mods:
      client.sendModifiers(command.mods);
      break;
    case Kind::text:
      client.sendText(command.text);
      break;
    case Kind::action:
      client.sendAction(command.text);
      break;
    case Kind::shortcut:
      // Every group is searched in catalog order, and the first entry whose nameKey matches the
      // text is sent.
      for (const auto& group : ShortcutCatalog::groups())
        for (const auto& item : group.items)
          if (item.nameKey == command.text) {
            ShortcutCatalog::send(item, client);
            return std::nullopt;
          }
      return "không có phím tắt " + command.text;
    case Kind::app:
      client.send(StreamMessage::appCommand, appCommandPayload(command.text, command.target));
      break;
    case Kind::window:
      // snap carries the position and zeros. move and resize carry x and y with an empty position.
      // windowCommandPayload uses only the fields that belong to the command name.
      client.send(StreamMessage::windowCommand, command.text == "snap"
                                                    ? windowCommandPayload(command.text, 0, 0, command.target)
                                                    : windowCommandPayload(command.text, command.x, command.y, ""));
      break;
  }
  return std::nullopt;
}

}  // namespace lumora
