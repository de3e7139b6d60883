#pragma once
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace lumora::test {

// A private Xvfb server the test starts and stops itself. `name()` is the
// DISPLAY value (":N"); empty when Xvfb could not start.
class XvfbDisplay {
 public:
  // `extraArgs` go to Xvfb after the defaults (e.g. "-extension", "XTEST").
  explicit XvfbDisplay(int width = 1920, int height = 1080, int depth = 24,
                       const std::vector<std::string>& extraArgs = {});
  const std::string& name() const { return name_; }
  bool ok() const { return !name_.empty(); }
  ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string name_;
};

}  // namespace lumora::test
