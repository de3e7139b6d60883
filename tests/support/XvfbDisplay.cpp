/*
 * Starts Xvfb with the given screen and reads back the display number it reports.
 */
#include "support/XvfbDisplay.h"

namespace lumora::test {

XvfbDisplay::XvfbDisplay(int width, int height, int depth, const std::vector<std::string>& extraArgs) {
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  // -displayfd picks a free display number and prints it on standard output.
  std::vector<std::string> args{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp",
                                "-noreset", "+extension", "RANDR", "+extension", "XTEST", "+extension", "DAMAGE",
                                "+extension", "XFIXES", "+extension", "MIT-SHM"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  process_ = std::make_unique<ChildProcess>(args);
  // Reads up to 50 lines, each within 10 s, and takes the first all-digit one: "3" gives ":3". If
  // none comes, name_ stays empty.
  for (int i = 0; i < 50; ++i) {
    auto line = process_->readLine(std::chrono::seconds(10));
    if (!line) break;
    if (!line->empty() && line->find_first_not_of("0123456789") == std::string::npos) {
      name_ = ":" + *line;
      break;
    }
  }
}

}  // namespace lumora::test
