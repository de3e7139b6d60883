#pragma once
#include <stdexcept>
#include <string_view>

#include "core/Bytes.h"
#include "core/Crypto.h"

namespace lumora::test {

// Hex text to bytes; spaces, colons and line breaks are ignored so that
// vectors can be pasted in the layout the documents print them.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ' || c == ':' || c == '\n') continue;
    else throw std::invalid_argument("not hex");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(uint8_t(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex length");
  return out;
}

inline crypto::Key32 key32(std::string_view text) {
  Bytes raw = hex(text);
  if (raw.size() != 32) throw std::invalid_argument("not 32 bytes");
  crypto::Key32 key{};
  std::copy(raw.begin(), raw.end(), key.begin());
  return key;
}

inline Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace lumora::test
