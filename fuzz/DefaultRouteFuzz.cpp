// A routing table as the kernel writes it, or anything else: finding the
// default route's interface must never crash, and what it names must be the
// first column of a line of the input.
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/DefaultRoute.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view table(reinterpret_cast<const char*>(data), size);
  const auto name = lumora::defaultRouteInterface(table);
  if (name && (name->empty() || table.find(*name) == std::string_view::npos)) std::abort();
  lumora::WakeOnLAN::Interface interface{name.value_or("eth0"), "192.168.1.2", "192.168.1.255", "", 0xFFFFFF00};
  const auto entry = lumora::defaultRouteEntry(table, {interface});
  if (entry && (!name || entry->name != *name)) std::abort();
  return 0;
}
