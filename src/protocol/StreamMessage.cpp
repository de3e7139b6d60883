/*
 * Turns a StreamMessage into the text of its case name for log lines. Each enumerator has a case
 * returning a string literal, so the returned view never dangles. A value matching no case falls
 * through to "?".
 */
#include "protocol/StreamMessage.h"

namespace lumora {

// The switch has no default, so a value cast from a byte that matches no case skips it and reaches
// the final return. An enumerator added to the header without a case here prints as "?".
std::string_view nameOf(StreamMessage type) {
  switch (type) {
    case StreamMessage::hello: return "hello";
    case StreamMessage::parameters: return "parameters";
    case StreamMessage::frame: return "frame";
    case StreamMessage::pong: return "pong";
    case StreamMessage::challenge: return "challenge";
    case StreamMessage::authFailed: return "authFailed";
    case StreamMessage::appList: return "appList";
    case StreamMessage::kicked: return "kicked";
    case StreamMessage::auth: return "auth";
    case StreamMessage::mouseMove: return "mouseMove";
    case StreamMessage::mouseButton: return "mouseButton";
    case StreamMessage::scroll: return "scroll";
    case StreamMessage::keyEvent: return "keyEvent";
    case StreamMessage::ping: return "ping";
    case StreamMessage::requestIDR: return "requestIDR";
    case StreamMessage::text: return "text";
    case StreamMessage::selectDisplay: return "selectDisplay";
    case StreamMessage::modifiers: return "modifiers";
    case StreamMessage::clipboard: return "clipboard";
    case StreamMessage::action: return "action";
    case StreamMessage::authProof: return "authProof";
    case StreamMessage::encrypted: return "encrypted";
    case StreamMessage::requestApps: return "requestApps";
    case StreamMessage::appCommand: return "appCommand";
    case StreamMessage::linkProfile: return "linkProfile";
    case StreamMessage::windowCommand: return "windowCommand";
    case StreamMessage::fileStart: return "fileStart";
    case StreamMessage::fileData: return "fileData";
    case StreamMessage::fileEnd: return "fileEnd";
    case StreamMessage::pakeProof: return "pakeProof";
  }
  // Reached only by a value outside the enum, such as static_cast<StreamMessage>(9).
  // streamMessageFromCode never yields one, but a direct cast can.
  return "?";
}

}  // namespace lumora
