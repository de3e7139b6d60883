#pragma once
#include "host/HostDesktop.h"

namespace lumora {

// The interface of /proc/net/route's default route, with its address and
// hardware address from the interface list. Read at each call, so a change of
// network shows in the next hello.
class SystemNetwork final : public HostNetwork {
 public:
  std::optional<LocalInterface> primary() override;
};

}  // namespace lumora
