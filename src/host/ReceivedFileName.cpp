#include "host/ReceivedFileName.h"

namespace lumora {
namespace {

// Position of the dot before the extension, or npos: a leading dot (".bashrc")
// and a trailing one do not start an extension.
size_t extensionDot(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::string::npos;
  return dot;
}

// The longest prefix of `text` of at most `bytes` bytes that ends on a UTF-8 boundary.
std::string utf8Prefix(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

std::string sanitizedFileName(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string result;
  result.reserve(name.size());
  for (char ch : name) {
    const auto byte = static_cast<unsigned char>(ch);
    result += (byte < 0x20 || byte == 0x7F) ? '_' : ch;
  }
  if (result.empty() || result == "." || result == "..") return "lumra-file";
  if (result.size() > kMaxFileNameBytes) {
    const auto dot = extensionDot(result);
    const std::string extension = dot == std::string::npos ? "" : result.substr(dot);
    if (extension.size() < kMaxFileNameBytes / 2)
      result = utf8Prefix(result.substr(0, dot), kMaxFileNameBytes - extension.size()) + extension;
    else
      result = utf8Prefix(result, kMaxFileNameBytes);
  }
  return result;
}

std::string numberedFileName(const std::string& name, int n) {
  const auto suffix = " (" + std::to_string(n) + ")";
  const auto dot = extensionDot(name);
  if (dot == std::string::npos) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

}  // namespace lumora
