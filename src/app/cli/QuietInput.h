#pragma once
#include <string>

namespace lumora::cli {

// One line of standard input; on a terminal `prompt` is shown and the typing
// is not echoed. Secrets come this way, never on the command line (others see that).
std::string readLineQuietly(const std::string& prompt);
// The 6-digit code, for a command given "-" (or no code) instead of one.
std::string readCodeFromInput();

}  // namespace lumora::cli
