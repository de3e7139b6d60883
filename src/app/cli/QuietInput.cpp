#include "app/cli/QuietInput.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace lumora::cli {

std::string readLineQuietly(const std::string& prompt) {
  const bool terminal = ::isatty(STDIN_FILENO);
  termios saved{};
  if (terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    std::cerr << prompt << std::flush;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::cerr << std::endl;
  }
  return line;
}

// A passcode on the command line is visible to every user of the machine
// (process list, shell history), so it may come from standard input instead.
std::string readCodeFromInput() { return readLineQuietly("Mã 6 số: "); }

}  // namespace lumora::cli
