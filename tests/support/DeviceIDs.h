#pragma once
#include <string>
#include <string_view>

#include "identity/DeviceIdentity.h"

namespace lumora::test {

// A valid device ID: the eight-digit payload and its check digit.
inline std::string validDeviceID(std::string_view payload = "12345678") {
  return std::string(payload) + std::to_string(DeviceIdentity::luhnCheckDigit(payload));
}

}  // namespace lumora::test
