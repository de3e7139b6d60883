#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "core/Runtime.h"

namespace lumora {
class StreamClient;
}

namespace lumora::cli {

// Sends the files one after another over the client's session, drawing a
// progress bar with bytes and rate on standard error. Raising `interrupted`
// cancels the file on its way (the host drops it) and sends no more.
// 0 when all went, 4 when one failed, 130 when interrupted.
int sendFiles(Runtime& runtime, StreamClient& client, const std::vector<std::string>& paths,
              const std::atomic<bool>& interrupted);

}  // namespace lumora::cli
