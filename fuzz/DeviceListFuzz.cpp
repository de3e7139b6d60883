// devices.json as read at start-up: any bytes must decode to a list or to
// nothing, and a decoded list must survive being written and read again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "devices/RemoteDevice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = lumora::RemoteDevice::decodeList(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!decoded) return 0;
  auto again = lumora::RemoteDevice::decodeList(lumora::RemoteDevice::encodeList(*decoded));
  if (!again || again->size() != decoded->size()) std::abort();
  return 0;
}
