#pragma once
#include <memory>
#include <string>

#include "identity/DeviceIdentity.h"
#include "support/RawPeer.h"

namespace lumora::test {

// A hand-driven host: everything the client sends is visible, and the host
// can send what a real one never would.
class HandHost {
 public:
  explicit HandHost(DeviceIdentity& id, std::string passcode) : identity(id), passcode(std::move(passcode)) {}

  bool accept(test::RawListener& listener) {
    peer = listener.accept();
    return peer != nullptr;
  }
  // Sends the challenge (offering CPace, as our host does) and checks the
  // proof; keys are set on success.
  bool handshake() {
    auto begun = StreamSecurity::beginPakeHandshake(static_cast<uint16_t>(identity.tag()), *identity.signingKey(),
                                                    passcode, identity.id());
    if (!begun || !peer->sendPlain(StreamMessage::challenge, begun->encoded)) return false;
    auto proofFrame = peer->next();
    if (!proofFrame || proofFrame->type != StreamMessage::pakeProof) return false;
    auto proof = StreamSecurity::parsePakeProof(proofFrame->payload);
    if (!proof) return false;
    auto outcome = StreamSecurity::verifyPakeProof(begun->encoded, begun->ephPrivate, *begun->pakeScalar, *proof,
                                                   passcode, identity.id());
    if (outcome.verdict != StreamSecurity::ProofVerdict::match) return false;
    peer->sealer.emplace(outcome.keys.hostToController);
    peer->opener.emplace(outcome.keys.controllerToHost);
    return true;
  }

  DeviceIdentity& identity;
  std::string passcode;
  std::unique_ptr<test::RawPeer> peer;
};

}  // namespace lumora::test
