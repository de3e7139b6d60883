#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "host/DisplaySystem.h"

namespace lumora {

// The displays of an X screen through XRandR: each connected output with a
// CRTC is an active display, in the order of the screen's resources; the
// primary output is the main one (the first, when none is primary). An
// output mirrors when it shows the main output's picture from its origin.
// A configuration sets CRTCs and the screen size around them.
class XRandrDisplays final : public DisplaySystem {
 public:
  explicit XRandrDisplays(std::string display = {});
  ~XRandrDisplays() override;

  std::vector<SystemDisplay> displays() override;
  std::optional<uint32_t> mainDisplay() override;
  std::unique_ptr<DisplayConfiguration> begin() override;

  struct Connection;

 private:
  std::string display_;
  std::shared_ptr<Connection> connection_;
};

}  // namespace lumora
