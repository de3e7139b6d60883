/*
 * Converts bytes to padded standard Base64 and back. Encoding packs each 3 bytes into a 24-bit
 * value and emits four 6-bit indices. Decoding rejects unknown characters and allows '=' only at
 * the end of the final quartet.
 */
#include "core/Base64.h"

namespace lumora {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64Encode(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // Each byte is promoted to int before shifting, so the shifts cannot drop bits.
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A 1- or 2-byte tail is zero-filled on the right. For example "Ma" (0x4D 0x61) gives indices
  // 19, 22, 4, encoded as "TWE=".
  if (size - i == 1) {
    uint32_t v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  // Only padded input is accepted, so an unpadded "TWE" is refused. Empty text decodes to empty
  // bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    // valueOf('=') is -1, so '=' in the first two positions, or padding before the final quartet,
    // fails here.
    int a = valueOf(text[i]), b = valueOf(text[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    char c3 = text[i + 2], c4 = text[i + 3];
    if (last && c3 == '=' && c4 == '=') {
      // One output byte uses only the top 4 bits of b; any set low bits would let two texts decode
      // to the same byte.
      if (b & 0x0F) return std::nullopt;  // non-canonical trailing bits
      out.push_back(static_cast<uint8_t>((a << 2) | (b >> 4)));
      break;
    }
    int c = valueOf(c3);
    if (c < 0) return std::nullopt;
    if (last && c4 == '=') {
      // Two output bytes use 16 of the 18 bits, so c's low two bits must be zero.
      if (c & 0x03) return std::nullopt;
      out.push_back(static_cast<uint8_t>((a << 2) | (b >> 4)));
      out.push_back(static_cast<uint8_t>(((b & 0x0F) << 4) | (c >> 2)));
      break;
    }
    int d = valueOf(c4);
    if (d < 0) return std::nullopt;
    uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

}  // namespace lumora
